#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/local_app_data.h"

namespace named_mutex {

// One per name and process. flock conflicts between two descriptors of one process, so the
// process keeps one descriptor per name and lets one thread at a time (recursively) use it.
// The owner is tracked here rather than by a thread-owned mutex, so a guard may be released
// on any thread.
struct Slot {
    std::mutex state;  // guards the members below; never held while waiting for the file
    std::condition_variable released;
    std::uint64_t owner = 0;  // the thread (thread_token) whose acquisitions `depth` counts
    int depth = 0;            // 0: free in this process
    int fd = -1;
    pid_t opened_by = 0;
};

namespace {

constexpr std::string_view invalid_name = "Invalid mutex name";
// flock(2) has no timed wait: poll at this pace until the deadline.
constexpr auto retry_interval = std::chrono::milliseconds(5);

using Clock = std::chrono::steady_clock;

bool valid_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Slots live as long as the process, so a guard's pointer never dangles.
Slot& slot_of(std::string_view name) {
    static std::mutex slots_mutex;
    static std::map<std::string, std::unique_ptr<Slot>, std::less<>> slots;
    std::lock_guard lock(slots_mutex);
    auto found = slots.find(name);
    if (found == slots.end()) found = slots.emplace(std::string(name), std::make_unique<Slot>()).first;
    return *found->second;
}

// A number no other thread of the process ever has: unlike std::thread::id, it is not
// reused once its thread ends, so a new thread never inherits an ended one's acquisitions.
std::uint64_t thread_token() {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t token = next++;
    return token;
}

bool names_file(int fd, const std::filesystem::path& path) {
    struct stat open_file {
    }, named{};
    return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// The descriptor is kept between acquisitions and opened again when it no longer stands for
// the lock file: the runtime folder changed or its file was replaced, or this is a child made
// by fork, which would share its parent's open file description and with it the parent's lock.
error::Status open_descriptor(Slot& slot, std::string_view name) {
    auto folder = local_app_data::runtime_folder();
    if (!folder) return std::unexpected(folder.error());
    auto path = *folder / (std::string(name) + ".lock");
    if (slot.fd >= 0 && slot.opened_by == ::getpid() && names_file(slot.fd, path)) return {};
    if (slot.fd >= 0) ::close(slot.fd);
    slot.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (slot.fd < 0) return error::fail(error::Error::os(errno, "open " + path.string()));
    slot.opened_by = ::getpid();
    return {};
}

bool wait_for_lock(int fd, Clock::time_point deadline) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(retry_interval);
    }
}

}  // namespace

Guard::Guard(Guard&& other) noexcept : slot_(other.slot_) {
    other.slot_ = nullptr;
}

Guard::~Guard() {
    if (!slot_) return;
    std::lock_guard lock(slot_->state);
    if (--slot_->depth > 0) return;
    ::flock(slot_->fd, LOCK_UN);
    slot_->owner = 0;
    slot_->released.notify_all();
}

error::Result<std::optional<Guard>> acquire(std::string_view name, std::chrono::milliseconds timeout) {
    if (!valid_name(name)) return error::fail(std::string(invalid_name));
    auto deadline = Clock::now() + timeout;
    Slot& slot = slot_of(name);
    const auto me = thread_token();
    {
        std::unique_lock lock(slot.state);
        if (slot.depth > 0 && slot.owner == me) {
            // A child made by fork while its parent held the lock inherits the held state but
            // not the ownership: the lock stays the parent's.
            if (slot.opened_by != ::getpid()) return std::optional<Guard>();
            ++slot.depth;
            return std::optional<Guard>(Guard(&slot));
        }
        if (!slot.released.wait_until(lock, deadline, [&] { return slot.depth == 0; }))
            return std::optional<Guard>();
        // Claimed for this thread: the others wait on `released` while it waits for the file.
        slot.owner = me;
        slot.depth = 1;
    }
    auto give_back = [&] {
        std::lock_guard lock(slot.state);
        slot.depth = 0;
        slot.owner = 0;
        slot.released.notify_all();
    };
    if (auto opened = open_descriptor(slot, name); !opened) {
        give_back();
        return std::unexpected(opened.error());
    }
    if (!wait_for_lock(slot.fd, deadline)) {
        give_back();
        return std::optional<Guard>();
    }
    return std::optional<Guard>(Guard(&slot));
}

}  // namespace named_mutex
