/*
 * Checks a counting wake-up signal, first alone and then attached to a channel's receiver. A
 * waiter reads count() and hands that number to wait or wait_until, which return true once the
 * count has moved past it and false on a deadline or stop request. The count must therefore be
 * read before the event that is waited for. Watching a channel lets sends, or the loss of the last
 * sender, move the count, so both halves rest on the same comparison.
 */
#include "platform/wake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/channel.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Far enough that a wait which ends by its deadline cannot be taken for one that was woken.
auto far() {
    return Clock::now() + 30s;
}

TEST(WakeSignal, AChangeSinceTheCountWasReadEndsTheWaitEvenWhenItCameFirst) {
    wake::Signal signal;
    const auto seen = signal.count();
    signal.notify();
    EXPECT_TRUE(signal.wait_until(seen, far()));
    // The same old number still works: a wait compares and uses nothing up.
    EXPECT_TRUE(signal.wait(seen));

    const auto now_seen = signal.count();
    std::jthread notifier([&] {
        std::this_thread::sleep_for(20ms);
        signal.notify();
    });
    EXPECT_TRUE(signal.wait_until(now_seen, far()));
}

TEST(WakeSignal, WaitsEndOnTheDeadlineOrAStopRequest) {
    wake::Signal signal;
    const auto seen = signal.count();
    EXPECT_FALSE(signal.wait_until(seen, Clock::now() + 10ms));

    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    EXPECT_FALSE(signal.wait_until(seen, far(), stop.get_token()));
    // Stop was already requested, so this wait, which has no deadline, returns at once.
    EXPECT_FALSE(signal.wait(seen, stop.get_token()));
    EXPECT_EQ(signal.count(), seen);
}

// Each case: what happens on the channel after the watch began, and whether the watcher
// hears of it while it waits with a far deadline.
TEST(ChannelWatch, TheWatcherHearsOfSendsAndOfTheLastSenderAsAsked) {
    struct Case {
        const char* name;
        channel::Watch what;
        bool send;  // a value is sent; otherwise the last sender goes
        bool heard;
    };
    const Case cases[] = {
        {"send, sends watched", channel::Watch::sends_and_close, true, true},
        {"close, sends watched", channel::Watch::sends_and_close, false, true},
        {"send, close only", channel::Watch::close_only, true, false},
        {"close, close only", channel::Watch::close_only, false, true},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = channel::bounded<std::string>(2);
        // A second sender. In the send cases it outlives the thread's tx, whose destruction would
        // otherwise close the channel and wake the close-only watcher.
        auto copy = tx;
        auto signal = std::make_shared<wake::Signal>();
        rx.watch(signal, c.what);
        // Read after watch, which may itself raise the count.
        const auto seen = signal->count();
        std::jthread other([&, tx = std::move(tx)]() mutable {
            std::this_thread::sleep_for(10ms);
            if (c.send)
                ASSERT_TRUE(tx.try_send("x"));
            else
                tx.reset();
        });
        if (!c.send) copy.reset();
        // Silence can only be shown by waiting it out; 100 ms leaves ample room after the 10 ms
        // sleep.
        const auto deadline = c.heard ? far() : Clock::now() + 100ms;
        EXPECT_EQ(signal->wait_until(seen, deadline), c.heard) << c.name;
    }
}

TEST(ChannelWatch, AWatchThatBeginsLateHearsWhatAlreadyHappenedAndNoneEndsIt) {
    auto [tx, rx] = channel::unbounded<int>();
    ASSERT_TRUE(tx.try_send(1));
    auto signal = std::make_shared<wake::Signal>();
    auto seen = signal->count();
    rx.watch(signal, channel::Watch::close_only);
    EXPECT_EQ(signal->count(), seen) << "a waiting value is no close";
    rx.watch(signal);
    EXPECT_NE(signal->count(), seen) << "a waiting value is heard of at once";

    seen = signal->count();
    // A null signal ends the watch, so neither the sends nor the close below may move the count.
    rx.watch(nullptr);
    ASSERT_TRUE(tx.try_send(2));
    ASSERT_TRUE(tx.send_until(3, far()));
    EXPECT_EQ(signal->count(), seen);
    tx.reset();
    EXPECT_EQ(signal->count(), seen);

    rx.watch(signal, channel::Watch::close_only);
    EXPECT_NE(signal->count(), seen) << "a closed channel is heard of at once";
    // Closing does not discard values: the first one sent is still received first.
    EXPECT_EQ(rx.try_recv().value(), 1);
}

}  // namespace
