// The counters of one call's media, shared by the call, the sender and the receiver, and
// written at call end into the counters file.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace voice_call {

// The eleven counters of one call; also the keys of the counters file.
struct Counts {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t decoded_samples = 0;
    std::uint64_t nonzero_samples = 0;
    std::uint64_t concealed = 0;
    std::uint64_t duplicates_or_late = 0;
    std::uint64_t capture_expired = 0;
    std::uint64_t send_expired = 0;
    std::uint64_t send_cancelled = 0;
    std::uint64_t max_capture_age_ms = 0;
    std::uint64_t max_send_wait_ms = 0;

    bool operator==(const Counts&) const = default;
};

// The call's counters behind their one lock, shared by the call, the sender and the
// receiver. Each update is one short critical section that takes no other lock.
class SharedCounts {
  public:
    template <typename F>
    void update(F&& change) {
        std::lock_guard lock(mutex_);
        change(counts_);
    }
    Counts snapshot() const {
        std::lock_guard lock(mutex_);
        return counts_;
    }

  private:
    mutable std::mutex mutex_;
    Counts counts_;
};

// Whole milliseconds of a duration, 0 for a negative one.
std::uint64_t whole_ms(std::chrono::steady_clock::duration duration);

}  // namespace voice_call
