/*
 * Opens a camera through GStreamer and delivers its newest frame as tightly packed bytes, with
 * helpers that convert YUYV and NV12 to RGB. open_first picks a device and its best mode,
 * open_pipeline takes a textual description, and both pass a source element to stream, which joins
 * it to an appsink and starts it. next then pulls samples from that sink, and frame_of copies each
 * one into a Frame of its own. The running pipeline is owned by Camera::Pipeline, whose destructor
 * shuts it down. The same format table serves to read caps and to write them.
 */
#include "platform/camera.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <array>

namespace camera {

namespace {

struct FormatName {
    Format format;
    const char* media;
    const char* raw;  // video/x-raw format, or nullptr
};
// Read in both directions: format_of maps caps to a Format, and caps_text maps a Format back to
// caps. A format added to one use needs its row here for the other.
constexpr std::array<FormatName, 6> format_names = {{
    {Format::mjpeg, "image/jpeg", nullptr},
    {Format::yuyv, "video/x-raw", "YUY2"},
    {Format::nv12, "video/x-raw", "NV12"},
    {Format::gray, "video/x-raw", "GRAY8"},
    {Format::rgb, "video/x-raw", "RGB"},
    {Format::bgr, "video/x-raw", "BGR"},
}};

// JPEG matches on the media type alone, raw video also needs its pixel format. A structure that
// lists several formats has no single "format" string, so it matches no raw row.
std::optional<Format> format_of(const GstStructure* structure) {
    std::string_view media = gst_structure_get_name(structure);
    const char* raw = gst_structure_get_string(structure, "format");
    for (const auto& name : format_names) {
        if (media != name.media) continue;
        if (name.raw == nullptr || (raw != nullptr && std::string_view(raw) == name.raw)) return name.format;
    }
    return std::nullopt;
}

double fraction(const GValue* value) {
    // A zero denominator counts as rate 0 instead of dividing by it. 30000/1001 gives about 29.97.
    int denominator = gst_value_get_fraction_denominator(value);
    return denominator == 0 ? 0 : double(gst_value_get_fraction_numerator(value)) / denominator;
}

// The best rate a "framerate" field allows: a fraction, a list of them or a range.
double highest_rate(const GstStructure* structure) {
    const GValue* rate = gst_structure_get_value(structure, "framerate");
    if (rate == nullptr) return 0;
    if (GST_VALUE_HOLDS_FRACTION(rate)) return fraction(rate);
    if (GST_VALUE_HOLDS_FRACTION_RANGE(rate)) return fraction(gst_value_get_fraction_range_max(rate));
    // A list of 15/1 and 30/1 gives 30. A field of any other kind stays at 0, so its mode remains
    // usable but ranks behind those with a known rate.
    double best = 0;
    if (GST_VALUE_HOLDS_LIST(rate))
        for (guint i = 0; i < gst_value_list_get_size(rate); ++i) {
            const GValue* entry = gst_value_list_get_value(rate, i);
            if (GST_VALUE_HOLDS_FRACTION(entry)) best = std::max(best, fraction(entry));
        }
    return best;
}

// Gives, for example, "video/x-raw,format=NV12,width=1280,height=720". The frame rate is not part
// of the filter. The format must have a row in format_names, because the search result is used
// without a test; modes_of ensures this by taking its formats from format_of.
std::string caps_text(const Mode& mode) {
    const auto& name = *std::find_if(format_names.begin(), format_names.end(),
                                     [&](const FormatName& n) { return n.format == mode.format; });
    std::string text = name.media;
    if (name.raw != nullptr) text += std::string(",format=") + name.raw;
    return text + ",width=" + std::to_string(mode.width) + ",height=" + std::to_string(mode.height);
}

// Takes ownership of `failure` and frees it after copying the message. A null one, as at the end
// of the stream, gives the fallback text.
error::Error gst_error(GError* failure, std::string_view fallback) {
    std::string text = failure != nullptr ? failure->message : std::string(fallback);
    if (failure != nullptr) g_error_free(failure);
    return error::Error::other(text);
}

// Raw rows copied without their padding; planes one after the other.
std::optional<std::string> packed(GstCaps* caps, const GstMapInfo& map, Format format) {
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) return std::nullopt;
    int width = GST_VIDEO_INFO_WIDTH(&info);
    int height = GST_VIDEO_INFO_HEIGHT(&info);
    std::string out;
    for (guint plane = 0; plane < GST_VIDEO_INFO_N_PLANES(&info); ++plane) {
        std::size_t row_bytes = format == Format::yuyv                           ? std::size_t(width) * 2
                                : format == Format::rgb || format == Format::bgr ? std::size_t(width) * 3
                                : format == Format::nv12 && plane == 1 ? std::size_t((width + 1) / 2) * 2
                                                                       : std::size_t(width);
        // The second NV12 plane holds one U and V pair for each 2 by 2 block, rounded up: a 5 by 5
        // picture has 3 chroma rows of 6 bytes.
        int rows = format == Format::nv12 && plane == 1 ? (height + 1) / 2 : height;
        std::size_t stride = static_cast<std::size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, plane));
        std::size_t offset = GST_VIDEO_INFO_PLANE_OFFSET(&info, plane);
        // The last row needs its pixels but not its padding. A 640 by 480 gray picture with a
        // stride of 704 needs 479 * 704 + 640 = 337856 bytes, and a shorter buffer is refused
        // before anything is read from this plane.
        if (offset + stride * (rows - 1) + row_bytes > map.size) return std::nullopt;
        for (int row = 0; row < rows; ++row)
            out.append(reinterpret_cast<const char*>(map.data) + offset + stride * row, row_bytes);
    }
    return out;
}

