// The private local socket: its rights, its name, and which peers it hands out.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/local_socket.h"
#include "support/fixtures.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs `body` in a forked child that has become the user nobody; its exit status, or -1.
// Between fork and exit the child only makes system calls.
template <typename F>
int as_nobody(F body) {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) return -1;
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Connects to `path` as the calling process, without our own layer (which checks nothing
// the kernel does not): 0 on success, else errno.
int raw_connect(const fs::path& path, int* fd_out) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return errno;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return errno;
    *fd_out = fd;
    return 0;
}

TEST(LocalSocket, ListensAt0600TakesNoExistingNameAndRemovesItsNameWhenClosed) {
    fixtures::TempDir dir;
    const auto path = dir.path() / "s.sock";
    {
        auto listener = local_socket::Listener::listen(path);
        ASSERT_TRUE(listener) << listener.error().text();
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        auto second = local_socket::Listener::listen(path);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().os_code(), EADDRINUSE);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    fixtures::write_file(path, "not a socket");
    EXPECT_FALSE(local_socket::Listener::listen(path));
    EXPECT_EQ(fixtures::read_file(path), "not a socket");
    EXPECT_FALSE(local_socket::Listener::listen(dir.path() / std::string(120, 'x')));
    EXPECT_FALSE(local_socket::Listener::listen(""));
}

TEST(LocalSocket, HandsOutPeersOfThisUserWithTheirProcessIdAndCarriesBytesBothWays) {
    fixtures::TempDir dir;
    auto listener = local_socket::Listener::listen(dir.path() / "s.sock");
    ASSERT_TRUE(listener);
    auto client = local_socket::connect(listener->path());
    ASSERT_TRUE(client) << client.error().text();
    auto accepted = listener->accept(5000ms);
    ASSERT_TRUE(accepted && *accepted);
    auto& server = **accepted;
    EXPECT_EQ(server.peer().pid, ::getpid());
    EXPECT_EQ(server.peer().uid, ::geteuid());
    EXPECT_EQ(client->peer().pid, ::getpid());

    EXPECT_FALSE(server.hung_up());
    ASSERT_TRUE(client->write("ping\n"));
    ASSERT_TRUE(server.wait_readable(5000ms));
    char buffer[16] = {};
    EXPECT_EQ(server.read(buffer).value(), 5u);
    EXPECT_EQ(std::string(buffer, 5), "ping\n");
    EXPECT_FALSE(server.wait_readable(20ms));

    // Bytes left behind by a peer that has gone are still there to read.
    ASSERT_TRUE(client->write("bye\n"));
    *client = local_socket::Connection(child_process::Fd(), {});
    EXPECT_FALSE(server.hung_up());
    ASSERT_TRUE(server.wait_readable(5000ms));
    EXPECT_EQ(server.read(buffer).value(), 4u);
    EXPECT_TRUE(server.hung_up());
    EXPECT_EQ(server.read(buffer).value(), 0u);
    // A peer that has gone gives an error, not SIGPIPE.
    EXPECT_FALSE(server.write("pong\n"));
    auto nothing = listener->accept(20ms);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->has_value());
}

TEST(LocalSocket, APeerOfAnotherUserIsClosedWithoutBeingHandedOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user (nobody)";
    fixtures::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    auto listener = local_socket::Listener::listen(dir.path() / "s.sock");
    ASSERT_TRUE(listener);
    // Opened up on purpose, so that only the credential check stands in the way.
    ::chmod(listener->path().c_str(), 0666);
    const auto path = listener->path();
    std::optional<local_socket::Connection> handed_out;
    std::jthread server([&](std::stop_token stop) {
        while (!stop.stop_requested() && !handed_out) {
            auto accepted = listener->accept(20ms);
            if (accepted && *accepted) handed_out = std::move(*accepted);
        }
    });
    const int outcome = as_nobody([&] {
        int fd = -1;
        if (raw_connect(path, &fd) != 0) return 10;
        char byte = 0;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return 12;
        // Closed by the server without a byte.
        return ::read(fd, &byte, 1) == 0 ? 0 : 13;
    });
    server.request_stop();
    server.join();
    EXPECT_EQ(outcome, 0);
    EXPECT_FALSE(handed_out.has_value());
}

}  // namespace
