/*
 * Plays the WebRTC stack's part by calling the call's event handler directly, then checks what
 * reaches the receiving side: a gathering-done channel, a track channel and a shared connection
 * state. The channels are read with try_recv(), which does not block, so a missing event shows up
 * as an error instead of a hang. Only the watcher test adds a second thread, to prove that a
 * waiting reader is woken.
 */
#include "calling/voice_call_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

using webrtc_peer::ConnectionState;

TEST(CallHandler, KeepsOneSignalAndTheFirstTrack) {
    auto events = voice_call::make_call_events();
    auto& handler = *events.handler;
    handler.on_ice_gathering_state_change(webrtc_peer::IceGatheringState::gathering);
    EXPECT_EQ(events.gathering_done.try_recv().error(), channel::RecvError::empty);
    handler.on_ice_gathering_state_change(webrtc_peer::IceGatheringState::complete);
    // The repeat finds the first signal still unread and is dropped: below, one read succeeds and
    // the next reports empty.
    handler.on_ice_gathering_state_change(webrtc_peer::IceGatheringState::complete);
    EXPECT_TRUE(events.gathering_done.try_recv().has_value());
    EXPECT_EQ(events.gathering_done.try_recv().error(), channel::RecvError::empty);

    auto first = std::make_shared<webrtc_peer::RemoteTrack>();
    auto second = std::make_shared<webrtc_peer::RemoteTrack>();
    handler.on_track(first);
    handler.on_track(second);
    EXPECT_EQ(events.tracks.try_recv().value(), first);
    // Once the call took the first, a later one waits in the channel.
    auto third = std::make_shared<webrtc_peer::RemoteTrack>();
    handler.on_track(third);
    // Getting the third track here also proves the second was dropped, not queued behind the
    // first.
    EXPECT_EQ(events.tracks.try_recv().value(), third);
}

TEST(CallHandler, OnlyTheConnectionStateEventMovesTheState) {
    auto events = voice_call::make_call_events();
    auto& handler = *events.handler;
    EXPECT_EQ(events.connection_state->get(), ConnectionState::new_);
    // ICE reaching connected is not the connection being connected, so the state must still read
    // new_ after this.
    handler.on_ice_connection_state_change(webrtc_peer::IceConnectionState::connected);
    handler.on_signaling_state_change(webrtc_peer::SignalingState::stable);
    handler.on_negotiation_needed();
    handler.on_ice_candidate(0, "candidate:1 1 UDP 1 127.0.0.1 9 typ host");
    handler.on_ice_candidate_error("x");
    handler.on_data_channel(nullptr);
    EXPECT_EQ(events.connection_state->get(), ConnectionState::new_);
    handler.on_connection_state_change(ConnectionState::connected);
    EXPECT_EQ(events.connection_state->get(), ConnectionState::connected);
}

// The call loop sleeps until something it looks at changes: every state the stack reports
// after the watch began must reach its watcher, a repeated one too.
TEST(CallHandler, EveryReportedStateReachesTheWatcher) {
    auto events = voice_call::make_call_events();
    auto signal = std::make_shared<wake::Signal>();
    events.connection_state->watch(signal);
    // Read before the thread starts: a report already included in seen would leave the wait below
    // sleeping until its deadline.
    const auto seen = signal->count();
    std::jthread stack([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        events.handler->on_connection_state_change(ConnectionState::connecting);
    });
    ASSERT_TRUE(signal->wait_until(seen, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    // The wait can return while the callback is still running; joining makes sure the first report
    // is finished before the second is made.
    stack.join();
    EXPECT_EQ(events.connection_state->get(), ConnectionState::connecting);
    events.handler->on_connection_state_change(ConnectionState::connecting);
    // Both reports carry connecting, yet each one counts. Skipping equal values would stop at seen
    // + 1.
    EXPECT_EQ(signal->count(), seen + 2);
}

TEST(CallHandler, ChannelsCloseWithTheHandlerAndSignalsToAGoneCallAreDropped) {
    auto events = voice_call::make_call_events();
    auto handler = std::move(events.handler);
    // Destroying the handler closes both channels, so a reader gets closed, not empty, and knows
    // nothing more will come.
    handler.reset();
    EXPECT_EQ(events.gathering_done.try_recv().error(), channel::RecvError::closed);
    EXPECT_EQ(events.tracks.try_recv().error(), channel::RecvError::closed);

    auto other = voice_call::make_call_events();
    other.gathering_done.close();
    other.tracks.close();
    // Here the receiving ends went first. There is no result to check: the test passes if both
    // callbacks simply return.
    other.handler->on_ice_gathering_state_change(webrtc_peer::IceGatheringState::complete);
    other.handler->on_track(std::make_shared<webrtc_peer::RemoteTrack>());
}

TEST(CallHandler, StateNamesAreTheStacks) {
    const std::pair<ConnectionState, std::string_view> cases[] = {
        {ConnectionState::unspecified, "Unspecified"},
        {ConnectionState::new_, "New"},
        {ConnectionState::connecting, "Connecting"},
        {ConnectionState::connected, "Connected"},
        {ConnectionState::disconnected, "Disconnected"},
        {ConnectionState::failed, "Failed"},
        {ConnectionState::closed, "Closed"},
    };
    for (auto [state, name] : cases) EXPECT_EQ(voice_call::connection_state_name(state), name);
}

}  // namespace
