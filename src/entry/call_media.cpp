#include "entry/call_media.h"

#include "platform/random.h"
#include "platform/settings.h"

namespace call_media {

namespace {

std::uint32_t random_ssrc() {
    std::uint32_t ssrc = 0;
    // The kernel's source failing is not worth failing a call over: a fixed, still
    // non-zero source keeps the stream valid.
    if (!random_source::fill({reinterpret_cast<unsigned char*>(&ssrc), sizeof ssrc}) || ssrc == 0)
        ssrc = 0x13572468;
    return ssrc;
}

}  // namespace

error::Result<MediaEngine> build_media_engine() {
    // "audio/opus" in the SDP's rtpmap is the encoding name "OPUS" of the RTP caps.
    return MediaEngine{webrtc_peer::Codec{"OPUS", payload_type, clock_rate_hz, channels, ""}};
}

webrtc_peer::Configuration peer_configuration(const MediaEngine&) {
    webrtc_peer::Configuration configuration;
    configuration.ice_server_urls = {"stun:" + settings::stun_host() + ":" +
                                     std::to_string(settings::stun_port)};
    configuration.ice_addresses = settings::ice_addresses();
    configuration.jitter_latency_ms = jitter_latency_ms;
    return configuration;
}

std::shared_ptr<webrtc_peer::LocalTrack> make_track(const MediaEngine& engine) {
    return std::make_shared<webrtc_peer::LocalTrack>(
        webrtc_peer::TrackConfig{std::string(stream_id), std::string(track_id), random_ssrc(), engine.codec});
}

}  // namespace call_media
