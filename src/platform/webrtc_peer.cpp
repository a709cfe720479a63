#include "platform/webrtc_peer.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/strict_json.h"
#include "platform/task.h"
#include "platform/webrtc_receive_path.h"

namespace webrtc_peer {

namespace {

constexpr std::string_view stack_missing_text = "WebRTC stack unavailable: ";
constexpr std::string_view request_timed_out_text = "WebRTC request timed out: ";
constexpr std::string_view request_stopped_text = "WebRTC request stopped: ";
constexpr std::string_view sdp_invalid_text = "Session description is not valid SDP";
constexpr std::string_view description_type_text = "Session description type must be offer or answer";
constexpr std::string_view write_refused_text = "RTP write refused: ";
constexpr std::string_view write_abandoned_text = "RTP write abandoned";
constexpr std::string_view track_refused_text = "WebRTC track could not be added";

// An unreachable STUN server would otherwise hold gathering for about 2 s; three
// retransmissions from 150 ms wait about 1 s, ample for a server that answers at all.
constexpr unsigned stun_initial_timeout_ms = 150;
constexpr unsigned stun_max_retransmissions = 3;

void init_once() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// --- the local stream ---

// Our pads belong to no element, so nothing unlinks or deactivates them but us. Both are
// unlinked while webrtcbin is still alive and stopped (see Peer::close), so that whoever lets
// go of them last, on whatever thread, touches nothing of webrtcbin's.
void unlink_from_peer(GstPad* pad) {
    GstPad* peer = gst_pad_get_peer(pad);
    if (!peer) return;
    if (GST_PAD_IS_SRC(pad))
        gst_pad_unlink(pad, peer);
    else
        gst_pad_unlink(peer, pad);
    gst_object_unref(peer);
}

// A pad of ours with a reference that is ours alone: a bare pad starts floating, and
// whoever sank it would own the reference we release.
GstPad* new_pad(const char* name, GstPadDirection direction) {
    return GST_PAD(gst_object_ref_sink(gst_pad_new(name, direction)));
}

// A source pad of ours feeds webrtcbin's sink pad, and every packet is pushed on the
// writer's own thread: the send chain (RTP session, SRTP, ICE) runs there, with no queue
// and no streaming thread in between. Until the connection is up that chain holds every
// buffer at its DTLS gate, which would hold the writer too, so nothing is pushed before
// then: a packet written earlier waits (one at a time, as the sender writes) and the
// sender's deadline decides whether it is still wanted once the connection is up. After
// that a write is done when its packet has gone through the chain.
class Writer {
  public:
    // Takes over our reference to `pad`, which is linked and active.
    explicit Writer(GstPad* pad) : pad_(pad) {}
    ~Writer() {
        detach();
        if (clock_) gst_object_unref(clock_);
        gst_object_unref(pad_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    std::future<error::Status> write(std::vector<std::uint8_t> packet) {
        std::promise<error::Status> outcome;
        auto future = outcome.get_future();
        std::lock_guard lock(mutex_);
        drop_waiting();
        if (detached_) {
            outcome.set_value(refused(GST_FLOW_FLUSHING));
        } else if (clock_) {
            outcome.set_value(push(std::move(packet)));
        } else {
            waiting_.emplace(Waiting{std::move(packet), std::move(outcome)});
        }
        return future;
    }

    // webrtcbin's thread, once the connection is up. Takes the clock's reference. Packets
    // carry the pipeline's running time from then on, as a live source stamps them. Only the
    // first call waits for the writer's lock: a later one (the connection is up again) must
    // not hold webrtcbin's thread behind a push.
    void open(GstClock* clock, GstClockTime base_time) {
        if (opened_.exchange(true)) {
            gst_object_unref(clock);
            return;
        }
        std::lock_guard lock(mutex_);
        clock_ = clock;
        base_time_ = base_time;
        if (!waiting_ || detached_) return;
        waiting_->outcome.set_value(push(std::move(waiting_->packet)));
        waiting_.reset();
    }

    void abandon() {
        std::lock_guard lock(mutex_);
        drop_waiting();
    }

    // Once the pipeline has stopped: a push still in webrtcbin's chain returns at once (its
    // pads are flushing) and is waited for here, a waiting write fails, and the pad leaves
    // webrtcbin's sink pad. Every later write is refused as a flushing pad would refuse it.
    void detach() {
        std::lock_guard lock(mutex_);
        drop_waiting();
        if (detached_) return;
        detached_ = true;
        unlink_from_peer(pad_);
        gst_pad_set_active(pad_, FALSE);
    }

  private:
    struct Waiting {
        std::vector<std::uint8_t> packet;
        std::promise<error::Status> outcome;
    };

    static error::Status refused(GstFlowReturn flow) {
        return error::fail(std::string(write_refused_text) + gst_flow_get_name(flow));
    }
    void drop_waiting() {
        if (!waiting_) return;
        waiting_->outcome.set_value(error::fail(std::string(write_abandoned_text)));
        waiting_.reset();
    }
    error::Status push(std::vector<std::uint8_t> packet) {
        const auto size = packet.size();
        auto* bytes = new std::vector<std::uint8_t>(std::move(packet));
        GstBuffer* buffer = gst_buffer_new_wrapped_full(
            GstMemoryFlags(0), bytes->data(), size, 0, size, bytes,
            [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); });
        const GstClockTime now = gst_clock_get_time(clock_);
        GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = now > base_time_ ? now - base_time_ : 0;
        GstFlowReturn flow = gst_pad_push(pad_, buffer);
        if (flow == GST_FLOW_OK) return {};
        return refused(flow);
    }

    GstPad* pad_;
    std::atomic<bool> opened_ = false;
    std::mutex mutex_;
    GstClock* clock_ = nullptr;  // set once the connection is up
    GstClockTime base_time_ = 0;
    bool detached_ = false;
    std::optional<Waiting> waiting_;
};

// Our source is live and adds no latency; it offers its own caps and nothing else.
gboolean answer_source_query(GstPad* pad, GstObject* parent, GstQuery* query) {
    auto* caps = static_cast<GstCaps*>(gst_pad_get_element_private(pad));
    switch (GST_QUERY_TYPE(query)) {
        case GST_QUERY_LATENCY:
            gst_query_set_latency(query, TRUE, 0, GST_CLOCK_TIME_NONE);
            return TRUE;
        case GST_QUERY_CAPS: {
            GstCaps* filter = nullptr;
            gst_query_parse_caps(query, &filter);
            GstCaps* answer =
                filter ? gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST) : gst_caps_ref(caps);
            gst_query_set_caps_result(query, answer);
            gst_caps_unref(answer);
            return TRUE;
        }
        default:
            return gst_pad_query_default(pad, parent, query);
    }
}

// The events a source sends before its first buffer, in their order.
void start_stream(GstPad* pad, const TrackConfig& config, GstCaps* caps) {
    const std::string id = "ferrolin/" + config.stream_id + "/" + std::to_string(config.ssrc);
    GstEvent* start = gst_event_new_stream_start(id.c_str());
    gst_event_set_group_id(start, gst_util_group_id_next());
    gst_pad_push_event(pad, start);
    gst_pad_push_event(pad, gst_event_new_caps(caps));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(pad, gst_event_new_segment(&segment));
}

}  // namespace

// Everything shared between the Peer and webrtcbin's signal handlers. Each handler holds
// its own reference, so the state outlives any emission still running on webrtcbin's
// threads while the Peer goes away.
//
// Our two pads live here (the source pad inside the Writer). Whoever drops the last
// reference to this state releases them, and that can be the Peer's owner, the close thread
// or whichever thread finalises webrtcbin (its signal handlers hold references). None of
// them may find our pads still linked to webrtcbin's, whose disposal would then unlink them
// from another thread; so Peer::close unlinks both, once webrtcbin has stopped and before
// the pipeline can be released (detach_pads).

struct Peer::Shared {
    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() {
        if (remote_pad) gst_object_unref(remote_pad);
    }

