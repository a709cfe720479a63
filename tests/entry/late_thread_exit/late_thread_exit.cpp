// A process whose last thread to use OpenSSL ends during exit, after the atexit handlers
// registered later than ours have run, as GStreamer's pooled streaming threads can. Built
// with the leak checker, it exits non-zero when that thread's OpenSSL state was lost.
#include <openssl/rand.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/runtime.h"

namespace {

struct Late {
    std::mutex mutex;
    std::condition_variable wake;
    bool used = false;
    bool released = false;
    std::thread thread;
};

Late& late() {
    static Late* const state = new Late;  // never destroyed: the exit handler still uses it
    return *state;
}

void end_late_thread() {
    auto& l = late();
    {
        std::lock_guard lock(l.mutex);
        l.released = true;
    }
    l.wake.notify_all();
    if (l.thread.joinable()) l.thread.join();
}

}  // namespace

int main() {
    // Registered before runtime::build initialises OpenSSL, so it runs after OpenSSL's handler.
    std::atexit(end_late_thread);
    if (auto built = runtime::build(); !built) {
        std::cerr << "Error: " << built.error().diagnostic() << '\n';
        return 2;
    }
    auto& l = late();
    l.thread = std::thread([&l] {
        unsigned char bytes[16];
        const bool drawn = RAND_bytes(bytes, sizeof bytes) == 1;
        std::unique_lock lock(l.mutex);
        l.used = drawn;
        l.wake.notify_all();
        l.wake.wait(lock, [&] { return l.released; });
    });
    std::unique_lock lock(l.mutex);
    l.wake.wait(lock, [&] { return l.used; });
    return 0;
}
