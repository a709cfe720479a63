#include "platform/pulse_audio.h"

#include <cstring>
#include <optional>
#include <vector>

#include <pulse/pulseaudio.h>

namespace pulse_audio {

namespace {

using audio_device::Direction;
using audio_device::WaveFormat;
using Clock = std::chrono::steady_clock;

std::unexpected<error::Error> fail_code(int code) {
    return error::fail(error_text(code));
}

std::uint32_t speaker_bit(pa_channel_position_t position) {
    switch (position) {
        case PA_CHANNEL_POSITION_MONO:
        case PA_CHANNEL_POSITION_FRONT_CENTER:
            return 0x4;
        case PA_CHANNEL_POSITION_FRONT_LEFT:
            return 0x1;
        case PA_CHANNEL_POSITION_FRONT_RIGHT:
            return 0x2;
        case PA_CHANNEL_POSITION_LFE:
            return 0x8;
        case PA_CHANNEL_POSITION_REAR_LEFT:
            return 0x10;
        case PA_CHANNEL_POSITION_REAR_RIGHT:
            return 0x20;
        case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
            return 0x40;
        case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
            return 0x80;
        case PA_CHANNEL_POSITION_REAR_CENTER:
            return 0x100;
        case PA_CHANNEL_POSITION_SIDE_LEFT:
            return 0x200;
        case PA_CHANNEL_POSITION_SIDE_RIGHT:
            return 0x400;
        case PA_CHANNEL_POSITION_TOP_CENTER:
            return 0x800;
        case PA_CHANNEL_POSITION_TOP_FRONT_LEFT:
            return 0x1000;
        case PA_CHANNEL_POSITION_TOP_FRONT_CENTER:
            return 0x2000;
        case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT:
            return 0x4000;
        case PA_CHANNEL_POSITION_TOP_REAR_LEFT:
            return 0x8000;
        case PA_CHANNEL_POSITION_TOP_REAR_CENTER:
            return 0x10000;
        case PA_CHANNEL_POSITION_TOP_REAR_RIGHT:
            return 0x20000;
        default:
            return 0;
    }
}

// Everything one connection shares: its mainloop and its context. A backend is used by one
// thread, so its mainloop runs on that thread, inside the calls: a caller waiting for a reply
// runs the loop until the reply is in, and a stream's poll runs what has come meanwhile
// without blocking. No mainloop thread of its own has to wake for every packet the server
// sends and every write it is sent, and no lock is taken between the two.
struct Server {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::stop_token stop;
    pa_context_state_t context_state = PA_CONTEXT_UNCONNECTED;

    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() {
        if (!loop) return;
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_mainloop_free(loop);
    }

    // Runs the loop until `ready` holds, a reply time-out or a stop request. The stop request
    // may come from any thread; pa_mainloop_wakeup is the one call that may.
    template <typename Ready>
    error::Status wait(Ready ready) {
        const auto deadline = Clock::now() + reply_timeout_ms;
        std::stop_callback wake(stop, [this] { pa_mainloop_wakeup(loop); });
        while (!ready()) {
            if (stop.stop_requested()) return error::fail(std::string(wait_cancelled));
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (left.count() <= 0) return fail_code(PA_ERR_TIMEOUT);
            if (!run_once(static_cast<int>(left.count()))) return fail_code(context_error());
        }
        return {};
    }

    // Handles whatever the server has sent and sends whatever is queued, without waiting. The
    // polls of one pass of the audio thread come within a fraction of a millisecond of each
    // other: the first of them looks, the others find what it found. One round reads all
    // that has come (the server's messages arrive as a batch behind one signal); a second
    // round would only poll again and find nothing, which costs two system calls a pass.
    void pump() {
        const auto now = Clock::now();
        if (now - last_pump_ < pump_spacing) return;
        last_pump_ = now;
        iterate(0);
    }

    // pump, at once and until nothing more is ready: what was just queued goes out now.
    void flush() {
        for (int round = 0; round < max_flush_rounds; ++round)
            if (iterate(0) <= 0) return;
    }

