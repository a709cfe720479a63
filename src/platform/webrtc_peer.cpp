#include "platform/webrtc_peer.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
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

// An unreachable STUN server would otherwise hold gathering for about 2 s; three
// retransmissions from 150 ms wait about 1 s, ample for a server that answers at all.
constexpr unsigned stun_initial_timeout_ms = 150;
constexpr unsigned stun_max_retransmissions = 3;
// Our own packets waiting in appsrc: beyond half a second of audio the oldest go.
constexpr unsigned local_queue_packets = 25;

void init_once() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Everything shared between the Peer, webrtcbin's signal handlers and the appsink
// callbacks. Each handler holds its own reference, so the state outlives any emission
// still running on webrtcbin's threads while the Peer goes away.
}  // namespace

struct Peer::Shared {
    // Borrowed: the Peer owns the pipeline, and no signal fires once it has gone.
    GstElement* webrtc = nullptr;
    GstElement* appsink = nullptr;
    std::shared_ptr<Handler> handler;

    std::mutex mutex;
    std::condition_variable_any wake;
    bool negotiation_needed = false;
    bool closed = false;
    std::shared_ptr<RemoteTrack> linked_track;  // the one remote track, fed by the appsink
    std::shared_ptr<LocalTrack> local_track;
};

namespace {

using SharedPtr = std::shared_ptr<Peer::Shared>;

SharedPtr* hold(const SharedPtr& shared) {
    return new SharedPtr(shared);
}
void release(gpointer data, GClosure*) {
    delete static_cast<SharedPtr*>(data);
}
void release_plain(gpointer data) {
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
    from(data).handler->on_connection_state_change(
        connection_state_of(enum_property(webrtc, "connection-state")));
}

void on_data_channel(GstElement*, GObject* channel, gpointer data) {
    from(data).handler->on_data_channel(std::make_shared<DataChannel>(g_object_ref(channel)));
}

GstPadProbeReturn drop_everything(GstPad*, GstPadProbeInfo*, gpointer) {
    return GST_PAD_PROBE_DROP;
}

// On a streaming thread: linking is allowed here, adding elements or changing states is not,
// so the appsink was made with the pipeline. Only the first remote stream becomes a track;
// every later one (a new SSRC or payload type of the peer) is dropped at its pad and nothing
// of ours is kept for it, so a peer that keeps changing its SSRC costs us nothing.
void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto& shared = from(data);
    std::shared_ptr<RemoteTrack> track;
    {
        std::lock_guard lock(shared.mutex);
        if (!shared.linked_track && !shared.closed) {
            track = std::make_shared<RemoteTrack>();
            shared.linked_track = track;
        }
    }
    bool linked = false;
    if (track) {
        GstPad* sink = gst_element_get_static_pad(shared.appsink, "sink");
        linked = gst_pad_link(pad, sink) == GST_PAD_LINK_OK;
        gst_object_unref(sink);
    }
    if (!linked) {
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          drop_everything, nullptr, nullptr);
        return;
    }
    shared.handler->on_track(track);
}

std::shared_ptr<LocalTrack> local_track_of(Peer::Shared& shared) {
    std::lock_guard lock(shared.mutex);
    return shared.local_track;
}

std::shared_ptr<RemoteTrack> linked_track(Peer::Shared& shared) {
    std::lock_guard lock(shared.mutex);
    return shared.linked_track;
}

