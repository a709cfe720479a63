// One WebRTC peer connection on GStreamer's webrtcbin: a single audio track whose RTP
// packets we write whole (pushed on the writer's thread), remote RTP handed out packet by
// packet, SDP offers and answers, ICE over the configured STUN server and local addresses.
// Everything webrtcbin reports reaches a Handler on webrtcbin's own threads; the handler
// must not block there. No call logic lives here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

typedef struct _GstElement GstElement;

namespace webrtc_peer {

// The W3C RTCPeerConnectionState values, with an unspecified one first.
enum class ConnectionState { unspecified, new_, connecting, connected, disconnected, failed, closed };
enum class IceConnectionState {
    unspecified,
    new_,
    checking,
    connected,
    completed,
    disconnected,
    failed,
    closed
};
enum class IceGatheringState { unspecified, new_, gathering, complete };
enum class SignalingState {
    unspecified,
    stable,
    have_local_offer,
    have_remote_offer,
    have_local_pranswer,
    have_remote_pranswer,
    closed
};

// A session description in its JSON form {"type": "offer"|"answer", "sdp": text}.
struct Description {
    std::string type;
    std::string sdp;
    bool operator==(const Description&) const = default;
};
// The JSON text of a description, keys sorted.
std::string to_json(const Description& description);
// Reads the JSON text of a description; a reader error keeps the JSON reader's text.
error::Result<Description> description_from_json(std::string_view text);

// The one codec an RTP stream carries, as it appears in the SDP.
struct Codec {
    std::string encoding_name;  // "OPUS"
    int payload_type = 0;
    int clock_rate = 0;
    int channels = 0;
    std::string format_parameters;  // empty: no a=fmtp line
};

// One local RTP stream: its ids (the offer and answer name them in "a=msid"), its codec
// and the SSRC its packets carry.
struct TrackConfig {
    std::string stream_id;
    std::string track_id;
    std::uint32_t ssrc = 0;
    Codec codec;
};

// A local track that takes whole RTP packets. Once added to a peer its packets go into
// that peer's pipeline; before that (or after the peer closed) a write reaches nobody and
// succeeds, as an unbound track of the W3C model does.
class LocalTrack {
  public:
    // Where packets go: returns the outcome of one write, possibly later (a write that waits
    // until the sink can take it).
    using Sink = std::function<std::future<error::Status>(std::vector<std::uint8_t>)>;
    // Takes back the packet of a write that is still waiting: it is never sent.
    using Abandon = std::function<void()>;

    explicit LocalTrack(TrackConfig config) : config_(std::move(config)) {}
    const TrackConfig& config() const { return config_; }

    // One writer at a time: a write succeeds once the sink has taken the packet.
    std::future<error::Status> write(std::span<const std::uint8_t> packet);
    // For a write the writer gave up on (its deadline passed, the call's privacy changed).
    void abandon();

    // Set by the peer that carries the track; tests bind their own sink.
    void bind(Sink sink, Abandon abandon = {});
    void unbind();

  private:
    TrackConfig config_;
    std::mutex mutex_;
    Sink sink_;
    Abandon abandon_;
};

// What a remote track delivers, in arrival order.
struct TrackEvent {
    enum class Kind { rtp, rtcp, ended, timed_out, stopped };
    Kind kind = Kind::rtp;
    std::vector<std::uint8_t> packet;  // the whole RTP packet for Kind::rtp
};

// The remote side's stream: a bounded queue fed by the pipeline's streaming threads.
class RemoteTrack {
  public:
    // About 1.3 s of 20 ms packets; when the reader falls behind, the oldest are dropped.
    static constexpr std::size_t capacity_packets = 64;

    // Waits for the next event until `deadline` or a stop request (Kind::timed_out,
    // Kind::stopped). After end() the queued packets are still handed out, then Kind::ended.
    TrackEvent next(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

    // Producer side (the peer's streaming threads, or a test).
    void deliver(TrackEvent event);
    void end();

  private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<TrackEvent> events_;
    bool ended_ = false;
};

// A data channel the remote side opened; releasing the last reference lets it go.
class DataChannel {
  public:
    explicit DataChannel(void* gst_channel) : channel_(gst_channel) {}
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

