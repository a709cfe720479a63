// Background work without an async runtime: a task is a std::jthread; aborting it is
// request_stop() followed by join, so every wait inside a task must honour its stop token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace task {

// Sleeps for `duration` or until `stop` is requested. Returns false when stopped.
bool sleep_for(std::stop_token stop, std::chrono::steady_clock::duration duration);

// Sleeps until `deadline` or until `stop` is requested. Returns false when stopped.
bool sleep_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

// Runs `work` on a thread that nobody joins. Only for work its caller must never wait for
// (a device opening, a pipeline's state change, either of which can stall): `work` may
// touch only what it owns or holds by reference count, never its caller's stack.
void run_unjoined(std::function<void()> work);

// Runs `work` as run_unjoined does and waits at most `limit` for it. True when it finished
// in time; otherwise it goes on alone and nobody waits for it.
bool run_within(std::chrono::steady_clock::duration limit, std::function<void()> work);

// An owned background task. Destroying it (or abort()) asks it to stop and joins it.
class Task {
  public:
    Task() = default;
    template <typename F>
    explicit Task(F&& body) : thread_(std::forward<F>(body)) {}

    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;
    ~Task() { abort(); }

    void abort() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
    }
    bool running() const { return thread_.joinable(); }
    std::stop_source stop_source() { return thread_.get_stop_source(); }

  private:
    std::jthread thread_;
};

}  // namespace task