    // Sends what a write has just queued and nothing more. The write left the connection's
    // send event pending, and a round with a pending event runs it without polling; a
    // further round would only poll again, which the next pump does anyway.
    void send() { (void)iterate(0); }

    // Advances whenever the loop has run a callback. What libpulse knows about a stream (its
    // state, the room the server asked for, the data that came) changes only then or in a
    // call of ours, so an answer seen in the same generation still holds, and asking again
    // would cost a system call (libpulse's fork check) for nothing.
    std::uint64_t generation() const { return generation_; }

    int context_error() const {
        int code = pa_context_errno(context);
        return code == 0 ? PA_ERR_UNKNOWN : code;
    }

  private:
    // Enough rounds for what the first round's callbacks queue in turn.
    static constexpr int max_flush_rounds = 4;
    static constexpr std::chrono::microseconds pump_spacing{500};
    Clock::time_point last_pump_{};
    std::uint64_t generation_ = 0;

    // One round of the loop, waiting at most `timeout_us` (-1 without limit); the number of
    // callbacks it ran, or a negative number when the loop failed.
    int iterate(int timeout_us) {
        if (pa_mainloop_prepare(loop, timeout_us) < 0) return -1;
        if (pa_mainloop_poll(loop) < 0) return -1;
        const int dispatched = pa_mainloop_dispatch(loop);
        if (dispatched > 0) ++generation_;
        return dispatched;
    }

