// What a call offers on the wire: a media engine that knows one codec (Opus as payload
// type 111) and the local audio track the sender writes whole RTP packets into.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/error.h"
#include "platform/webrtc_peer.h"

namespace call_media {

inline constexpr std::string_view mime_type = "audio/opus";
inline constexpr int payload_type = 111;
inline constexpr int clock_rate_hz = 48000;
inline constexpr int channels = 2;
inline constexpr std::string_view stream_id = "ferrolin-q9v-stream";
inline constexpr std::string_view track_id = "ferrolin-q9v-track";
// The receive path's jitter buffer holds every packet this long (webrtcbin's default is
// 200 ms). One 20 ms frame of slack covers loopback and a good network path; anything
// later is concealed by the receiver, which costs less than 180 ms more mouth-to-ear delay.
inline constexpr unsigned jitter_latency_ms = 20;

// The codecs a peer may offer or accept: exactly one, with empty format parameters and
// no RTCP feedback.
struct MediaEngine {
    webrtc_peer::Codec codec;
};

error::Result<MediaEngine> build_media_engine();

// The peer configuration of a call: the engine's codec, one STUN server
// ("stun:" host ":19302"), no TURN, and the local ICE addresses of the settings.
webrtc_peer::Configuration peer_configuration(const MediaEngine& engine);

// A fresh local track with the fixed ids. Its SSRC is random for every call: two peers
// with the same SSRC break webrtcbin's SRTP in both directions, and RFC 3550 wants
// distinct sources anyway.
std::shared_ptr<webrtc_peer::LocalTrack> make_track(const MediaEngine& engine);

}  // namespace call_media