// Caps and buffer are borrowed from the sample, which stays the caller's to release. The bytes are
// copied, so the Frame outlives it.
error::Result<Frame> frame_of(GstSample* sample) {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (caps == nullptr || buffer == nullptr || gst_caps_get_size(caps) == 0)
        return error::fail(std::string(frame_invalid));
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    auto format = format_of(structure);
    Frame frame;
    if (!format || !gst_structure_get_int(structure, "width", &frame.width) ||
        !gst_structure_get_int(structure, "height", &frame.height))
        return error::fail(std::string(no_mode));
    frame.format = *format;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return error::fail(std::string(frame_invalid));
    std::optional<std::string> bytes;
    if (frame.format == Format::mjpeg)
        bytes = std::string(reinterpret_cast<const char*>(map.data), map.size);
    else
        bytes = packed(caps, map, frame.format);
    // Unmapped before the outcome is tested, so the failure path releases the mapping too.
    gst_buffer_unmap(buffer, &map);
    if (!bytes) return error::fail(std::string(frame_invalid));
    frame.bytes = std::move(*bytes);
    return frame;
}

std::uint8_t clamp(int value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// Integer arithmetic scaled by 256; adding 128 before the shift rounds to nearest. With u and v at
// 128, y = 16 gives 0 and y = 235 gives (298 * 219 + 128) >> 8 = 255. For y = 255 the result is
// 278, which is why clamp is needed.
void append_rgb(std::string& out, int y, int u, int v) {
    int c = 298 * (y - 16);
    int d = u - 128;
    int e = v - 128;
    out += static_cast<char>(clamp((c + 409 * e + 128) >> 8));
    out += static_cast<char>(clamp((c - 100 * d - 208 * e + 128) >> 8));
    out += static_cast<char>(clamp((c + 516 * d + 128) >> 8));
}

}  // namespace

// Holds one reference to each element. Either may be null, so a stream that fails halfway is
// cleaned up by the same destructor. The pipeline must reach the NULL state before its last
// reference goes, as GStreamer requires.
struct Camera::Pipeline {
    GstElement* pipeline = nullptr;
    GstElement* sink = nullptr;
    ~Pipeline() {
        if (sink != nullptr) gst_object_unref(sink);
        if (pipeline != nullptr) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
    }
};

