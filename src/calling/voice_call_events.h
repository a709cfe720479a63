// The call's event handler: of the nine events a peer connection reports it turns three
// into things the call loop waits on or looks at (gathering finished, the remote track,
// the connection state) and lets the other six go. It runs on webrtcbin's threads, so
// every callback only tries a channel or stores under a short lock.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/channel.h"
#include "platform/wake.h"
#include "platform/webrtc_peer.h"

namespace voice_call {

// The stack's name of a connection state, as the exit record writes it.
std::string_view connection_state_name(webrtc_peer::ConnectionState state);

// The last connection state the stack reported, initially "New". Its watcher, if any,
// hears of every state reported after the watch began.
class ConnectionStateCell {
  public:
    webrtc_peer::ConnectionState get() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    void set(webrtc_peer::ConnectionState state) {
        std::shared_ptr<wake::Signal> watcher;
        {
            std::lock_guard lock(mutex_);
            state_ = state;
            watcher = watcher_;
        }
        if (watcher) watcher->notify();
    }
    void watch(std::shared_ptr<wake::Signal> watcher) {
        std::lock_guard lock(mutex_);
        watcher_ = std::move(watcher);
    }

  private:
    mutable std::mutex mutex_;
    webrtc_peer::ConnectionState state_ = webrtc_peer::ConnectionState::new_;
    std::shared_ptr<wake::Signal> watcher_;
};

struct GatheringDone {};
using RemoteTrackPtr = std::shared_ptr<webrtc_peer::RemoteTrack>;

class CallHandler : public webrtc_peer::Handler {
  public:
    CallHandler(channel::Sender<GatheringDone> gathering_done, channel::Sender<RemoteTrackPtr> tracks,
                std::shared_ptr<ConnectionStateCell> connection_state);

    void on_negotiation_needed() override {}
    void on_ice_candidate(unsigned mline_index, const std::string& candidate) override;
    void on_ice_candidate_error(const std::string& text) override;
    void on_signaling_state_change(webrtc_peer::SignalingState) override {}
    void on_ice_connection_state_change(webrtc_peer::IceConnectionState) override {}
    void on_ice_gathering_state_change(webrtc_peer::IceGatheringState state) override;
    void on_connection_state_change(webrtc_peer::ConnectionState state) override;
    void on_data_channel(std::shared_ptr<webrtc_peer::DataChannel> channel) override;
    void on_track(std::shared_ptr<webrtc_peer::RemoteTrack> track) override;

  private:
    channel::Sender<GatheringDone> gathering_done_;
    channel::Sender<RemoteTrackPtr> tracks_;
    std::shared_ptr<ConnectionStateCell> connection_state_;
};

// What the call keeps of its handler: the receiving ends (each channel holds one item)
// and the shared state. The peer holds the handler; once the peer is gone the channels
// read as closed.
struct CallEvents {
    std::shared_ptr<CallHandler> handler;
    channel::Receiver<GatheringDone> gathering_done;
    channel::Receiver<RemoteTrackPtr> tracks;
    std::shared_ptr<ConnectionStateCell> connection_state;
};

CallEvents make_call_events();

}  // namespace voice_call
