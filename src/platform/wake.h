// A count of changes that any thread may bump and a thread may wait on. A waiter reads the
// count before it looks at what it waits for, and then waits for the count to move past
// what it read: a change that lands between its look and its wait ends the wait at once
// instead of being lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace wake {

class Signal {
  public:
    std::uint64_t count() const;
    void notify();

    // Until the count differs from `seen`, `deadline` passes or `stop` is requested. True
    // when the count moved.
    bool wait_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline,
                    std::stop_token stop = {});
    // Until the count differs from `seen` or `stop` is requested: only for a waiter whose
    // every reason to wake (a stop request included) notifies.
    bool wait(std::uint64_t seen, std::stop_token stop = {});

  private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::uint64_t count_ = 0;
};

}  // namespace wake