    // Borrowed: the Peer owns the pipeline, and no signal fires once it has gone.
    GstElement* webrtc = nullptr;
    std::shared_ptr<Handler> handler;

    std::mutex mutex;
    std::condition_variable_any wake;
    bool negotiation_needed = false;
    bool closed = false;
    std::shared_ptr<RemoteTrack> linked_track;  // the one remote track
    GstPad* remote_pad = nullptr;               // ours, fed by webrtcbin with that track's packets
    std::shared_ptr<LocalTrack> local_track;
    std::shared_ptr<Writer> writer;  // the local track's way in
};

namespace {

using SharedPtr = std::shared_ptr<Peer::Shared>;

SharedPtr* hold(const SharedPtr& shared) {
    return new SharedPtr(shared);
}
void release(gpointer data, GClosure*) {
    delete static_cast<SharedPtr*>(data);
}
Peer::Shared& from(gpointer data) {
    return **static_cast<SharedPtr*>(data);
}

template <typename Callback>
void connect(GstElement* element, const char* signal, Callback callback, const SharedPtr& shared) {
    g_signal_connect_data(element, signal, G_CALLBACK(callback), hold(shared), release, GConnectFlags(0));
}

int enum_property(GstElement* element, const char* name) {
    int value = 0;
    g_object_get(element, name, &value, nullptr);
    return value;
}

ConnectionState connection_state_of(int value) {
    switch (value) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
            return ConnectionState::new_;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            return ConnectionState::connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            return ConnectionState::connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            return ConnectionState::disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            return ConnectionState::failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            return ConnectionState::closed;
        default:
            return ConnectionState::unspecified;
    }
}

IceConnectionState ice_connection_state_of(int value) {
    switch (value) {
        case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
            return IceConnectionState::new_;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
            return IceConnectionState::checking;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
            return IceConnectionState::connected;
        case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
            return IceConnectionState::completed;
        case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
            return IceConnectionState::failed;
        case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
            return IceConnectionState::disconnected;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
            return IceConnectionState::closed;
        default:
            return IceConnectionState::unspecified;
    }
}

IceGatheringState gathering_state_of(int value) {
    switch (value) {
        case GST_WEBRTC_ICE_GATHERING_STATE_NEW:
            return IceGatheringState::new_;
        case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
            return IceGatheringState::gathering;
        case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
            return IceGatheringState::complete;
        default:
            return IceGatheringState::unspecified;
    }
}

SignalingState signaling_state_of(int value) {
    switch (value) {
        case GST_WEBRTC_SIGNALING_STATE_STABLE:
            return SignalingState::stable;
        case GST_WEBRTC_SIGNALING_STATE_CLOSED:
            return SignalingState::closed;
        case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
            return SignalingState::have_local_offer;
        case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
            return SignalingState::have_remote_offer;
        case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
            return SignalingState::have_local_pranswer;
        case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
            return SignalingState::have_remote_pranswer;
        default:
            return SignalingState::unspecified;
    }
}

// --- webrtcbin's signals (its own threads) ---

void on_negotiation_needed(GstElement*, gpointer data) {
    auto& shared = from(data);
    {
        std::lock_guard lock(shared.mutex);
        shared.negotiation_needed = true;
    }
    shared.wake.notify_all();
    shared.handler->on_negotiation_needed();
}

void on_ice_candidate(GstElement*, guint mline_index, gchar* candidate, gpointer data) {
    from(data).handler->on_ice_candidate(mline_index, candidate ? candidate : "");
}

void on_signaling_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    from(data).handler->on_signaling_state_change(
        signaling_state_of(enum_property(webrtc, "signaling-state")));
}

