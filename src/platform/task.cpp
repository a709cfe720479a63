#include "platform/task.h"

#include <pthread.h>

#include <future>
#include <memory>
#include <string>

namespace task {

bool sleep_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

bool sleep_for(std::stop_token stop, std::chrono::steady_clock::duration duration) {
    return sleep_until(stop, std::chrono::steady_clock::now() + duration);
}

void name_this_thread(std::string_view name) {
    // The kernel keeps 15 bytes and a terminator; a longer name would be refused outright.
    const std::string kept(name.substr(0, 15));
    (void)pthread_setname_np(pthread_self(), kept.c_str());
}

void run_unjoined(std::function<void()> work) {
    std::thread(std::move(work)).detach();
}

bool run_within(std::chrono::steady_clock::duration limit, std::function<void()> work) {
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    run_unjoined([work = std::move(work), finished] {
        work();
        finished->set_value();
    });
    return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace task
