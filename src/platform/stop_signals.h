// A process asked to end (SIGTERM from whoever started it or the session at log-out, SIGINT
// from Ctrl+C, SIGHUP when its terminal goes) finishes its work in order instead of dying
// mid-call. The handler only wakes a descriptor; the program acts on its own thread.
#pragma once

#include <chrono>

namespace stop_signals {

// While it lives, those signals no longer end the process: they are noted, and wait_for
// (or an event loop watching descriptor()) sees them. One watch at a time per process.
class Watch {
  public:
    Watch();
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Turns readable when one of the signals arrives; -1 when no descriptor could be made
    // (the signals then keep their usual effect).
    int descriptor() const { return fds_[0]; }
    // Reads away what the signals wrote; true when one had arrived.
    bool take();
    // Waits at most `limit`; true once one of the signals has arrived (then always).
    bool wait_for(std::chrono::milliseconds limit);

  private:
    int fds_[2] = {-1, -1};
    bool requested_ = false;
};

}  // namespace stop_signals
