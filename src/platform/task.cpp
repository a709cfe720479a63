/*
 * Provides sleeps that a stop token can cut short, and detached threads whose stalls cannot hold
 * up the caller.
 */
#include "platform/task.h"

#include <future>
#include <memory>

namespace task {

bool sleep_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate stays false, so a spurious wake-up resumes the wait.
    wake.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

bool sleep_for(std::stop_token stop, std::chrono::steady_clock::duration duration) {
    return sleep_until(stop, std::chrono::steady_clock::now() + duration);
}

void run_unjoined(std::function<void()> work) {
    std::thread(std::move(work)).detach();
}

bool run_within(std::chrono::steady_clock::duration limit, std::function<void()> work) {
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    // The thread shares the promise, which must still exist if the work finishes after the caller
    // gave up.
    run_unjoined([work = std::move(work), finished] {
        work();
        finished->set_value();
    });
    return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace task