  private:
    void* channel_;
};

// The nine events of a W3C RTCPeerConnection. Called on webrtcbin's threads (or a
// streaming thread for on_track): never block, never call back into the Peer.
class Handler {
  public:
    virtual ~Handler() = default;
    virtual void on_negotiation_needed() {}
    virtual void on_ice_candidate(unsigned /*mline_index*/, const std::string& /*candidate*/) {}
    // webrtcbin 1.22 reports no per-candidate errors; kept for the full interface.
    virtual void on_ice_candidate_error(const std::string& /*text*/) {}
    virtual void on_signaling_state_change(SignalingState) {}
    virtual void on_ice_connection_state_change(IceConnectionState) {}
    virtual void on_ice_gathering_state_change(IceGatheringState) {}
    virtual void on_connection_state_change(ConnectionState) {}
    virtual void on_data_channel(std::shared_ptr<DataChannel>) {}
    virtual void on_track(std::shared_ptr<RemoteTrack>) {}
};

// Loads the WebRTC stack and makes the process's DTLS certificate (0.3 to 0.8 s of key
// generation), which the first peer would otherwise wait for. Blocks until done; safe to
// call from any thread, at any time, more than once.
void warm_up();

struct Configuration {
    // W3C ICE server URLs; only "stun:host:port" is understood (no TURN).
    std::vector<std::string> ice_server_urls;
    // Local addresses ICE gathers from; empty means every interface.
    std::vector<std::string> ice_addresses;
    // Jitter buffer latency of the receive path; webrtcbin's own default unless set.
    unsigned jitter_latency_ms = 200;
};

// How long any single request to webrtcbin may take before it counts as failed.
inline constexpr std::chrono::seconds request_limit{10};
// How long an offer waits for webrtcbin to announce that negotiation is needed.
inline constexpr std::chrono::seconds negotiation_wait_limit{5};

// What a call needs of a peer connection; Peer is the real one, tests bring their own.
class Connection {
  public:
    virtual ~Connection() = default;

    // Adds the one send-and-receive audio track; its packets flow from then on. A closed
    // connection takes none.
    virtual error::Status add_track(std::shared_ptr<LocalTrack> track) = 0;

    // Each waits at most request_limit for the stack, or until `stop` is requested.
    virtual error::Result<Description> create_offer(std::stop_token stop) = 0;
    virtual error::Result<Description> create_answer(std::stop_token stop) = 0;
    virtual error::Status set_local_description(const Description& description, std::stop_token stop) = 0;
    virtual error::Status set_remote_description(const Description& description, std::stop_token stop) = 0;
    // The current local description; after gathering completed it holds every candidate.
    virtual std::optional<Description> local_description() = 0;

    // Stops the connection, waiting at most `limit`; tracks end, the local track is
    // unbound. Idempotent. Releasing the connection afterwards never waits again.
    virtual void close(std::chrono::milliseconds limit) = 0;
};

class Peer : public Connection {
  public:
    // Builds and starts the pipeline. Fails with the stack's text (a missing plugin).
    static error::Result<std::unique_ptr<Peer>> create(const Configuration& configuration,
                                                       std::shared_ptr<Handler> handler);
    ~Peer() override;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    error::Status add_track(std::shared_ptr<LocalTrack> track) override;
    error::Result<Description> create_offer(std::stop_token stop = {}) override;
    error::Result<Description> create_answer(std::stop_token stop = {}) override;
    error::Status set_local_description(const Description& description, std::stop_token stop = {}) override;
    error::Status set_remote_description(const Description& description, std::stop_token stop = {}) override;
    std::optional<Description> local_description() override;
    ConnectionState connection_state();
    void close(std::chrono::milliseconds limit) override;

    struct Shared;

  private:
    Peer(std::shared_ptr<Shared> shared, GstElement* pipeline)
        : shared_(std::move(shared)), pipeline_(pipeline) {}
    std::shared_ptr<Shared> shared_;
    GstElement* pipeline_;
};

// How long releasing a Peer that was never closed waits for its pipeline to stop.
inline constexpr std::chrono::seconds release_close_limit{2};

}  // namespace webrtc_peer
