#include "platform/webrtc_receive_path.h"

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace webrtc_receive_path {

namespace {

// What webrtcbin 1.22 calls the bin of one transport's receive side.
constexpr std::string_view receive_bin_type = "TransportReceiveBin";

// One queue's bypass. The queue's sink pad probe and the count on the peer's sink pad each
// hold a reference, so it lives as long as either pad.
struct Bypass {
    Bypass(GstPad* queue_output, GstPad* next_input)
        : output(GST_PAD(gst_object_ref(queue_output))), next(next_input) {}
    ~Bypass() { gst_object_unref(output); }
    Bypass(const Bypass&) = delete;
    Bypass& operator=(const Bypass&) = delete;

    GstPad* output;
    // Compared, never used: the pad whose arrivals are counted below.
    const GstPad* next;

    // Only the thread pushing into the queue touches these, under the queue sink's stream lock.
    std::uint64_t queued = 0;
    bool event_queued = false;
    // A flush drops what the queue held without its ever arriving: the counts would never
    // meet again, so the queue carries everything from then on.
    bool retired = false;

    // Queued items that reached the next pad, counted there under its stream lock: once it
    // equals `queued`, the queue's thread holds nothing a bypassed buffer could overtake.
    std::atomic<std::uint64_t> arrived{0};
};

using BypassPtr = std::shared_ptr<Bypass>;

// Set while a buffer is handed on, so that its arrival is not counted as one from the queue.
thread_local const Bypass* handing_on = nullptr;

BypassPtr* hold(const BypassPtr& bypass) {
    return new BypassPtr(bypass);
}
void release(gpointer data) {
    delete static_cast<BypassPtr*>(data);
}
Bypass& from(gpointer data) {
    return **static_cast<BypassPtr*>(data);
}

// RTP and RTCP start with 128 to 191 (RFC 7983); DTLS records start with 20 to 63.
constexpr std::uint8_t first_rtp_byte = 128;
constexpr std::uint8_t last_rtp_byte = 191;

// Only SRTP may pass the queue. DTLS records stay on its thread: the handshake's work, and
// data channel records, which webrtcbin holds back behind the decoder until the data channel
// transport is ready, a wait that must never fall on the network thread.
bool is_rtp(GstBuffer* buffer) {
    std::uint8_t first = 0;
    return gst_buffer_extract(buffer, 0, &first, 1) == 1 && first >= first_rtp_byte && first <= last_rtp_byte;
}

bool is_data(const GstPadProbeInfo* info) {
    return (GST_PAD_PROBE_INFO_TYPE(info) & (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST)) !=
           0;
}

// The queue's input may pass it now: nothing of ours is still inside (so nothing can be
// overtaken), webrtcbin does not hold its output back (it does until ICE is connected and the
// decoder is ready, and again whenever ICE drops), and the queue's output still leads to the
// pad we count on, which has had the stream's events. Racing with a block being added just
// after the look is the same as the queue's thread having pushed the buffer just before it.
GstPad* open_next(Bypass& bypass) {
    if (bypass.retired || bypass.event_queued || bypass.queued == 0) return nullptr;
    if (bypass.arrived.load(std::memory_order_acquire) != bypass.queued) return nullptr;
    if (gst_pad_is_blocked(bypass.output)) return nullptr;
    GstPad* next = gst_pad_get_peer(bypass.output);
    if (next && next == bypass.next && gst_pad_has_current_caps(next)) return next;
    if (next) gst_object_unref(next);
    return nullptr;
}

GstPadProbeReturn on_queue_input(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& bypass = from(data);
    if (!is_data(info)) {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        const auto type = GST_EVENT_TYPE(event);
        if (type == GST_EVENT_FLUSH_START || type == GST_EVENT_FLUSH_STOP)
            bypass.retired = true;
        else if (GST_EVENT_IS_SERIALIZED(event))
            bypass.event_queued = true;
        return GST_PAD_PROBE_OK;
    }
    GstPad* next = nullptr;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER && is_rtp(GST_PAD_PROBE_INFO_BUFFER(info)))
        next = open_next(bypass);
    if (!next) {
        ++bypass.queued;
        bypass.event_queued = false;
        return GST_PAD_PROBE_OK;
    }
    handing_on = &bypass;
    const GstFlowReturn flow = gst_pad_chain(next, GST_PAD_PROBE_INFO_BUFFER(info));
    handing_on = nullptr;
    gst_object_unref(next);
    // The source hears what the decoder answered (flushing, end of stream, an error) and
    // stops or pauses on it as it would on the queue's answer.
    GST_PAD_PROBE_INFO_DATA(info) = nullptr;
    GST_PAD_PROBE_INFO_FLOW_RETURN(info) = flow;
    return GST_PAD_PROBE_HANDLED;
}

GstPadProbeReturn on_next_input(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto& bypass = from(data);
    if (handing_on != &bypass) bypass.arrived.fetch_add(1, std::memory_order_release);
    return GST_PAD_PROBE_OK;
}

bool made_by(GstElement* element, std::string_view factory_name) {
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory && factory_name == gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
}

// The receive bin is complete when webrtcbin adds it: find its queue.
void on_element_added(GstBin*, GstElement* element, gpointer) {
    if (receive_bin_type != G_OBJECT_TYPE_NAME(element) || !GST_IS_BIN(element)) return;
    GstIterator* children = gst_bin_iterate_elements(GST_BIN(element));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
        auto* child = GST_ELEMENT(g_value_get_object(&item));
        if (made_by(child, "queue")) bypass_when_idle(child);
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(children);
}

}  // namespace

bool bypass_when_idle(GstElement* queue) {
    GstPad* input = gst_element_get_static_pad(queue, "sink");
    GstPad* output = gst_element_get_static_pad(queue, "src");
    GstPad* next = output ? gst_pad_get_peer(output) : nullptr;
    const bool linked = input && next && gst_pad_is_linked(input);
    if (linked) {
        auto bypass = std::make_shared<Bypass>(output, next);
        gst_pad_add_probe(next, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          on_next_input, hold(bypass), release);
        gst_pad_add_probe(
            input,
            GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                            GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
            on_queue_input, hold(bypass), release);
    }
    for (GstPad* pad : {input, output, next})
        if (pad) gst_object_unref(pad);
    return linked;
}

void shorten(GstElement* webrtcbin) {
    g_signal_connect(webrtcbin, "element-added", G_CALLBACK(on_element_added), nullptr);
}

}  // namespace webrtc_receive_path
