// A private X display for tests of the clipboard and windows: Xvfb on a free display
// number, stopped with the fixture.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/child_process.h"

namespace display_server {

class Xvfb {
  public:
    // Starts the server and waits until it accepts clients; throws when it cannot.
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":<number>", for DISPLAY.
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    child_process::Fd out_;
    std::string display_;
};

}  // namespace display_server
