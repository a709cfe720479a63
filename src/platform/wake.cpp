/*
 * Counts notifications under a mutex, so no bump can slip between a waiter's test of the count and
 * its sleep.
 */
#include "platform/wake.h"

namespace wake {

std::uint64_t Signal::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void Signal::notify() {
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    changed_.notify_all();
}

bool Signal::wait_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline,
                        std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // Returns the predicate's final value, so a moved count gives true even after a stop.
    return changed_.wait_until(lock, stop, deadline, [&] { return count_ != seen; });
}

bool Signal::wait(std::uint64_t seen, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return changed_.wait(lock, stop, [&] { return count_ != seen; });
}

}  // namespace wake
