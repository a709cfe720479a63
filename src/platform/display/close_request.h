// A window process asked to end by the session (SIGTERM at log-out, SIGHUP when its
// terminal goes, SIGINT from Ctrl+C) closes its window the way the user would, so a call
// in progress is hung up before the process ends. No Qt header here.
#pragma once

#include <functional>
#include <memory>

namespace close_request {

// While it lives, each of those signals runs `close` once on the thread that owns the Qt
// event loop (never inside the signal handler). Needs a running QCoreApplication.
class Watch {
  public:
    explicit Watch(std::function<void()> close);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace close_request