void on_ice_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    from(data).handler->on_ice_connection_state_change(
        ice_connection_state_of(enum_property(webrtc, "ice-connection-state")));
}

void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    from(data).handler->on_ice_gathering_state_change(
        gathering_state_of(enum_property(webrtc, "ice-gathering-state")));
}

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto& shared = from(data);
    const auto state = connection_state_of(enum_property(webrtc, "connection-state"));
    // Before the handler hears of it, so a sender started on "connected" finds the way open.
    if (state == ConnectionState::connected) {
        std::shared_ptr<Writer> writer;
        {
            std::lock_guard lock(shared.mutex);
            writer = shared.writer;
        }
        if (GstClock* clock = gst_element_get_clock(webrtc); writer && clock)
            writer->open(clock, gst_element_get_base_time(webrtc));
        else if (clock)
            gst_object_unref(clock);
    }
    shared.handler->on_connection_state_change(state);
}

void on_data_channel(GstElement*, GObject* channel, gpointer data) {
    from(data).handler->on_data_channel(std::make_shared<DataChannel>(g_object_ref(channel)));
}

GstPadProbeReturn drop_everything(GstPad*, GstPadProbeInfo*, gpointer) {
    return GST_PAD_PROBE_DROP;
}

// The remote track's packets arrive here on the jitter buffer's thread and are handed on
// as they come: the jitter buffer already paced them.
GstFlowReturn take_remote_packet(GstPad* pad, GstObject*, GstBuffer* buffer) {
    auto& track = *static_cast<std::shared_ptr<RemoteTrack>*>(gst_pad_get_element_private(pad));
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        track->deliver({TrackEvent::Kind::rtp, std::vector<std::uint8_t>(map.data, map.data + map.size)});
        gst_buffer_unmap(buffer, &map);
    }
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
}

