#include "service/writer.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "platform/task.h"

namespace service_writer {

namespace {

// How long the thread waits between looks at an empty queue; it wakes at once for a job
// and once the last sender is gone.
constexpr auto idle_wait = std::chrono::seconds(1);

}  // namespace

Writer::Writer(std::size_t capacity) {
    auto [sender, receiver] = channel::bounded<Job>(capacity);
    sender_.emplace(std::move(sender));
    thread_ = std::jthread([this, jobs = std::move(receiver)]() mutable { run(std::move(jobs)); });
}

Writer::~Writer() {
    stop();
}

bool Writer::submit(Job job) {
    std::lock_guard lock(mutex_);
    if (!sender_) return false;
    // Counted before it can be taken, so the count never goes below zero.
    ++queued_;
    if (sender_->try_send(std::move(job))) return true;
    --queued_;
    return false;
}

void Writer::stop() {
    {
        std::lock_guard lock(mutex_);
        // The receiver drains what is queued, then sees the channel closed.
        sender_.reset();
    }
    if (thread_.joinable()) thread_.join();
}

void Writer::run(channel::Receiver<Job> jobs) {
    task::name_this_thread("service-writer");
    for (;;) {
        auto job = jobs.recv_for(idle_wait);
        if (!job) {
            if (job.error() == channel::RecvError::closed) return;
            continue;
        }
        --queued_;
        // A job answers its own request, faults included; one that throws anyway must
        // not take the writer, and every later write, down with it.
        try {
            (*job)();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "writer: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "writer: unknown fault\n");
        }
    }
}

}  // namespace service_writer
