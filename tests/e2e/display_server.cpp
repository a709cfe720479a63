#include "display_server.h"

#include <signal.h>

#include <stdexcept>

namespace display_server {

using namespace std::chrono_literals;

Xvfb::Xvfb() {
    // -displayfd picks a free display and writes its number once the server accepts clients;
    // -noreset keeps it from resetting when its last client leaves.
    auto child = child_process::spawn(
        {.program = "/usr/bin/Xvfb",
         .arguments = {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
         .environment = child_process::environment(),
         .in = child_process::Null{},
         .out = child_process::Pipe{},
         .err = child_process::Null{}});
    if (!child) throw std::runtime_error("cannot start Xvfb: " + child.error().text());
    pid_ = child->pid;
    out_ = std::move(child->out);
    auto number = child_process::read_line(out_.get(), child_process::Clock::now() + 20s);
    if (!number || number->empty()) {
        child_process::stop(pid_, SIGKILL, child_process::Clock::now() + 5s);
        throw std::runtime_error("Xvfb did not report its display");
    }
    display_ = ":" + *number;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) child_process::stop(pid_, SIGTERM, child_process::Clock::now() + 5s);
}

}  // namespace display_server