gboolean take_remote_event(GstPad* pad, GstObject*, GstEvent* event) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS)
        (*static_cast<std::shared_ptr<RemoteTrack>*>(gst_pad_get_element_private(pad)))->end();
    gst_event_unref(event);
    return TRUE;
}

void release_track(gpointer data) {
    delete static_cast<std::shared_ptr<RemoteTrack>*>(data);
}

// A sink pad of ours that feeds `track`, active and ready to link.
GstPad* make_remote_pad(const std::shared_ptr<RemoteTrack>& track) {
    GstPad* pad = new_pad("remote_track", GST_PAD_SINK);
    gst_pad_set_element_private(pad, new std::shared_ptr<RemoteTrack>(track));
    g_object_set_data_full(G_OBJECT(pad), "ferrolin-track", gst_pad_get_element_private(pad), release_track);
    gst_pad_set_chain_function(pad, take_remote_packet);
    gst_pad_set_event_function(pad, take_remote_event);
    gst_pad_set_active(pad, TRUE);
    return pad;
}

// On a streaming thread: linking is allowed here, adding elements or changing states is not,
// so the track's sink is a bare pad of ours rather than an element. Only the first remote
// stream becomes a track; every later one (a new SSRC or payload type of the peer) is dropped
// at its pad and nothing of ours is kept for it, so a peer that keeps changing its SSRC costs
// us nothing.
void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto& shared = from(data);
    std::shared_ptr<RemoteTrack> track;
    GstPad* sink = nullptr;
    {
        std::lock_guard lock(shared.mutex);
        if (!shared.linked_track && !shared.closed) {
            track = std::make_shared<RemoteTrack>();
            shared.linked_track = track;
            sink = shared.remote_pad = make_remote_pad(track);
        }
    }
    const bool linked = sink && gst_pad_link(pad, sink) == GST_PAD_LINK_OK;
    if (!linked) {
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          drop_everything, nullptr, nullptr);
        return;
    }
    shared.handler->on_track(track);
}

// On the close thread, after the pipeline reached NULL: webrtcbin's streaming threads have
// been joined (nothing calls into the remote pad any more, and a pad-added that was linking
// it has finished) and its pads are flushing (a push of ours in its chain has returned). The
// pipeline is still alive, so both links are undone while both ends exist.
void detach_pads(Peer::Shared& shared) {
    std::shared_ptr<Writer> writer;
    GstPad* remote = nullptr;
    {
        std::lock_guard lock(shared.mutex);
        writer = shared.writer;
        if (shared.remote_pad) remote = GST_PAD(gst_object_ref(shared.remote_pad));
    }
    if (writer) writer->detach();
    if (remote) {
        unlink_from_peer(remote);
        gst_pad_set_active(remote, FALSE);
        gst_object_unref(remote);
    }
}

std::shared_ptr<LocalTrack> local_track_of(Peer::Shared& shared) {
    std::lock_guard lock(shared.mutex);
    return shared.local_track;
}

std::shared_ptr<RemoteTrack> linked_track(Peer::Shared& shared) {
    std::lock_guard lock(shared.mutex);
    return shared.linked_track;
}

// RTCP from the remote source: it shows the peer alive even when no RTP flows.
void on_ssrc_active(GstElement*, guint, guint, gpointer data) {
    if (auto track = linked_track(from(data))) track->deliver({TrackEvent::Kind::rtcp, {}});
}

