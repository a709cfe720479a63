// The one thread that runs the service's write transactions. The event loops hand it
// their write-path requests as jobs and go on serving polls, so a loop never waits for
// the store's writer: each job posts its own answer back to its connection's loop. The
// queue is bounded; a job that finds it full is refused at once, never queued.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/channel.h"

namespace service_writer {

using Job = std::function<void()>;

class Writer {
  public:
    // At most `capacity` jobs wait at once.
    explicit Writer(std::size_t capacity);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Queues `job` to run on the writer thread, after every job queued before it. False
    // when the queue is full or the writer has stopped: the job is dropped, not run.
    bool submit(Job job);
    // Refuses new jobs, runs every job already queued, and joins the thread.
    void stop();
    // Jobs waiting now, not counting one that runs (the log and tests read it).
    std::size_t queued() const { return queued_.load(); }

  private:
    void run(channel::Receiver<Job> jobs);

    std::mutex mutex_;  // guards sender_ against stop()
    std::optional<channel::Sender<Job>> sender_;
    std::atomic<std::size_t> queued_{0};
    std::jthread thread_;
};

}  // namespace service_writer
