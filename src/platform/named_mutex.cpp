#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

#include "platform/local_app_data.h"

namespace named_mutex {

namespace {

constexpr std::string_view runtime_folder_unavailable = "Runtime folder unavailable";
constexpr std::string_view invalid_name = "Invalid mutex name";
// flock(2) has no timed wait: poll at this pace until the deadline.
constexpr auto retry_interval = std::chrono::milliseconds(5);

struct Held {
    int fd = -1;
    int depth = 0;
};

// flock conflicts between two descriptors of one process too, so a thread that takes a
// lock it already holds must reuse its own descriptor rather than open another.
thread_local std::map<std::string, Held, std::less<>> held_by_this_thread;

bool valid_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool wait_for_lock(int fd, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(retry_interval);
    }
}

}  // namespace

Guard::Guard(Guard&& other) noexcept : name_(std::move(other.name_)) {
    other.name_.clear();
}

Guard::~Guard() {
    if (name_.empty()) return;
    auto found = held_by_this_thread.find(name_);
    if (found == held_by_this_thread.end()) return;
    if (--found->second.depth > 0) return;
    ::flock(found->second.fd, LOCK_UN);
    ::close(found->second.fd);
    held_by_this_thread.erase(found);
}

error::Result<std::optional<Guard>> acquire(std::string_view name, std::chrono::milliseconds timeout) {
    if (!valid_name(name)) return error::fail(std::string(invalid_name));
    if (auto found = held_by_this_thread.find(name); found != held_by_this_thread.end()) {
        ++found->second.depth;
        return std::optional<Guard>(Guard(std::string(name)));
    }
    auto folder = local_app_data::runtime_folder();
    if (!folder) return error::fail(std::string(runtime_folder_unavailable));
    auto path = *folder / (std::string(name) + ".lock");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return error::fail(error::Error::os(errno, "open " + path.string()));
    if (!wait_for_lock(fd, timeout)) {
        ::close(fd);
        return std::optional<Guard>();
    }
    held_by_this_thread.emplace(std::string(name), Held{fd, 1});
    return std::optional<Guard>(Guard(std::string(name)));
}

}  // namespace named_mutex