// Streaming threads post here; nothing may block or change state, and a dropped
// message is ours to free. Errors surface as connection state changes anyway.
GstBusSyncReply drop_bus_message(GstBus*, GstMessage* message, gpointer) {
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// --- requests answered through promises ---

struct Reply {
    std::mutex mutex;
    std::condition_variable_any wake;
    bool done = false;
    GstPromise* promise = nullptr;
};

void on_promise_changed(GstPromise*, gpointer data) {
    auto& reply = **static_cast<std::shared_ptr<Reply>*>(data);
    {
        std::lock_guard lock(reply.mutex);
        reply.done = true;
    }
    reply.wake.notify_all();
}

void release_reply(gpointer data) {
    delete static_cast<std::shared_ptr<Reply>*>(data);
}

// Emits `signal` with a promise and waits at most request_limit for webrtcbin's answer.
// Returns the promise (its reply structure belongs to it); the caller unrefs.
error::Result<GstPromise*> request(GstElement* webrtc, const char* signal, const char* name,
                                   gpointer argument, std::stop_token stop) {
    // A call that is already ending starts nothing new, however fast webrtcbin would answer.
    if (stop.stop_requested()) return error::fail(std::string(request_stopped_text) + name);
    auto reply = std::make_shared<Reply>();
    GstPromise* promise = gst_promise_new_with_change_func(on_promise_changed,
                                                           new std::shared_ptr<Reply>(reply), release_reply);
    g_signal_emit_by_name(webrtc, signal, argument, promise);
    std::unique_lock lock(reply->mutex);
    if (!reply->wake.wait_for(lock, stop, request_limit, [&] { return reply->done; })) {
        lock.unlock();
        gst_promise_interrupt(promise);
        gst_promise_unref(promise);
        return error::fail(
            std::string(stop.stop_requested() ? request_stopped_text : request_timed_out_text) + name);
    }
    lock.unlock();
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        gst_promise_unref(promise);
        return error::fail(std::string("WebRTC request failed: ") + name);
    }
    const GstStructure* structure = gst_promise_get_reply(promise);
    if (structure && gst_structure_has_field(structure, "error")) {
        GError* failure = nullptr;
        gst_structure_get(structure, "error", G_TYPE_ERROR, &failure, nullptr);
        std::string text = failure && failure->message ? failure->message : "WebRTC request failed";
        if (failure) g_error_free(failure);
        gst_promise_unref(promise);
        return error::fail(text);
    }
    return promise;
}

std::string sdp_text(const GstWebRTCSessionDescription* description) {
    gchar* text = gst_sdp_message_as_text(description->sdp);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

error::Result<GstWebRTCSessionDescription*> to_gst(const Description& description) {
    GstWebRTCSDPType type;
    if (description.type == "offer")
        type = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (description.type == "answer")
        type = GST_WEBRTC_SDP_TYPE_ANSWER;
    else
        return error::fail(std::string(description_type_text));
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK || !sdp)
        return error::fail(std::string(sdp_invalid_text));
    return gst_webrtc_session_description_new(type, sdp);
}

// webrtcbin 1.22 takes the stream id from the sink pad but names the track after its
// transceiver, and writes the pair only as a source attribute. Every media section that
// carries our source gets our track id there and the media-level "a=msid" line as well.
void name_track(GstSDPMessage* sdp, const TrackConfig& config) {
    const std::string msid = config.stream_id + " " + config.track_id;
    const std::string source = std::to_string(config.ssrc) + " msid:";
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
        bool ours = false;
        bool named = false;
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
            const std::string_view key = attribute->key ? attribute->key : "";
            const std::string_view value = attribute->value ? attribute->value : "";
            if (key == "msid") named = true;
            if (key != "ssrc" || !value.starts_with(source)) continue;
            ours = true;
            GstSDPAttribute replaced{};
            gst_sdp_attribute_set(&replaced, "ssrc", (source + msid).c_str());
            gst_sdp_media_replace_attribute(media, a, &replaced);
        }
        if (ours && !named) gst_sdp_media_add_attribute(media, "msid", msid.c_str());
    }
}