    bool run_once(int timeout_us) { return iterate(timeout_us) >= 0; }
};

// Runs one server operation to its end: `begin` starts it, its callback marks `done` while
// the loop runs. A wait that ends early cancels the operation, after which its callback can
// no longer run.
template <typename Begin>
error::Status run_operation(Server& server, bool& done, Begin begin) {
    pa_operation* operation = begin();
    if (!operation) return fail_code(pa_context_errno(server.context));
    auto waited = server.wait([&] { return done; });
    if (!waited) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return waited;
}

struct DeviceRecord {
    std::string name;
    std::string description;
    pa_sample_spec sample_spec{};
    pa_channel_map map{};
    bool active = false;
    bool monitor = false;
};

struct Query {
    Server* server;
    std::vector<DeviceRecord> records;
    bool done = false;
    int error = 0;
};

void finish(Query& query, int eol, pa_context* context) {
    if (eol < 0) query.error = pa_context_errno(context);
    query.done = true;
}

template <typename PortInfo>
audio_device::Port port_state(const PortInfo* port) {
    if (!port) return audio_device::Port::none;
    switch (port->available) {
        case PA_PORT_AVAILABLE_NO:
            return audio_device::Port::unplugged;
        case PA_PORT_AVAILABLE_YES:
            return audio_device::Port::plugged;
        default:
            return audio_device::Port::unknown;
    }
}

void on_sink(pa_context* context, const pa_sink_info* info, int eol, void* data) {
    auto& query = *static_cast<Query*>(data);
    if (eol) return finish(query, eol, context);
    query.records.push_back(
        DeviceRecord{info->name ? info->name : "", info->description ? info->description : "",
                     info->sample_spec, info->channel_map,
                     audio_device::counts_as_active(
                         info->state != PA_SINK_INVALID_STATE && info->state != PA_SINK_UNLINKED,
                         port_of(info->active_port)),
                     false});
}

void on_source(pa_context* context, const pa_source_info* info, int eol, void* data) {
    auto& query = *static_cast<Query*>(data);
    if (eol) return finish(query, eol, context);
    query.records.push_back(
        DeviceRecord{info->name ? info->name : "", info->description ? info->description : "",
                     info->sample_spec, info->channel_map,
                     audio_device::counts_as_active(
                         info->state != PA_SOURCE_INVALID_STATE && info->state != PA_SOURCE_UNLINKED,
                         port_of(info->active_port)),
                     info->monitor_of_sink != PA_INVALID_INDEX});
}

error::Result<std::vector<DeviceRecord>> query_devices(Server& server, Direction direction,
                                                       const std::string* name) {
    Query query{&server, {}, false, 0};
    auto ran = run_operation(server, query.done, [&]() -> pa_operation* {
        if (direction == Direction::render)
            return name ? pa_context_get_sink_info_by_name(server.context, name->c_str(), on_sink, &query)
                        : pa_context_get_sink_info_list(server.context, on_sink, &query);
        return name ? pa_context_get_source_info_by_name(server.context, name->c_str(), on_source, &query)
                    : pa_context_get_source_info_list(server.context, on_source, &query);
    });
    if (!ran) return std::unexpected(ran.error());
    if (query.error) return fail_code(query.error);
    return std::move(query.records);
}

struct ServerInfoQuery {
    Server* server;
    std::string default_sink;
    std::string default_source;
    bool done = false;
};

void on_server_info(pa_context*, const pa_server_info* info, void* data) {
    auto& query = *static_cast<ServerInfoQuery*>(data);
    if (info) {
        query.default_sink = info->default_sink_name ? info->default_sink_name : "";
        query.default_source = info->default_source_name ? info->default_source_name : "";
    }
    query.done = true;
}

struct Success {
    Server* server;
    bool done = false;
    bool ok = false;
};

void on_success(pa_stream*, int ok, void* data) {
    auto& success = *static_cast<Success*>(data);
    success.ok = ok != 0;
    success.done = true;
}

// One connected stream of either direction.
class Stream {
  public:
    Stream(std::shared_ptr<Server> server, pa_stream* stream, std::size_t frame_bytes)
        : server_(std::move(server)), stream_(stream), frame_bytes_(frame_bytes) {}
    ~Stream() {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        server_->flush();  // the disconnect goes out now, not with the connection's next call
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    Server& server() { return *server_; }
    pa_stream* get() { return stream_; }

    // Runs while the loop runs, on the connection's own thread.
    static void on_state(pa_stream* stream, void* data) {
        static_cast<Stream*>(data)->state = pa_stream_get_state(stream);
    }
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;
    std::size_t frame_bytes() const { return frame_bytes_; }

    // A stream the server has dropped (its device gone) fails every later call with the
    // server's reason.
    // The state is the one the state callback last saw: asking libpulse again would cost a
    // system call (its fork check) on every call of every pass.
    error::Status usable() {
        if (state == PA_STREAM_READY) return {};
        int code = pa_context_errno(server_->context);
        return fail_code(code == 0 ? PA_ERR_KILLED : code);
    }

    error::Status cork(bool paused) {
        Success success{server_.get(), false, false};
        auto ran = run_operation(*server_, success.done, [&] {
            return pa_stream_cork(stream_, paused ? 1 : 0, on_success, &success);
        });
        if (!ran) return ran;
        if (!success.ok) return fail_code(server_->context_error());
        return {};
    }

    error::Status flush() {
        Success success{server_.get(), false, false};
        auto ran = run_operation(*server_, success.done,
                                 [&] { return pa_stream_flush(stream_, on_success, &success); });
        if (!ran) return ran;
        if (!success.ok) return fail_code(server_->context_error());
        return {};
    }

  private:
    std::shared_ptr<Server> server_;
    pa_stream* stream_;
    std::size_t frame_bytes_;
};

class PulseCapture final : public audio_device::CaptureStream {
  public:
    explicit PulseCapture(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

    error::Result<std::uint32_t> next_packet_size() override {
        if (fragment_) return fragment_->frames;
        stream_->server().pump();
        if (auto ok = peek(); !ok) return std::unexpected(ok.error());
        return fragment_ ? fragment_->frames : 0;
    }

    error::Result<audio_device::Packet> get_buffer() override {
        if (auto ok = peek(); !ok) return std::unexpected(ok.error());
        if (!fragment_) return audio_device::Packet{};
        return *fragment_;
    }

    error::Status release_buffer(std::uint32_t) override {
        if (!fragment_) return {};
        fragment_.reset();
        empty_at_.reset();  // another fragment may wait behind this one
        if (pa_stream_drop(stream_->get()) < 0) return fail_code(pa_context_errno(stream_->server().context));
        return {};
    }

    error::Status start() override { return stream_->cork(false); }
    error::Status stop() override { return stream_->cork(true); }

  private:
    // Looks at the next fragment once; it stays, its data in place, until dropped.
    error::Status peek() {
        if (auto ok = stream_->usable(); !ok) return ok;
        if (fragment_) return {};
        // Nothing came since the last look found nothing: no need to look again.
        if (empty_at_ == stream_->server().generation()) return {};
        // No data waiting is no data and no size: a separate size query first would only add
        // a call.
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream_->get(), &data, &bytes) < 0)
            return fail_code(pa_context_errno(stream_->server().context));
        if (bytes == 0) {
            empty_at_ = stream_->server().generation();
            return {};
        }
        // A hole (no data for a stretch) is a packet of silence that still has to be dropped.
        fragment_ = audio_device::Packet{static_cast<const std::byte*>(data),
                                         static_cast<std::uint32_t>(bytes / stream_->frame_bytes()),
                                         data == nullptr, bytes};
        return {};
    }

