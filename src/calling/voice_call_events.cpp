/*
 * Passes what the peer connection reports to the call through two one-item channels and a shared
 * state cell. make_call_events builds both ends: the handler takes the senders, the returned
 * CallEvents keeps the receivers, and both hold the same cell. Sends are only tried and their
 * result ignored, so a callback does not wait for the call to catch up.
 */
#include "calling/voice_call_events.h"

namespace voice_call {

std::string_view connection_state_name(webrtc_peer::ConnectionState state) {
    using webrtc_peer::ConnectionState;
    switch (state) {
        case ConnectionState::new_:
            return "New";
        case ConnectionState::connecting:
            return "Connecting";
        case ConnectionState::connected:
            return "Connected";
        case ConnectionState::disconnected:
            return "Disconnected";
        case ConnectionState::failed:
            return "Failed";
        case ConnectionState::closed:
            return "Closed";
        // Leaving the switch instead of returning here lets a value outside the enumerators reach
        // the same final return.
        case ConnectionState::unspecified:
            break;
    }
    return "Unspecified";
}

CallHandler::CallHandler(channel::Sender<GatheringDone> gathering_done,
                         channel::Sender<RemoteTrackPtr> tracks,
                         std::shared_ptr<ConnectionStateCell> connection_state)
    : gathering_done_(std::move(gathering_done)),
      tracks_(std::move(tracks)),
      connection_state_(std::move(connection_state)) {}

// Candidates never travel on their own: the description goes out once gathering completed.
void CallHandler::on_ice_candidate(unsigned, const std::string&) {}

void CallHandler::on_ice_candidate_error(const std::string&) {}

void CallHandler::on_ice_gathering_state_change(webrtc_peer::IceGatheringState state) {
    // A full channel already tells the call; a closed one means the call is gone.
    if (state == webrtc_peer::IceGatheringState::complete) (void)gathering_done_.try_send(GatheringDone{});
}

void CallHandler::on_connection_state_change(webrtc_peer::ConnectionState state) {
    connection_state_->set(state);
}

// Calls carry no data channels: the remote one is let go at once.
void CallHandler::on_data_channel(std::shared_ptr<webrtc_peer::DataChannel>) {}

// The channel holds one track, so a second one that arrives while the first still waits there is
// dropped.
void CallHandler::on_track(std::shared_ptr<webrtc_peer::RemoteTrack> track) {
    (void)tracks_.try_send(std::move(track));
}

CallEvents make_call_events() {
    // One place is enough: GatheringDone carries no data, so a second one would tell the call
    // nothing new.
    auto [gathering_sender, gathering_receiver] = channel::bounded<GatheringDone>(1);
    auto [track_sender, track_receiver] = channel::bounded<RemoteTrackPtr>(1);
    auto state = std::make_shared<ConnectionStateCell>();
    // The cell is copied into the handler, not moved, because the returned struct needs the same
    // one.
    auto handler = std::make_shared<CallHandler>(std::move(gathering_sender), std::move(track_sender), state);
    return CallEvents{std::move(handler), std::move(gathering_receiver), std::move(track_receiver),
                      std::move(state)};
}

}  // namespace voice_call