GstFlowReturn on_new_sample(GstAppSink* sink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    auto track = linked_track(from(data));
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (track && buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        track->deliver({TrackEvent::Kind::rtp, std::vector<std::uint8_t>(map.data, map.data + map.size)});
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void on_eos(GstAppSink*, gpointer data) {
    if (auto track = linked_track(from(data))) track->end();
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

// --- the local queue ---

// Our packets on their way into appsrc. appsrc itself would take every packet and drop the
// oldest of a full queue without telling anyone, so the queue's room is checked here: a
// packet that finds no room waits (one at a time, as the sender writes) until appsrc asks
// for data, and the sender's deadline decides whether it is still wanted by then.
class Writer {
  public:
    explicit Writer(GstElement* appsrc) : appsrc_(GST_ELEMENT(gst_object_ref(appsrc))) {}
    ~Writer() {
        abandon();
        gst_object_unref(appsrc_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    std::future<error::Status> write(std::vector<std::uint8_t> packet) {
        std::promise<error::Status> outcome;
        auto future = outcome.get_future();
        std::lock_guard lock(mutex_);
        drop_waiting();
        if (room()) {
            outcome.set_value(push(std::move(packet)));
        } else {
            waiting_.emplace(Waiting{std::move(packet), std::move(outcome)});
        }
        return future;
    }

    // appsrc's streaming thread, when its queue has drained.
    void room_made() {
        std::lock_guard lock(mutex_);
        if (!waiting_ || !room()) return;
        waiting_->outcome.set_value(push(std::move(waiting_->packet)));
        waiting_.reset();
    }

    void abandon() {
        std::lock_guard lock(mutex_);
        drop_waiting();
    }

  private:
    struct Waiting {
        std::vector<std::uint8_t> packet;
        std::promise<error::Status> outcome;
    };

    bool room() const {
        return gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc_)) < local_queue_packets;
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
        GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
        if (flow == GST_FLOW_OK) return {};
        return error::fail(std::string(write_refused_text) + gst_flow_get_name(flow));
    }

    GstElement* appsrc_;
    std::mutex mutex_;
    std::optional<Waiting> waiting_;
};

// appsrc holds the writer weakly: the writer holds appsrc, and the track holds the writer
// until the peer closes.
void on_need_data(GstAppSrc*, guint, gpointer data) {
    if (auto writer = static_cast<std::weak_ptr<Writer>*>(data)->lock()) writer->room_made();
}
void release_writer(gpointer data) {
    delete static_cast<std::weak_ptr<Writer>*>(data);
}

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
    GstElement* appsink = gst_element_factory_make("appsink", nullptr);
    if (!webrtc || !appsink) {
        if (webrtc) gst_object_unref(webrtc);
        if (appsink) gst_object_unref(appsink);
        return error::fail(std::string(stack_missing_text) + (webrtc ? "appsink" : "webrtcbin") + " missing");
    }
    // Owned by the Peer from here on, so every failure below unwinds through ~Peer.
    std::unique_ptr<Peer> peer(new Peer(shared, gst_pipeline_new(nullptr)));
    gst_bin_add_many(GST_BIN(peer->pipeline_), webrtc, appsink, nullptr);
    shared->webrtc = webrtc;
    shared->appsink = appsink;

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

    // Remote packets are taken as they arrive: the jitter buffer already paced them.
    g_object_set(appsink, "sync", FALSE, "async", FALSE, "max-buffers", 64u, "drop", TRUE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.eos = on_eos;
    callbacks.new_sample = on_new_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, hold(shared), release_plain);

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
    GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
    if (!appsrc) return error::fail(std::string(stack_missing_text) + "appsrc missing");
    const auto& config = track->config();
    GstCaps* caps = gst_caps_from_string(caps_text(config).c_str());
    // The writer keeps the queue within max-buffers, so appsrc never has to drop or block.
    g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps", caps,
                 "max-buffers", guint64(local_queue_packets), "block", FALSE, "min-percent", 99u, nullptr);
    gst_caps_unref(caps);
    gst_bin_add(GST_BIN(pipeline_), appsrc);

    GstPad* sink = gst_element_request_pad_simple(shared_->webrtc, "sink_%u");
    if (sink && g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid"))
        g_object_set(sink, "msid", config.stream_id.c_str(), nullptr);
    GstPad* source = gst_element_get_static_pad(appsrc, "src");
    bool linked = sink && gst_pad_link(source, sink) == GST_PAD_LINK_OK;
    gst_object_unref(source);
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
    if (!linked) return error::fail("WebRTC track could not be added");
    gst_element_sync_state_with_parent(appsrc);

    auto writer = std::make_shared<Writer>(appsrc);
    GstAppSrcCallbacks callbacks{};
    callbacks.need_data = on_need_data;
    gst_app_src_set_callbacks(GST_APP_SRC(appsrc), &callbacks, new std::weak_ptr<Writer>(writer),
                              release_writer);
    track->bind([writer](std::vector<std::uint8_t> packet) { return writer->write(std::move(packet)); },
                [writer] { writer->abandon(); });
    std::lock_guard lock(shared_->mutex);
    shared_->local_track = std::move(track);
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
    (void)task::run_within(limit, [pipeline = pipeline_] {
        task::name_this_thread("peer close");
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    });
    if (remote) remote->end();
}

}  // namespace webrtc_peer