    std::unique_ptr<Stream> stream_;
    std::optional<audio_device::Packet> fragment_;
    std::optional<std::uint64_t> empty_at_;  // the loop's generation when a look found nothing
};

// Room in the stream is what the server has asked for and not been written yet: libpulse
// keeps that count from the requests the loop has handled, so the padding costs no round
// trip to the server.
class PulseRender final : public audio_device::RenderStream {
  public:
    PulseRender(std::unique_ptr<Stream> stream, std::uint32_t buffer_frames, pa_sample_spec sample_spec)
        : stream_(std::move(stream)), buffer_frames_(buffer_frames), spec_(sample_spec) {}

    std::uint32_t buffer_size() const override { return buffer_frames_; }

    error::Result<std::uint32_t> current_padding() override {
        stream_->server().pump();
        if (auto ok = stream_->usable(); !ok) return std::unexpected(ok.error());
        // The room only grows when the server asks for more, which only the loop sees.
        if (room_at_ != stream_->server().generation()) {
            const std::size_t writable = pa_stream_writable_size(stream_->get());
            if (writable == static_cast<std::size_t>(-1))
                return fail_code(pa_context_errno(stream_->server().context));
            room_bytes_ = writable;
            room_at_ = stream_->server().generation();
        }
        std::size_t free_frames = room_bytes_ / stream_->frame_bytes();
        return free_frames >= buffer_frames_ ? 0 : static_cast<std::uint32_t>(buffer_frames_ - free_frames);
    }

    // The frames are written straight into a block of libpulse's own, which the write then
    // hands to the server as it is: no copy on the way. A block libpulse cannot give (or
    // gives too short) falls back to a buffer of ours, which the write copies.
    error::Result<std::span<std::byte>> get_buffer(std::uint32_t frames) override {
        cancel_block();
        const std::size_t bytes = std::size_t{frames} * stream_->frame_bytes();
        if (bytes > 0 && stream_->usable()) {
            void* data = nullptr;
            std::size_t given = bytes;
            if (pa_stream_begin_write(stream_->get(), &data, &given) == 0 && data) {
                if (given >= bytes) {
                    block_ = std::span<std::byte>(static_cast<std::byte*>(data), bytes);
                    return block_;
                }
                (void)pa_stream_cancel_write(stream_->get());
            }
        }
        pending_.resize(bytes);
        return std::span<std::byte>(pending_);
    }

