/*
 * Turns SIGTERM, SIGINT and SIGHUP into bytes in a pipe that ordinary code can poll. The
 * constructor publishes the write end in wake_fd before it installs the handler; each signal then
 * writes a byte, which take drains and remembers in requested_. The destructor restores the
 * previous handlers before it clears wake_fd and closes the pipe.
 */
#include "platform/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

namespace stop_signals {

namespace {

constexpr std::array signals_watched{SIGTERM, SIGINT, SIGHUP};

// The write end the handler wakes the watch through; -1 while no watch lives.
std::atomic<int> wake_fd{-1};
std::array<struct sigaction, signals_watched.size()> previous{};

extern "C" void on_signal(int) {
    const int saved_errno = errno;
    const int fd = wake_fd.load();
    if (fd >= 0) {
        const char byte = 1;
        (void)::write(fd, &byte, 1);
    }
    // The interrupted code may be about to read errno, which write can change.
    errno = saved_errno;
}

}  // namespace

Watch::Watch() {
    // Non-blocking, so a full pipe cannot stall the handler and take's read loop ends once the
    // pipe is empty.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        fds_[0] = fds_[1] = -1;
        return;
    }
    wake_fd.store(fds_[1]);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < signals_watched.size(); ++i)
        ::sigaction(signals_watched[i], &action, &previous[i]);
}

Watch::~Watch() {
    if (fds_[0] < 0) return;
    for (std::size_t i = 0; i < signals_watched.size(); ++i)
        ::sigaction(signals_watched[i], &previous[i], nullptr);
    wake_fd.store(-1);
    ::close(fds_[0]);
    ::close(fds_[1]);
}

bool Watch::take() {
    if (fds_[0] < 0) return false;
    char buffer[64];
    bool arrived = false;
    while (::read(fds_[0], buffer, sizeof buffer) > 0) arrived = true;
    // Kept because the drained pipe no longer shows the signal.
    requested_ = requested_ || arrived;
    return arrived;
}

bool Watch::wait_for(std::chrono::milliseconds limit) {
    if (requested_) return true;
    if (fds_[0] < 0) {
        std::this_thread::sleep_for(limit);
        return false;
    }
    pollfd p{fds_[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    return take();
}

}  // namespace stop_signals
