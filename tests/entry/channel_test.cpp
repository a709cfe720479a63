/*
 * Pins down what senders and receivers of a channel may rely on: order, capacity, waiting, and how
 * each side learns that the other has gone. Values go in through try_send or the blocking
 * send_until and come out through try_recv, recv_for or recv_until, and each refusal carries an
 * error saying why. The threaded cases block one side on purpose and let the other release it, so
 * they also check that waiters are woken.
 */
#include "platform/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Bounds a wait that should end sooner for another reason, so a lost wake-up shows as a timeout
// error instead of hanging the test.
auto soon() {
    return std::chrono::steady_clock::now() + 5s;
}

TEST(Channel, BoundedRefusesWhenFullAndKeepsOrder) {
    auto [tx, rx] = channel::bounded<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    EXPECT_EQ(tx.try_send(3).error(), channel::SendError::full);
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_TRUE(tx.try_send(4));
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.try_recv().value(), 4);
    EXPECT_EQ(rx.try_recv().error(), channel::RecvError::empty);
}

TEST(Channel, UnboundedNeverFull) {
    auto [tx, rx] = channel::unbounded<int>();
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i));
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.try_recv().value(), i);
}

TEST(Channel, ClosedOnlyAfterLastSenderAndDrain) {
    auto [tx, rx] = channel::unbounded<int>();
    auto copy = tx;
    ASSERT_TRUE(copy.try_send(7));
    // One of two senders leaves. The copy keeps the channel open, so the drained queue below
    // reports empty and not closed.
    tx.reset();
    EXPECT_FALSE(rx.senders_gone());
    EXPECT_EQ(rx.try_recv().value(), 7);
    EXPECT_EQ(rx.try_recv().error(), channel::RecvError::empty);
    {
        // Moving hands over the sender without adding one. When the block ends the last sender is
        // gone, although the moved-from copy still exists.
        auto moved = std::move(copy);
        ASSERT_TRUE(moved.try_send(8));
    }
    EXPECT_TRUE(rx.senders_gone());
    // What was sent before the last sender left is still delivered.
    EXPECT_EQ(rx.try_recv().value(), 8);
    EXPECT_EQ(rx.try_recv().error(), channel::RecvError::closed);
    EXPECT_EQ(rx.recv_until(soon()).error(), channel::RecvError::closed);
}

TEST(Channel, SendersSeeTheReceiverGo) {
    auto [tx, rx] = channel::bounded<std::unique_ptr<int>>(1);
    // Fills the only slot, so the refusals below show that closed is reported ahead of full.
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_EQ(tx.try_send(nullptr).error(), channel::SendError::closed);
    EXPECT_EQ(tx.send_until(nullptr, soon()).error(), channel::SendError::closed);
}

TEST(Channel, ReceiverCloseWakesABlockedSender) {
    auto [tx, rx] = channel::bounded<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    std::thread closer([rx = std::move(rx)]() mutable {
        std::this_thread::sleep_for(20ms);
        rx.close();
    });
    EXPECT_EQ(tx.send_until(2, soon()).error(), channel::SendError::closed);
    closer.join();
}

TEST(Channel, WaitsEndOnDeadlineOrStop) {
    auto [tx, rx] = channel::bounded<int>(1);
    EXPECT_EQ(rx.recv_for(10ms).error(), channel::RecvError::timeout);
    ASSERT_TRUE(tx.try_send(1));
    EXPECT_EQ(tx.send_until(2, std::chrono::steady_clock::now() + 10ms).error(), channel::SendError::timeout);

    std::stop_source stop;
    stop.request_stop();
    // The slot is still taken and the stop is already requested, so the send gives up at once with
    // 1 left in the queue.
    EXPECT_EQ(tx.send_until(2, soon(), stop.get_token()).error(), channel::SendError::stopped);
    // A value already waiting is delivered even when a stop is requested.
    EXPECT_EQ(rx.recv_until(soon(), stop.get_token()).value(), 1);
    EXPECT_EQ(rx.recv_until(soon(), stop.get_token()).error(), channel::RecvError::stopped);

    std::stop_source later;
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        later.request_stop();
    });
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 30s, later.get_token()).error(),
              channel::RecvError::stopped);
    stopper.join();
}

TEST(Channel, BlockedReceiverWakesForValueAndForLastSender) {
    auto [tx, rx] = channel::bounded<int>(1);
    // The thread owns the only sender, so its end closes the channel: the first receive is woken
    // by the value, the second by the sender leaving.
    std::thread sender([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(tx.try_send(5));
        std::this_thread::sleep_for(10ms);
    });
    EXPECT_EQ(rx.recv_until(soon()).value(), 5);
    EXPECT_EQ(rx.recv_until(soon()).error(), channel::RecvError::closed);
    sender.join();
}

TEST(Channel, ManyProducersDeliverEverythingOnce) {
    constexpr int producers = 4;
    constexpr int per_producer = 2000;
    // Eight slots for 8000 values make the producers block and compete for room.
    auto [tx, rx] = channel::bounded<int>(8);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([p, tx]() mutable {
            // Each producer has its own range, 6000 to 7999 for the last one, so a repeated value
            // can only mean a double delivery.
            for (int i = 0; i < per_producer; ++i) ASSERT_TRUE(tx.send_until(p * per_producer + i, soon()));
        });
    // Without this the channel would never close, and the loop below would end only when its
    // five-second deadline ran out.
    tx.reset();
    std::set<int> seen;
    while (auto value = rx.recv_until(soon())) EXPECT_TRUE(seen.insert(*value).second);
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.size(), std::size_t{producers * per_producer});
}

}  // namespace