std::string caps_text(const TrackConfig& config) {
    std::string caps = "application/x-rtp,media=audio,encoding-name=" + config.codec.encoding_name +
                       ",payload=" + std::to_string(config.codec.payload_type) +
                       ",clock-rate=" + std::to_string(config.codec.clock_rate);
    // A string field, as the SDP writer needs it to print "opus/48000/2".
    if (config.codec.channels > 1)
        caps += ",encoding-params=(string)" + std::to_string(config.codec.channels);
    caps += ",ssrc=(uint)" + std::to_string(config.ssrc);
    return caps;
}

std::string stun_uri(const std::vector<std::string>& urls) {
    for (const auto& url : urls)
        if (url.starts_with("stun:") && !url.starts_with("stun://")) return "stun://" + url.substr(5);
    return {};
}

error::Status configure_ice(GstElement* webrtc, const Configuration& configuration) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return error::fail(std::string(stack_missing_text) + "no ICE agent");
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
        g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
        // UPnP adds about 200 ms and multicast traffic to every gathering.
        g_object_set(agent, "upnp", FALSE, "stun-initial-timeout", stun_initial_timeout_ms,
                     "stun-max-retransmissions", stun_max_retransmissions, nullptr);
        g_object_unref(agent);
    }
    // libnice never gathers loopback on its own; once an address is added it gathers only those.
    for (const auto& address : configuration.ice_addresses) {
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
        if (!added) {
            g_object_unref(ice);
            return error::fail("ICE address refused: " + address);
        }
    }
    g_object_unref(ice);
    return {};
}

}  // namespace

// --- descriptions ---

std::string to_json(const Description& description) {
    return nlohmann::json{{"sdp", description.sdp}, {"type", description.type}}.dump();
}

error::Result<Description> description_from_json(std::string_view text) {
    auto document = strict_json::parse(text);
    if (!document) return std::unexpected(document.error());
    try {
        const auto& value = document->root;
        return Description{value.at("type").get<std::string>(), value.at("sdp").get<std::string>()};
    } catch (const nlohmann::json::exception& e) {
        return error::fail(error::Error::json(e.what()));
    }
}

// --- tracks ---

std::future<error::Status> LocalTrack::write(std::span<const std::uint8_t> packet) {
    Sink sink;
    {
        std::lock_guard lock(mutex_);
        sink = sink_;
    }
    if (sink) return sink(std::vector<std::uint8_t>(packet.begin(), packet.end()));
    std::promise<error::Status> nobody;
    nobody.set_value({});
    return nobody.get_future();
}

void LocalTrack::abandon() {
    Abandon abandon;
    {
        std::lock_guard lock(mutex_);
        abandon = abandon_;
    }
    if (abandon) abandon();
}

void LocalTrack::bind(Sink sink, Abandon abandon) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
    abandon_ = std::move(abandon);
}

void LocalTrack::unbind() {
    bind(nullptr);
}

TrackEvent RemoteTrack::next(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    bool ready = wake_.wait_until(lock, stop, deadline, [&] { return !events_.empty() || ended_; });
    if (stop.stop_requested()) return {TrackEvent::Kind::stopped, {}};
    if (!ready) return {TrackEvent::Kind::timed_out, {}};
    if (events_.empty()) return {TrackEvent::Kind::ended, {}};
    TrackEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
}

void RemoteTrack::deliver(TrackEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        if (events_.size() >= capacity_packets) events_.pop_front();
        events_.push_back(std::move(event));
    }
    wake_.notify_all();
}

void RemoteTrack::end() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    wake_.notify_all();
}

DataChannel::~DataChannel() {
    if (channel_) g_object_unref(static_cast<GObject*>(channel_));
}

// --- the peer ---

void warm_up() {
    init_once();
    // The certificate belongs to the process: the first DTLS element makes it, every
    // later one (each call's webrtcbin) takes it as it is.
    for (const char* name : {"dtlsdec", "webrtcbin"})
        if (GstElement* element = gst_element_factory_make(name, nullptr)) gst_object_unref(element);
}

