// Multi-producer, single-consumer channels between threads, bounded or unbounded.
// Senders are copied freely; the receiver sees "closed" once every sender is gone (or it
// closed the channel itself) and the queue is drained; senders see "closed" once the
// receiver is gone. Every blocking wait has a deadline and honours a stop token.
// A receiver can also have a wake::Signal told of what happens on the channel, so that one
// thread can wait on several channels and other things at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "platform/wake.h"

namespace channel {

enum class SendError {
    full,    // a bounded channel holds its capacity
    closed,  // the receiver is gone or closed the channel
    timeout,
    stopped,
};

enum class RecvError {
    empty,   // nothing waiting, senders still exist
    closed,  // nothing waiting and no sender can add anything
    timeout,
    stopped,
};

// What a receiver's watcher hears of.
enum class Watch {
    sends_and_close,  // every value queued, and the last sender going
    close_only,       // the last sender going
};

namespace detail {

template <typename T>
struct Shared {
    explicit Shared(std::size_t capacity) : capacity(capacity) {}

    std::mutex mutex;
    std::condition_variable_any readable;
    std::condition_variable_any writable;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_open = true;
    std::shared_ptr<wake::Signal> watcher;
    Watch watching = Watch::sends_and_close;

    bool drained_and_closed() const { return queue.empty() && senders == 0; }
    // Taken under the lock, told after it: the watcher's own lock is never held with ours.
    std::shared_ptr<wake::Signal> send_watcher() const {
        return watching == Watch::sends_and_close ? watcher : nullptr;
    }
};

inline void tell(const std::shared_ptr<wake::Signal>& watcher) {
    if (watcher) watcher->notify();
}

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
  public:
    Sender(const Sender& other) : shared_(other.shared_) {
        if (shared_) {
            std::lock_guard lock(shared_->mutex);
            ++shared_->senders;
        }
    }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues the value when there is room; never waits.
    std::expected<void, SendError> try_send(T value) {
        if (!shared_) return std::unexpected(SendError::closed);
        std::shared_ptr<wake::Signal> watcher;
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->receiver_open) return std::unexpected(SendError::closed);
            if (shared_->queue.size() >= shared_->capacity) return std::unexpected(SendError::full);
            shared_->queue.push_back(std::move(value));
            watcher = shared_->send_watcher();
        }
        shared_->readable.notify_one();
        detail::tell(watcher);
        return {};
    }

    // Waits for room until the deadline or a stop request. An unbounded channel never waits.
    std::expected<void, SendError> send_until(T value, std::chrono::steady_clock::time_point deadline,
                                              std::stop_token stop = {}) {
        if (!shared_) return std::unexpected(SendError::closed);
        std::shared_ptr<wake::Signal> watcher;
        {
            std::unique_lock lock(shared_->mutex);
            auto& s = *shared_;
            const bool ready = s.writable.wait_until(
                lock, stop, deadline, [&] { return !s.receiver_open || s.queue.size() < s.capacity; });
            if (!s.receiver_open) return std::unexpected(SendError::closed);
            if (!ready)
                return std::unexpected(stop.stop_requested() ? SendError::stopped : SendError::timeout);
            s.queue.push_back(std::move(value));
            watcher = s.send_watcher();
        }
        shared_->readable.notify_one();
        detail::tell(watcher);
        return {};
    }

    bool receiver_gone() const {
        if (!shared_) return true;
        std::lock_guard lock(shared_->mutex);
        return !shared_->receiver_open;
    }

    // Drops this sender early; the receiver sees "closed" once the last one is gone.
    void reset() {
        if (!shared_) return;
        bool last = false;
        std::shared_ptr<wake::Signal> watcher;
        {
            std::lock_guard lock(shared_->mutex);
            last = --shared_->senders == 0;
            if (last) watcher = shared_->watcher;
        }
        if (last) shared_->readable.notify_all();
        detail::tell(watcher);
        shared_.reset();
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
  public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    std::expected<T, RecvError> try_recv() {
        if (!shared_) return std::unexpected(RecvError::closed);
        std::unique_lock lock(shared_->mutex);
        if (shared_->queue.empty())
            return std::unexpected(shared_->senders == 0 ? RecvError::closed : RecvError::empty);
        return pop(lock);
    }

    std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline,
                                           std::stop_token stop = {}) {
        if (!shared_) return std::unexpected(RecvError::closed);
        std::unique_lock lock(shared_->mutex);
        auto& s = *shared_;
        s.readable.wait_until(lock, stop, deadline, [&] { return !s.queue.empty() || s.senders == 0; });
        if (!s.queue.empty()) return pop(lock);
        if (s.senders == 0) return std::unexpected(RecvError::closed);
        return std::unexpected(stop.stop_requested() ? RecvError::stopped : RecvError::timeout);
    }

    std::expected<T, RecvError> recv_for(std::chrono::steady_clock::duration timeout,
                                         std::stop_token stop = {}) {
        return recv_until(std::chrono::steady_clock::now() + timeout, std::move(stop));
    }

    // Refuses further sends; values already queued are dropped with the receiver.
    void close() {
        if (!shared_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->receiver_open = false;
            dropped.swap(shared_->queue);
        }
        shared_->writable.notify_all();
        shared_.reset();
    }

    // From now on `watcher` hears of what `what` names; none stops the watching. When a
    // value already waits (and sends are watched) or every sender is already gone, it hears
    // of that at once, so a watch set up after the fact loses nothing.
    void watch(std::shared_ptr<wake::Signal> watcher, Watch what = Watch::sends_and_close) {
        if (!shared_) {
            detail::tell(watcher);
            return;
        }
        bool already = false;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->watcher = watcher;
            shared_->watching = what;
            already = shared_->senders == 0 || (what == Watch::sends_and_close && !shared_->queue.empty());
        }
        if (already) detail::tell(watcher);
    }

    // True once every sender is gone; values may still be waiting.
    bool senders_gone() const {
        if (!shared_) return true;
        std::lock_guard lock(shared_->mutex);
        return shared_->senders == 0;
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

    T pop(std::unique_lock<std::mutex>& lock) {
        T value = std::move(shared_->queue.front());
        shared_->queue.pop_front();
        lock.unlock();
        shared_->writable.notify_one();
        return value;
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
    auto shared = std::make_shared<detail::Shared<T>>(capacity);
    return {Sender<T>(shared), Receiver<T>(shared)};
}

// A channel that holds at most `capacity` values (at least one).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    return make<T>(capacity == 0 ? 1 : capacity);
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    return make<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace channel