    error::Status release_buffer(std::uint32_t frames, bool silent) override {
        const std::span<std::byte> filled = block_.empty() ? std::span<std::byte>(pending_) : block_;
        const std::size_t bytes = std::min(filled.size(), std::size_t{frames} * stream_->frame_bytes());
        if (silent) std::memset(filled.data(), spec_.format == PA_SAMPLE_U8 ? 0x80 : 0, bytes);
        if (auto ok = stream_->usable(); !ok) {
            cancel_block();
            return ok;
        }
        if (bytes == 0) {
            cancel_block();
            return {};
        }
        block_ = {};
        if (pa_stream_write(stream_->get(), filled.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return fail_code(pa_context_errno(stream_->server().context));
        room_at_.reset();
        stream_->server().send();  // the frames go to the server now, not with the next poll
        return {};
    }

    error::Status start() override { return stream_->cork(false); }
    error::Status stop() override { return stream_->cork(true); }
    error::Status reset() override { return stream_->flush(); }

  private:
    // A block taken and not written goes back to libpulse.
    void cancel_block() {
        if (block_.empty()) return;
        block_ = {};
        (void)pa_stream_cancel_write(stream_->get());
    }

    std::unique_ptr<Stream> stream_;
    std::uint32_t buffer_frames_;
    pa_sample_spec spec_;
    std::span<std::byte> block_;            // libpulse's block from the last get_buffer, until written
    std::vector<std::byte> pending_;        // the frames when libpulse gave no block
    std::size_t room_bytes_ = 0;            // what libpulse last said may be written
    std::optional<std::uint64_t> room_at_;  // the loop's generation then
};

std::uint32_t bytes_for(const pa_sample_spec& sample_spec, std::chrono::microseconds duration) {
    return static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(duration.count()), &sample_spec));
}

class PulseEndpoint final : public audio_device::Endpoint {
  public:
    PulseEndpoint(std::shared_ptr<Server> server, Direction direction, DeviceRecord record)
        : server_(std::move(server)), direction_(direction), record_(std::move(record)) {}

    Direction direction() const override { return direction_; }
    error::Result<std::string> id() const override { return record_.name; }

    // A device that has gone since it was found is not active; any other failure to ask
    // (no reply, a stop request, the connection lost) is the server's error.
    error::Result<bool> active() const override {
        auto found = query_devices(*server_, direction_, &record_.name);
        if (!found) {
            if (found.error().text() == error_text(PA_ERR_NOENTITY)) return false;
            return std::unexpected(found.error());
        }
        return !found->empty() && found->front().active;
    }

    error::Result<WaveFormat> mix_format() const override {
        return mix_format_of(record_.sample_spec, record_.map);
    }

    error::Result<std::unique_ptr<audio_device::CaptureStream>> open_capture(
        const audio_device::StreamRequest& request) override {
        auto stream = open(request);
        if (!stream) return std::unexpected(stream.error());
        return std::make_unique<PulseCapture>(std::move(stream->first));
    }

    error::Result<std::unique_ptr<audio_device::RenderStream>> open_render(
        const audio_device::StreamRequest& request) override {
        auto stream = open(request);
        if (!stream) return std::unexpected(stream.error());
        auto frames = static_cast<std::uint32_t>(stream->second / stream->first->frame_bytes());
        auto sample_spec = sample_spec_of(request.format);
        return std::make_unique<PulseRender>(std::move(stream->first), frames, *sample_spec);
    }

