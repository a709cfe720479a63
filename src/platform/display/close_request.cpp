/*
 * Turns a pending stop signal into an ordinary event-loop callback: a notifier watches the signal
 * descriptor and runs the close function from there.
 */
#include "platform/display/close_request.h"

#include <QSocketNotifier>

#include "platform/stop_signals.h"

namespace close_request {

struct Watch::Impl {
    stop_signals::Watch ending;
    std::unique_ptr<QSocketNotifier> notifier;
    std::function<void()> close;
};

Watch::Watch(std::function<void()> close) : impl_(std::make_unique<Impl>()) {
    impl_->close = std::move(close);
    // Without a descriptor there is nothing to watch, so close is never run.
    if (impl_->ending.descriptor() < 0) return;
    impl_->notifier = std::make_unique<QSocketNotifier>(impl_->ending.descriptor(), QSocketNotifier::Read);
    QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, [impl = impl_.get()] {
        if (impl->ending.take() && impl->close) impl->close();
    });
}

Watch::~Watch() {
    // The notifier goes before the descriptor it watches.
    impl_->notifier.reset();
}

}  // namespace close_request
