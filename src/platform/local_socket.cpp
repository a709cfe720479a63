/*
 * Stream sockets named by a file, for processes on the same machine. A Listener owns both the
 * descriptor and the file name, and accepts only peers that the kernel reports as this user or
 * root. Connection reads and writes do not block, so callers wait with wait_readable and use
 * hung_up to notice a closed peer. Failures carry the system error and the name of the step that
 * failed.
 */
#include "platform/local_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/local_app_data.h"

namespace local_socket {

namespace {

constexpr std::string_view runtime_folder_unavailable = "Runtime folder unavailable";
// The kernel keeps at most this many connections waiting for accept.
constexpr int backlog = 4;

// On Linux sun_path holds 108 bytes, so a path of 107 bytes fits and one of 108 is refused. The
// zeroed struct supplies the ending NUL.
error::Result<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    // A leading NUL would put the name in the abstract namespace; a full buffer has no room
    // for the terminating one.
    if (text.empty() || text.front() == '\0' || text.size() >= sizeof address.sun_path)
        return error::fail(error::Error::os(ENAMETOOLONG, "socket " + text));
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

error::Result<child_process::Fd> new_socket() {
    child_process::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return error::fail(error::Error::os(errno, "socket"));
    return fd;
}

// The kernel fills in these credentials, so the peer cannot choose them by what it sends.
std::optional<Peer> peer_of(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    return Peer{credentials.pid, credentials.uid};
}

bool trusted(const Peer& peer) {
    return peer.uid == ::geteuid() || peer.uid == 0;
}

// True also when poll reports an error or a hang-up, which the next call on the descriptor then
// brings out. A limit below zero waits without end.
bool wait_for(int fd, short events, std::chrono::milliseconds limit) {
    pollfd p{fd, events, 0};
    int ready = 0;
    while ((ready = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    return ready > 0;
}

}  // namespace

bool Connection::wait_readable(std::chrono::milliseconds limit) const {
    return wait_for(fd_.get(), POLLIN, limit);
}

// Zero means either that nothing is waiting or that the peer has closed; hung_up tells the two
// apart.
error::Result<std::size_t> Connection::read(std::span<char> buffer) {
    for (;;) {
        const auto got = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
        return error::fail(error::Error::os(errno, "recv"));
    }
}

// Peeks, so no byte is lost to the next read. Bytes still unread hide a hang-up: it shows only
// once they have been read.
bool Connection::hung_up() const {
    char byte = 0;
    ssize_t got = 0;
    while ((got = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    return got == 0;
}

// Sends all the bytes in one go or fails. A full buffer gives EAGAIN, and so does a partial send,
// whose first bytes have already gone out, so a retry with the same bytes would repeat them.
// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the process.
error::Status Connection::write(std::string_view bytes) {
    for (;;) {
        const auto sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return error::fail(error::Error::os(errno, "send"));
        if (static_cast<std::size_t>(sent) != bytes.size())
            return error::fail(error::Error::os(EAGAIN, "send"));
        return {};
    }
}

error::Result<Listener> Listener::listen(const std::filesystem::path& path) {
    auto address = address_of(path);
    if (!address) return std::unexpected(address.error());
    auto fd = new_socket();
    if (!fd) return std::unexpected(fd.error());
    // bind fails when the name exists, so an earlier socket or a planted file is never taken over.
    if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return error::fail(error::Error::os(errno, "bind " + path.string()));
    // The listener owns the file from here, so a failure below also removes it. A failed bind
    // returns earlier and leaves the existing file alone.
    Listener listener(std::move(*fd), path);
    // Until this chmod the socket has the umask's rights; the private folder around it keeps
    // everyone else out meanwhile.
    if (::chmod(path.c_str(), 0600) != 0)
        return error::fail(error::Error::os(errno, "chmod " + path.string()));
    if (::listen(listener.fd_.get(), backlog) != 0) return error::fail(error::Error::os(errno, "listen"));
    return listener;
}

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        // Releases this listener's own socket and file first, before path_ is overwritten and the
        // old name lost.
        close();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
    }
    return *this;
}

Listener::~Listener() {
    close();
}

void Listener::close() {
    // An empty descriptor means there is no socket file to remove, so a repeated close cannot
    // delete one that a later listener made under the same name.
    if (!fd_) return;
    fd_.reset();
    ::unlink(path_.c_str());
}

// An empty result is not an error: the time ran out, the peer left early, or it was turned away.
// Callers can simply call again.
error::Result<std::optional<Connection>> Listener::accept(std::chrono::milliseconds limit) {
    if (!wait_for(fd_.get(), POLLIN, limit)) return std::optional<Connection>();
    child_process::Fd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
        // The peer gave up between the poll and the accept.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)
            return std::optional<Connection>();
        return error::fail(error::Error::os(errno, "accept"));
    }
    const auto peer = peer_of(fd.get());
    // A peer whose credentials can't be read is treated like one of another user: dropped without
    // a reply.
    if (!peer || !trusted(*peer)) return std::optional<Connection>();
    return std::optional<Connection>(Connection(std::move(fd), *peer));
}

error::Result<Connection> connect(const std::filesystem::path& path) {
    auto address = address_of(path);
    if (!address) return std::unexpected(address.error());
    auto fd = new_socket();
    if (!fd) return std::unexpected(fd.error());
    if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return error::fail(error::Error::os(errno, "connect " + path.string()));
    const auto peer = peer_of(fd->get());
    // Unlike accept, this side does not refuse by user; unreadable credentials become a default
    // Peer.
    return Connection(std::move(*fd), peer.value_or(Peer{}));
}

error::Result<std::filesystem::path> private_path(std::string_view name) {
    auto folder = local_app_data::runtime_folder();
    // The folder's detailed error is replaced by this fixed text.
    if (!folder) return error::fail(std::string(runtime_folder_unavailable));
    return *folder / std::string(name);
}

}  // namespace local_socket