  private:
    // The stream and, for playback, the server's target length in bytes.
    error::Result<std::pair<std::unique_ptr<Stream>, std::uint32_t>> open(
        const audio_device::StreamRequest& request) {
        auto sample_spec = sample_spec_of(request.format);
        if (!sample_spec) return std::unexpected(sample_spec.error());
        pa_channel_map map = record_.map;
        if (map.channels != sample_spec->channels)
            pa_channel_map_init_auto(&map, sample_spec->channels, PA_CHANNEL_MAP_DEFAULT);

        pa_buffer_attr attributes;
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(-1);
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        if (direction_ == Direction::render)
            attributes.tlength = bytes_for(*sample_spec, request.buffer);
        else
            attributes.fragsize = bytes_for(*sample_spec, request.buffer);

        // A stream stays on its device: when the device goes, the stream fails rather than
        // moving to another one the user did not choose.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                    PA_STREAM_DONT_MOVE);
        std::unique_ptr<Stream> stream;
        {
            pa_stream* raw = pa_stream_new(
                server_->context, direction_ == Direction::render ? "Ferrolin playback" : "Ferrolin capture",
                &*sample_spec, &map);
            if (!raw) return fail_code(pa_context_errno(server_->context));
            stream = std::make_unique<Stream>(server_, raw, pa_frame_size(&*sample_spec));
            pa_stream_set_state_callback(raw, Stream::on_state, stream.get());
            int connected = direction_ == Direction::render
                                ? pa_stream_connect_playback(raw, record_.name.c_str(), &attributes, flags,
                                                             nullptr, nullptr)
                                : pa_stream_connect_record(raw, record_.name.c_str(), &attributes, flags);
            if (connected < 0) return fail_code(pa_context_errno(server_->context));
        }
        pa_stream_state_t state = PA_STREAM_UNCONNECTED;
        auto waited = server_->wait([&] {
            state = stream->state;
            return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
        });
        if (!waited) return std::unexpected(waited.error());
        if (state != PA_STREAM_READY) return fail_code(server_->context_error());
        std::uint32_t target = 0;
        if (const pa_buffer_attr* actual = pa_stream_get_buffer_attr(stream->get())) target = actual->tlength;
        return std::pair{std::move(stream), target};
    }

    std::shared_ptr<Server> server_;
    Direction direction_;
    DeviceRecord record_;
};

class PulseBackend final : public audio_device::Backend {
  public:
    explicit PulseBackend(std::shared_ptr<Server> server) : server_(std::move(server)) {}

    error::Result<std::vector<audio_device::EndpointInfo>> list(Direction direction) override {
        auto records = query_devices(*server_, direction, nullptr);
        if (!records) return std::unexpected(records.error());
        std::vector<audio_device::EndpointInfo> endpoints;
        for (auto& record : *records)
            if (record.active && !record.monitor) endpoints.push_back({record.name, record.description});
        return endpoints;
    }

    error::Result<std::unique_ptr<audio_device::Endpoint>> default_endpoint(Direction direction) override {
        ServerInfoQuery query{server_.get(), {}, {}, false};
        auto ran = run_operation(*server_, query.done, [&] {
            return pa_context_get_server_info(server_->context, on_server_info, &query);
        });
        if (!ran) return std::unexpected(ran.error());
        const std::string& name = direction == Direction::render ? query.default_sink : query.default_source;
        if (name.empty()) return fail_code(PA_ERR_NOENTITY);
        return endpoint(direction, name);
    }

    error::Result<std::unique_ptr<audio_device::Endpoint>> endpoint(Direction direction,
                                                                    const std::string& id) override {
        auto records = query_devices(*server_, direction, &id);
        if (!records) return std::unexpected(records.error());
        if (records->empty()) return fail_code(PA_ERR_NOENTITY);
        return std::make_unique<PulseEndpoint>(server_, direction, std::move(records->front()));
    }