// The highest rate wins, then the format declared earlier in the enum; on a full tie the mode
// offered first stays. Picture size plays no part, so 640 by 480 at 60 beats 1920 by 1080 at 30.
// An empty list gives no mode.
std::optional<Mode> best_mode(std::span<const Mode> offered) {
    std::optional<Mode> best;
    for (const auto& mode : offered) {
        if (!best || mode.frames_per_second > best->frames_per_second ||
            (mode.frames_per_second == best->frames_per_second && mode.format < best->format))
            best = mode;
    }
    return best;
}

namespace {

// `source` ! appsink, started; takes ownership of `source` (a floating reference).
error::Result<std::unique_ptr<Camera::Pipeline>> stream(GstElement* source, GstCaps* caps) {
    // `caps` may be null for no filter; otherwise its reference is taken over and released on each
    // path.
    auto built = std::make_unique<Camera::Pipeline>();
    built->pipeline = gst_pipeline_new("camera");
    GstElement* sink = gst_element_factory_make("appsink", "frames");
    if (built->pipeline == nullptr || sink == nullptr) {
        // Nothing has joined a bin yet, so these elements are released by hand. After
        // gst_bin_add_many the pipeline owns them, and later failures just let `built` go.
        if (sink != nullptr) gst_object_unref(sink);
        gst_object_unref(source);
        if (caps != nullptr) gst_caps_unref(caps);
        return error::fail(std::string(stream_failed));
    }
    // An extra reference for Pipeline, since the bin takes over the initial floating one.
    built->sink = GST_ELEMENT(gst_object_ref(sink));
    // Only the newest frame matters: an old one is dropped rather than queued.
    g_object_set(sink, "sync", FALSE, "max-buffers", 1, "drop", TRUE, nullptr);
    gst_bin_add_many(GST_BIN(built->pipeline), source, sink, nullptr);
    bool linked =
        caps != nullptr ? gst_element_link_filtered(source, sink, caps) : gst_element_link(source, sink);
    if (caps != nullptr) gst_caps_unref(caps);
    if (!linked) return error::fail(std::string(stream_failed));
    // Catches only a failure reported at once. A source that fails later while starting posts an
    // error on the bus, where next finds it.
    if (gst_element_set_state(built->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return error::fail(std::string(stream_failed));
    return built;
}

// One mode for each structure with a known format and a fixed size. A width or height given as a
// range or list is not a plain integer, so that structure is skipped.
std::vector<Mode> modes_of(GstCaps* caps) {
    std::vector<Mode> modes;
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure* structure = gst_caps_get_structure(caps, i);
        auto format = format_of(structure);
        Mode mode;
        if (!format || !gst_structure_get_int(structure, "width", &mode.width) ||
            !gst_structure_get_int(structure, "height", &mode.height))
            continue;
        mode.format = *format;
        mode.frames_per_second = highest_rate(structure);
        modes.push_back(mode);
    }
    return modes;
}

}  // namespace

Camera::Camera(std::unique_ptr<Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}

Camera::~Camera() {
    stop();
}

// Destroys the pipeline. A second call does nothing, and next fails with stream_failed from then
// on.
void Camera::stop() {
    pipeline_.reset();
}

error::Result<std::unique_ptr<Camera>> Camera::open_first() {
    gst_init(nullptr, nullptr);
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    GList* devices = gst_device_monitor_start(monitor) ? gst_device_monitor_get_devices(monitor) : nullptr;
    gst_device_monitor_stop(monitor);
    gst_object_unref(monitor);
    if (devices == nullptr) return error::fail(std::string(no_camera));
    // Only the first device is considered; if it has no usable mode the call fails without trying
    // another.
    GstDevice* device = GST_DEVICE(devices->data);
    GstCaps* offered = gst_device_get_caps(device);
    std::vector<Mode> modes = offered != nullptr ? modes_of(offered) : std::vector<Mode>{};
    if (offered != nullptr) gst_caps_unref(offered);
    auto mode = best_mode(modes);
    // Created while the device list still holds its reference; the list is released right after,
    // before either failure can return.
    GstElement* source = mode ? gst_device_create_element(device, nullptr) : nullptr;
    g_list_free_full(devices, gst_object_unref);
    if (!mode) return error::fail(std::string(no_mode));
    if (source == nullptr) return error::fail(std::string(no_camera));
    auto started = stream(source, gst_caps_from_string(caps_text(*mode).c_str()));
    if (!started) return std::unexpected(started.error());
    return std::unique_ptr<Camera>(new Camera(std::move(*started)));
}

error::Result<std::unique_ptr<Camera>> Camera::open_pipeline(std::string_view description) {
    gst_init(nullptr, nullptr);
    GError* failure = nullptr;
    // TRUE exposes the unlinked pads on the resulting bin, so stream can link it like a single
    // source element.
    GstElement* source = gst_parse_bin_from_description(std::string(description).c_str(), TRUE, &failure);
    if (source == nullptr) return error::fail(gst_error(failure, stream_failed));
    // Parsing can return an element and still report a recoverable error. Such an error is
    // dropped, but it has to be freed.
    if (failure != nullptr) g_error_free(failure);
    auto started = stream(source, nullptr);
    if (!started) return std::unexpected(started.error());
    return std::unique_ptr<Camera>(new Camera(std::move(*started)));
}

// Waits for a frame until `deadline`. A deadline already past gives frame_timeout without a pull,
// even if a frame is waiting. A sample that cannot be turned into a Frame ends the call with its
// error and is not skipped.
error::Result<Frame> Camera::next(std::chrono::steady_clock::time_point deadline) {
    if (!pipeline_) return error::fail(std::string(stream_failed));
    for (;;) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return error::fail(std::string(frame_timeout));
        // Short pulls, so an error on the bus is seen while waiting.
        auto slice = std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100));
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(pipeline_->sink), slice.count());
        if (sample != nullptr) {
            auto frame = frame_of(sample);
            gst_sample_unref(sample);
            return frame;
        }
        GstBus* bus = gst_element_get_bus(pipeline_->pipeline);
        // Reached only when the pull gave no sample, so a frame that is ready wins over a pending
        // error. The pop does not wait; with no message the loop goes on to the next slice.
        GstMessage* message = gst_bus_pop_filtered(bus, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
        gst_object_unref(bus);
        if (message != nullptr) {
            GError* failure = nullptr;
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
                gst_message_parse_error(message, &failure, nullptr);
            gst_message_unref(message);
            return error::fail(gst_error(failure, stream_failed));
        }
    }
}

