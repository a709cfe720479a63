#include "platform/display/close_request.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <array>
#include <atomic>
#include <csignal>

namespace close_request {

namespace {

constexpr std::array signals_watched{SIGTERM, SIGINT, SIGHUP};

// The write end the handler wakes the event loop through; -1 while no watch lives.
std::atomic<int> wake_fd{-1};

extern "C" void on_signal(int) {
    const int saved_errno = errno;
    const int fd = wake_fd.load();
    if (fd >= 0) {
        const char byte = 1;
        (void)::write(fd, &byte, 1);
    }
    errno = saved_errno;
}

}  // namespace

struct Watch::Impl {
    std::array<int, 2> fds{-1, -1};
    std::unique_ptr<QSocketNotifier> notifier;
    std::array<struct sigaction, signals_watched.size()> previous{};
    std::function<void()> close;
};

Watch::Watch(std::function<void()> close) : impl_(std::make_unique<Impl>()) {
    impl_->close = std::move(close);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, impl_->fds.data()) != 0) return;
    impl_->notifier = std::make_unique<QSocketNotifier>(impl_->fds[1], QSocketNotifier::Read);
    QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, [impl = impl_.get()] {
        char buffer[64];
        while (::read(impl->fds[1], buffer, sizeof buffer) > 0) {
        }
        if (impl->close) impl->close();
    });
    wake_fd.store(impl_->fds[0]);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < signals_watched.size(); ++i)
        ::sigaction(signals_watched[i], &action, &impl_->previous[i]);
}

Watch::~Watch() {
    if (impl_->fds[0] < 0) return;
    for (std::size_t i = 0; i < signals_watched.size(); ++i)
        ::sigaction(signals_watched[i], &impl_->previous[i], nullptr);
    wake_fd.store(-1);
    impl_->notifier.reset();
    ::close(impl_->fds[0]);
    ::close(impl_->fds[1]);
}

}  // namespace close_request