  private:
    std::shared_ptr<Server> server_;
};

void on_context_state(pa_context* context, void* data) {
    static_cast<Server*>(data)->context_state = pa_context_get_state(context);
}

}  // namespace

std::string error_text(int code) {
    return std::string(pa_strerror(code)) + " (" + std::to_string(code) + ")";
}

error::Result<std::unique_ptr<audio_device::Backend>> connect(std::stop_token stop) {
    auto server = std::make_shared<Server>();
    server->stop = stop;
    server->loop = pa_mainloop_new();
    if (!server->loop) return fail_code(PA_ERR_INTERNAL);
    server->context = pa_context_new(pa_mainloop_get_api(server->loop), "Ferrolin");
    if (!server->context) return fail_code(PA_ERR_INTERNAL);
    pa_context_set_state_callback(server->context, on_context_state, server.get());
    if (pa_context_connect(server->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return fail_code(pa_context_errno(server->context));
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    auto waited = server->wait([&] {
        state = server->context_state;
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!waited) return std::unexpected(waited.error());
    if (state != PA_CONTEXT_READY) return fail_code(server->context_error());
    return std::make_unique<PulseBackend>(std::move(server));
}

WaveFormat mix_format_of(const pa_sample_spec& sample_spec, const pa_channel_map& map) {
    std::uint32_t mask = 0;
    if (map.channels == sample_spec.channels)
        for (unsigned i = 0; i < map.channels; ++i) mask |= speaker_bit(map.map[i]);
    auto channels = static_cast<std::uint16_t>(sample_spec.channels);
    switch (sample_spec.format) {
        case PA_SAMPLE_U8:
            return audio_device::extensible_format(audio_device::tag_pcm, channels, sample_spec.rate, 8,
                                                   mask);
        case PA_SAMPLE_ALAW:
            return audio_device::plain_format(audio_device::tag_alaw, channels, sample_spec.rate, 8);
        case PA_SAMPLE_ULAW:
            return audio_device::plain_format(audio_device::tag_mulaw, channels, sample_spec.rate, 8);
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
            return audio_device::extensible_format(audio_device::tag_pcm, channels, sample_spec.rate, 16,
                                                   mask);
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
            return audio_device::extensible_format(audio_device::tag_pcm, channels, sample_spec.rate, 24,
                                                   mask);
        // 24 bits in a 32-bit container has no wave format: the stream takes 32-bit samples
        // and the server widens them.
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE:
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
            return audio_device::extensible_format(audio_device::tag_pcm, channels, sample_spec.rate, 32,
                                                   mask);
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE:
            return audio_device::extensible_format(audio_device::tag_ieee_float, channels, sample_spec.rate,
                                                   32, mask);
        default:
            return audio_device::plain_format(0, channels, sample_spec.rate, 0);
    }
}

error::Result<pa_sample_spec> sample_spec_of(const WaveFormat& format) {
    std::uint16_t tag = format.format_tag;
    if (tag == audio_device::tag_extensible) {
        if (format.sub_format == audio_device::sub_format_guid(audio_device::tag_pcm))
            tag = audio_device::tag_pcm;
        else if (format.sub_format == audio_device::sub_format_guid(audio_device::tag_ieee_float))
            tag = audio_device::tag_ieee_float;
    }
    pa_sample_spec sample_spec{PA_SAMPLE_INVALID, format.samples_per_sec,
                               static_cast<std::uint8_t>(format.channels)};
    if (tag == audio_device::tag_pcm) {
        switch (format.bits_per_sample) {
            case 8:
                sample_spec.format = PA_SAMPLE_U8;
                break;
            case 16:
                sample_spec.format = PA_SAMPLE_S16LE;
                break;
            case 24:
                sample_spec.format = PA_SAMPLE_S24LE;
                break;
            case 32:
                sample_spec.format = PA_SAMPLE_S32LE;
                break;
        }
    } else if (tag == audio_device::tag_ieee_float && format.bits_per_sample == 32) {
        sample_spec.format = PA_SAMPLE_FLOAT32LE;
    } else if (tag == audio_device::tag_alaw && format.bits_per_sample == 8) {
        sample_spec.format = PA_SAMPLE_ALAW;
    } else if (tag == audio_device::tag_mulaw && format.bits_per_sample == 8) {
        sample_spec.format = PA_SAMPLE_ULAW;
    }
    if (format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_spec))
        return fail_code(PA_ERR_NOTSUPPORTED);
    return sample_spec;
}

audio_device::Port port_of(const pa_sink_port_info* active_port) {
    return port_state(active_port);
}

audio_device::Port port_of(const pa_source_port_info* active_port) {
    return port_state(active_port);
}

}  // namespace pulse_audio