std::string yuyv_to_rgb(std::span<const std::uint8_t> bytes, int width, int height) {
    std::string out;
    out.reserve(std::size_t(width) * height * 3);
    std::size_t row_bytes = std::size_t((width + 1) / 2) * 4;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Two neighbouring pixels share four bytes: Y0, U, Y1, V. Pixel x = 3 uses the group
            // at offset 4 of its row and its luma at index 2, with the same U and V as x = 2.
            const std::uint8_t* pair = bytes.data() + y * row_bytes + (x / 2) * 4;
            append_rgb(out, pair[(x % 2) * 2], pair[1], pair[3]);
        }
    return out;
}

std::string nv12_to_rgb(std::span<const std::uint8_t> bytes, int width, int height) {
    std::string out;
    out.reserve(std::size_t(width) * height * 3);
    // The luma plane comes first without padding, so at 640 by 480 the chroma starts at byte
    // 307200. This is the layout packed produces, and `bytes` must hold both planes in full.
    const std::uint8_t* chroma = bytes.data() + std::size_t(width) * height;
    std::size_t chroma_row = std::size_t((width + 1) / 2) * 2;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Halving both coordinates gives a 2 by 2 block one chroma pair: the pixel at x = 5, y
            // = 3 reads chroma row 1 at offset 4.
            const std::uint8_t* uv = chroma + (y / 2) * chroma_row + (x / 2) * 2;
            append_rgb(out, bytes[std::size_t(y) * width + x], uv[0], uv[1]);
        }
    return out;
}

}  // namespace camera
