// The command channel, the shared view and the one operation that shows a state.
#include "calling/voice_call.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

voice_call::View pending_incoming() {
    voice_call::View v;
    v.status = "Incoming call — Answer or Decline";
    v.detail = "install-caller";
    v.call_id = "call-1";
    v.ring_error = "ring failed";
    v.incoming = true;
    v.busy = true;
    v.signaling_up = true;
    v.calling_enabled = true;
    v.mute_requested = true;
    v.muted = true;
    v.call_seq = 4;
    v.call_ended = true;
    v.history.notice = "n";
    v.history.entries = {{"m-1", "install-caller", 5}};
    return v;
}

TEST(VoiceCallView, StartsCheckingSetupWithEverythingElseEmpty) {
    voice_call::View expected;
    expected.status = "Checking setup…";
    EXPECT_EQ(voice_call::make_view()->copy(), expected);
}

TEST(VoiceCallView, ShowReplacesStatusFlagsAndDetailAndEndsAPendingIncomingCall) {
    const struct {
        const char* name;
        bool busy;
        bool incoming;
        const char* detail;
    } cases[] = {
        {"not incoming, empty detail", false, false, ""},
        {"busy with detail", true, false, "install-peer"},
        {"incoming keeps the call id", false, true, "install-peer"},
    };
    for (const auto& c : cases) {
        voice_call::SharedView view(pending_incoming());
        voice_call::show(view, "Ringing", c.busy, c.incoming, c.detail);
        auto expected = pending_incoming();
        expected.status = "Ringing";
        expected.busy = c.busy;
        expected.incoming = c.incoming;
        expected.detail = c.detail;
        if (!c.incoming) expected.call_id.clear();
        EXPECT_EQ(view.copy(), expected) << c.name;
    }
}

TEST(VoiceCallView, ObserverSeesEveryUpdateInOrderOutsideTheLock) {
    voice_call::SharedView view;
    std::vector<std::pair<std::uint64_t, std::string>> seen;
    view.observe([&](std::uint64_t version, const voice_call::View& v) {
        // The view is unlocked here: copying it again must not deadlock.
        EXPECT_EQ(view.copy().status, v.status);
        seen.emplace_back(version, v.status);
    });
    voice_call::show(view, "one", false, false, "");
    view.update([](voice_call::View& v) { v.status = "two"; });
    const auto kept = view.update([](voice_call::View& v) { return v.status.size(); });
    EXPECT_EQ(kept, 3u);
    const std::vector<std::pair<std::uint64_t, std::string>> expected = {{1, "one"}, {2, "two"}, {3, "two"}};
    EXPECT_EQ(seen, expected);
}

TEST(VoiceCallCommands, ReceiverTellsNothingWaitingFromEverySenderGone) {
    auto [sender, receiver] = voice_call::commands();
    EXPECT_EQ(receiver.try_recv().error(), channel::RecvError::empty);

    auto bridge = sender;
    ASSERT_TRUE(sender.try_send(voice_call::HangUpIfCurrent{7}));
    sender.reset();
    // One sender is left: what it queued and then nothing waiting.
    auto first = receiver.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<voice_call::HangUpIfCurrent>(*first).call_seq, 7u);
    EXPECT_EQ(receiver.try_recv().error(), channel::RecvError::empty);

    // The last sender gone: what it sent still arrives, then "disconnected".
    ASSERT_TRUE(bridge.try_send(voice_call::Quit{}));
    bridge.reset();
    auto last = receiver.try_recv();
    ASSERT_TRUE(last);
    EXPECT_TRUE(std::holds_alternative<voice_call::Quit>(*last));
    EXPECT_EQ(receiver.try_recv().error(), channel::RecvError::closed);
    EXPECT_EQ(receiver.try_recv().error(), channel::RecvError::closed);
}

TEST(VoiceCallCommands, ManyProducersNeitherLoseNorReorderTheirOwnCommands) {
    auto [sender, receiver] = voice_call::commands();
    constexpr int producers = 4;
    constexpr std::uint64_t each = 2000;
    {
        std::vector<std::jthread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([copy = sender, p]() mutable {
                for (std::uint64_t i = 0; i < each; ++i)
                    ASSERT_TRUE(copy.try_send(voice_call::HangUpIfCurrent{p * each + i}));
            });
    }
    sender.reset();
    std::vector<std::uint64_t> next(producers, 0);
    std::uint64_t received = 0;
    for (;;) {
        auto taken = receiver.try_recv();
        if (!taken) {
            EXPECT_EQ(taken.error(), channel::RecvError::closed);
            break;
        }
        const auto seq = std::get<voice_call::HangUpIfCurrent>(*taken).call_seq;
        const auto p = seq / each;
        EXPECT_EQ(seq % each, next[p]++);
        ++received;
    }
    EXPECT_EQ(received, producers * each);
}

TEST(VoiceCallCommands, SendingFailsOnceTheWorkerIsGone) {
    auto [sender, receiver] = voice_call::commands();
    { auto gone = std::move(receiver); }
    EXPECT_EQ(sender.try_send(voice_call::Quit{}).error(), channel::SendError::closed);
}

TEST(VoiceCallCommands, VariantsKeepTheirOrder) {
    EXPECT_EQ(voice_call::Command(voice_call::TestMicrophone{}).index(), 0u);
    EXPECT_EQ(voice_call::Command(voice_call::TestPlayback{}).index(), 1u);
    EXPECT_EQ(voice_call::Command(voice_call::Call{}).index(), 2u);
    EXPECT_EQ(voice_call::Command(voice_call::Answer{}).index(), 3u);
    EXPECT_EQ(voice_call::Command(voice_call::Decline{}).index(), 4u);
    EXPECT_EQ(voice_call::Command(voice_call::HangUp{}).index(), 5u);
    EXPECT_EQ(voice_call::Command(voice_call::HangUpIfCurrent{}).index(), 6u);
    EXPECT_EQ(voice_call::Command(voice_call::SetMuted{}).index(), 7u);
    EXPECT_EQ(voice_call::Command(voice_call::Quit{}).index(), 8u);
}

TEST(VoiceCallFail, CarriesExactlyTheMessage) {
    EXPECT_EQ(voice_call::fail("Call connection timed out").text(), "Call connection timed out");
    EXPECT_EQ(voice_call::fail(std::string("Peer disconnected")).kind(), error::Kind::other);
}

}  // namespace