error::Result<std::unique_ptr<Peer>> Peer::create(const Configuration& configuration,
                                                  std::shared_ptr<Handler> handler) {
    init_once();
    auto shared = std::make_shared<Shared>();
    shared->handler = handler ? std::move(handler) : std::make_shared<Handler>();
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc) return error::fail(std::string(stack_missing_text) + "webrtcbin missing");
    // Owned by the Peer from here on, so every failure below unwinds through ~Peer.
    std::unique_ptr<Peer> peer(new Peer(shared, gst_pipeline_new(nullptr)));
    gst_bin_add(GST_BIN(peer->pipeline_), webrtc);
    shared->webrtc = webrtc;

    GstBus* bus = gst_element_get_bus(peer->pipeline_);
    gst_bus_set_sync_handler(bus, drop_bus_message, nullptr, nullptr);
    gst_object_unref(bus);

    webrtc_receive_path::shorten(webrtc);
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
                 configuration.jitter_latency_ms, nullptr);
    if (auto uri = stun_uri(configuration.ice_server_urls); !uri.empty())
        g_object_set(webrtc, "stun-server", uri.c_str(), nullptr);
    if (auto configured = configure_ice(webrtc, configuration); !configured)
        return error::fail(configured.error());

    connect(webrtc, "on-negotiation-needed", on_negotiation_needed, shared);
    connect(webrtc, "on-ice-candidate", on_ice_candidate, shared);
    connect(webrtc, "notify::signaling-state", on_signaling_state, shared);
    connect(webrtc, "notify::ice-connection-state", on_ice_connection_state, shared);
    connect(webrtc, "notify::ice-gathering-state", on_gathering_state, shared);
    connect(webrtc, "notify::connection-state", on_connection_state, shared);
    connect(webrtc, "on-data-channel", on_data_channel, shared);
    connect(webrtc, "pad-added", on_pad_added, shared);
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin")) {
        connect(rtpbin, "on-ssrc-active", on_ssrc_active, shared);
        gst_object_unref(rtpbin);
    }

    if (gst_element_set_state(peer->pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return error::fail(std::string(stack_missing_text) + "the pipeline did not start");
    return peer;
}

Peer::~Peer() {
    close(release_close_limit);
    // A pipeline still stopping holds a reference of its own, so webrtcbin is finalised (which
    // drops the signal handlers and their references to the shared state) once it has stopped.
    gst_object_unref(pipeline_);
}

error::Status Peer::add_track(std::shared_ptr<LocalTrack> track) {
    {
        // Nothing links to a pipeline that is stopping, or close could not detach it.
        std::lock_guard lock(shared_->mutex);
        if (shared_->closed) return error::fail(std::string(track_refused_text));
    }
    const auto& config = track->config();
    GstCaps* caps = gst_caps_from_string(caps_text(config).c_str());
    GstPad* source = new_pad("local_track", GST_PAD_SRC);
    gst_pad_set_element_private(source, caps);
    g_object_set_data_full(G_OBJECT(source), "ferrolin-caps", caps,
                           [](gpointer data) { gst_caps_unref(static_cast<GstCaps*>(data)); });
    gst_pad_set_query_function(source, answer_source_query);
    gst_pad_set_active(source, TRUE);
    // Owns the pad from here on.
    auto writer = std::make_shared<Writer>(source);

    GstPad* sink = gst_element_request_pad_simple(shared_->webrtc, "sink_%u");
    if (sink && g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid"))
        g_object_set(sink, "msid", config.stream_id.c_str(), nullptr);
    bool linked = sink && gst_pad_link(source, sink) == GST_PAD_LINK_OK;
    if (sink) {
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_object_get(sink, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            // webrtcbin adds transport-wide congestion feedback unless told not to; we send
            // fixed-rate Opus and offer no feedback at all.
            GstCaps* preferences =
                gst_caps_from_string((caps_text(config) + ",rtcp-fb-transport-cc=(boolean)false").c_str());
            g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV,
                         "codec-preferences", preferences, nullptr);
            gst_caps_unref(preferences);
            gst_object_unref(transceiver);
        }
        gst_object_unref(sink);
    }
    if (!linked) return error::fail(std::string(track_refused_text));
    start_stream(source, config, caps);

    track->bind([writer](std::vector<std::uint8_t> packet) { return writer->write(std::move(packet)); },
                [writer] { writer->abandon(); });
    {
        std::lock_guard lock(shared_->mutex);
        shared_->local_track = std::move(track);
        shared_->writer = writer;
    }
    // A track added to a connection that is already up has missed the news.
    if (connection_state() == ConnectionState::connected) {
        if (GstClock* clock = gst_element_get_clock(shared_->webrtc))
            writer->open(clock, gst_element_get_base_time(shared_->webrtc));
    }
    return {};
}

error::Result<Description> Peer::create_offer(std::stop_token stop) {
    {
        // An offer made before webrtcbin announced negotiation now and then has no m-line.
        std::unique_lock lock(shared_->mutex);
        if (!shared_->wake.wait_for(lock, stop, negotiation_wait_limit,
                                    [&] { return shared_->negotiation_needed; }) ||
            stop.stop_requested())
            return error::fail(
                std::string(stop.stop_requested() ? request_stopped_text : request_timed_out_text) +
                "negotiation");
    }
    auto promise = request(shared_->webrtc, "create-offer", "offer", nullptr, stop);
    if (!promise) return error::fail(promise.error());
    GstWebRTCSessionDescription* offer = nullptr;
    if (const GstStructure* reply = gst_promise_get_reply(*promise))
        gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(*promise);
    if (!offer) return error::fail("WebRTC offer missing");
    if (auto track = local_track_of(*shared_)) name_track(offer->sdp, track->config());
    Description out{"offer", sdp_text(offer)};
    gst_webrtc_session_description_free(offer);
    return out;
}

error::Result<Description> Peer::create_answer(std::stop_token stop) {
    auto promise = request(shared_->webrtc, "create-answer", "answer", nullptr, stop);
    if (!promise) return error::fail(promise.error());
    GstWebRTCSessionDescription* answer = nullptr;
    if (const GstStructure* reply = gst_promise_get_reply(*promise))
        gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(*promise);
    if (!answer) return error::fail("WebRTC answer missing");
    if (auto track = local_track_of(*shared_)) name_track(answer->sdp, track->config());
    Description out{"answer", sdp_text(answer)};
    gst_webrtc_session_description_free(answer);
    return out;
}

namespace {

error::Status set_description(GstElement* webrtc, const char* signal, const char* name,
                              const Description& description, std::stop_token stop) {
    auto gst_description = to_gst(description);
    if (!gst_description) return error::fail(gst_description.error());
    auto promise = request(webrtc, signal, name, *gst_description, stop);
    gst_webrtc_session_description_free(*gst_description);
    if (!promise) return error::fail(promise.error());
    gst_promise_unref(*promise);
    return {};
}

}  // namespace

error::Status Peer::set_local_description(const Description& description, std::stop_token stop) {
    return set_description(shared_->webrtc, "set-local-description", "local description", description, stop);
}

error::Status Peer::set_remote_description(const Description& description, std::stop_token stop) {
    return set_description(shared_->webrtc, "set-remote-description", "remote description", description,
                           stop);
}

std::optional<Description> Peer::local_description() {
    GstWebRTCSessionDescription* description = nullptr;
    g_object_get(shared_->webrtc, "local-description", &description, nullptr);
    if (!description) return std::nullopt;
    Description out{description->type == GST_WEBRTC_SDP_TYPE_ANSWER ? "answer" : "offer",
                    sdp_text(description)};
    gst_webrtc_session_description_free(description);
    return out;
}

ConnectionState Peer::connection_state() {
    return connection_state_of(enum_property(shared_->webrtc, "connection-state"));
}

// The state change to NULL runs on a thread nobody joins: a stalled streaming thread can hold
// it for ever, and neither the call's tear-down nor the Peer's release may wait past `limit`.
// That thread holds the pipeline and our state until it has stopped the one and detached the
// other, and lets go of our state before it reports back: when the close finishes in time,
// everything of ours is released by the Peer's owner, and the thread ends holding nothing.
void Peer::close(std::chrono::milliseconds limit) {
    std::shared_ptr<RemoteTrack> remote;
    std::shared_ptr<LocalTrack> local;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->closed) return;
        shared_->closed = true;
        remote = shared_->linked_track;
        local = shared_->local_track;
    }
    if (local) local->unbind();
    gst_object_ref(pipeline_);
    (void)task::run_within(limit, [pipeline = pipeline_, shared = shared_]() mutable {
        task::name_this_thread("peer close");
        gst_element_set_state(pipeline, GST_STATE_NULL);
        detach_pads(*shared);
        shared.reset();
        gst_object_unref(pipeline);
    });
    if (remote) remote->end();
}

}  // namespace webrtc_peer
