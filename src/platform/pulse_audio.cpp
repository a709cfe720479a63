#include "platform/pulse_audio.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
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

// Everything one connection shares: the mainloop thread, the context, and the one mutex and
// condition through which callbacks (on the mainloop thread) report to waiting callers.
struct Server {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::stop_token stop;

    std::mutex mutex;
    std::condition_variable_any changed;
    pa_context_state_t context_state = PA_CONTEXT_UNCONNECTED;  // under `mutex`

    ~Server() {
        if (loop) {
            pa_threaded_mainloop_lock(loop);
            if (context) {
                pa_context_set_state_callback(context, nullptr, nullptr);
                pa_context_disconnect(context);
                pa_context_unref(context);
            }
            pa_threaded_mainloop_unlock(loop);
            pa_threaded_mainloop_stop(loop);
            pa_threaded_mainloop_free(loop);
        }
    }

    // Waits until `ready` holds (checked under `mutex`), a reply time-out or a stop request.
    template <typename Ready>
    error::Status wait(Ready ready) {
        std::unique_lock lock(mutex);
        if (changed.wait_until(lock, stop, Clock::now() + reply_timeout_ms, ready)) return {};
        if (stop.stop_requested()) return error::fail(std::string(wait_cancelled));
        return fail_code(PA_ERR_TIMEOUT);
    }

    int context_error() {
        pa_threaded_mainloop_lock(loop);
        int code = pa_context_errno(context);
        pa_threaded_mainloop_unlock(loop);
        return code == 0 ? PA_ERR_UNKNOWN : code;
    }
};

class Locked {
  public:
    explicit Locked(Server& server) : loop_(server.loop) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    pa_threaded_mainloop* loop_;
};

// Runs one server operation to its end: `begin` starts it under the mainloop lock, the
// callback marks `done` under the server mutex. A wait that ends early cancels the operation
// under the mainloop lock, after which its callback can no longer run.
template <typename Begin>
error::Status run_operation(Server& server, bool& done, Begin begin) {
    pa_operation* operation = nullptr;
    {
        Locked locked(server);
        operation = begin();
        if (!operation) return fail_code(pa_context_errno(server.context));
    }
    auto waited = server.wait([&] { return done; });
    Locked locked(server);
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
    std::lock_guard lock(query.server->mutex);
    if (eol < 0) query.error = pa_context_errno(context);
    query.done = true;
    query.server->changed.notify_all();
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
    std::lock_guard lock(query.server->mutex);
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
    std::lock_guard lock(query.server->mutex);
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
    std::lock_guard lock(query.server->mutex);
    if (info) {
        query.default_sink = info->default_sink_name ? info->default_sink_name : "";
        query.default_source = info->default_source_name ? info->default_source_name : "";
    }
    query.done = true;
    query.server->changed.notify_all();
}

struct Success {
    Server* server;
    bool done = false;
    bool ok = false;
};

void on_success(pa_stream*, int ok, void* data) {
    auto& success = *static_cast<Success*>(data);
    std::lock_guard lock(success.server->mutex);
    success.ok = ok != 0;
    success.done = true;
    success.server->changed.notify_all();
}

// One connected stream of either direction.
class Stream {
  public:
    Stream(std::shared_ptr<Server> server, pa_stream* stream, std::size_t frame_bytes)
        : server_(std::move(server)), stream_(stream), frame_bytes_(frame_bytes) {}
    ~Stream() {
        Locked locked(*server_);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    Server& server() { return *server_; }
    pa_stream* get() { return stream_; }

    // On the mainloop thread: copies the state for waiters, who must not call into libpulse
    // without the mainloop lock.
    static void on_state(pa_stream* stream, void* data) {
        auto& self = *static_cast<Stream*>(data);
        std::lock_guard lock(self.server_->mutex);
        self.state = pa_stream_get_state(stream);
        self.ready_.store(self.state == PA_STREAM_READY, std::memory_order_release);
        self.server_->changed.notify_all();
    }
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;  // under the server's mutex
    std::size_t frame_bytes() const { return frame_bytes_; }

    // Without the mainloop lock: the stream was ready when last heard of. A stream that
    // fails is reported by its state callback, so a caller that sees false takes the locked
    // road and finds out why.
    bool ready() const { return ready_.load(std::memory_order_acquire); }

    // Called with the mainloop lock held: a stream the server has dropped (its device gone)
    // fails every later call with the server's reason.
    error::Status usable() {
        if (pa_stream_get_state(stream_) == PA_STREAM_READY) return {};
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
    std::atomic<bool> ready_{false};
};

// The audio thread polls every few milliseconds and most polls find nothing new. The
// mainloop thread holds the mainloop lock whenever it handles the server's traffic, so a poll
// that took the lock only to learn that would often wait for it and wake that thread again
// on release. What a poll needs is mirrored instead: the read callback (on the mainloop
// thread, under the lock) notes that data came, and only then is the lock taken.
class PulseCapture final : public audio_device::CaptureStream {
  public:
    explicit PulseCapture(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {
        Locked locked(stream_->server());
        pa_stream_set_read_callback(stream_->get(), on_readable, this);
    }
    ~PulseCapture() override {
        Locked locked(stream_->server());
        pa_stream_set_read_callback(stream_->get(), nullptr, nullptr);
    }
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    error::Result<std::uint32_t> next_packet_size() override {
        if (fragment_) return fragment_->frames;
        if (!readable_.load(std::memory_order_acquire) && stream_->ready()) return 0;
        Locked locked(stream_->server());
        if (auto ok = peek(); !ok) return std::unexpected(ok.error());
        return fragment_ ? fragment_->frames : 0;
    }

    error::Result<audio_device::Packet> get_buffer() override {
        if (fragment_) return *fragment_;
        Locked locked(stream_->server());
        if (auto ok = peek(); !ok) return std::unexpected(ok.error());
        if (!fragment_) return audio_device::Packet{};
        return *fragment_;
    }

    error::Status release_buffer(std::uint32_t) override {
        if (!fragment_) return {};
        Locked locked(stream_->server());
        fragment_.reset();
        if (pa_stream_drop(stream_->get()) < 0) return fail_code(pa_context_errno(stream_->server().context));
        note_readable();
        return {};
    }

    error::Status start() override { return stream_->cork(false); }
    error::Status stop() override { return stream_->cork(true); }

  private:
    // On the mainloop thread, under the mainloop lock.
    static void on_readable(pa_stream*, std::size_t, void* data) {
        static_cast<PulseCapture*>(data)->readable_.store(true, std::memory_order_release);
    }

    // With the mainloop lock held, so no read callback runs between the look and the note.
    void note_readable() {
        readable_.store(pa_stream_readable_size(stream_->get()) > 0, std::memory_order_release);
    }

    // With the mainloop lock held: looks at the next fragment once; it stays until dropped.
    error::Status peek() {
        if (auto ok = stream_->usable(); !ok) return ok;
        if (fragment_) return {};
        note_readable();
        if (!readable_.load(std::memory_order_relaxed)) return {};
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream_->get(), &data, &bytes) < 0)
            return fail_code(pa_context_errno(stream_->server().context));
        if (bytes == 0) return {};
        // A hole (no data for a stretch) is a packet of silence that still has to be dropped.
        fragment_ = audio_device::Packet{static_cast<const std::byte*>(data),
                                         static_cast<std::uint32_t>(bytes / stream_->frame_bytes()),
                                         data == nullptr, bytes};
        return {};
    }

    std::unique_ptr<Stream> stream_;
    // Touched by the audio thread only: the fragment's data stays put until it is dropped.
    std::optional<audio_device::Packet> fragment_;
    // Starts set, so the first poll looks.
    std::atomic<bool> readable_{true};
};

// Room in the stream is what the server has asked for and not been written yet. libpulse
// keeps that count itself and calls the write callback (under the mainloop lock) whenever a
// request adds to it; a copy of it lets a poll see how much room there is without the lock,
// and the lock is taken only to write.
class PulseRender final : public audio_device::RenderStream {
  public:
    PulseRender(std::unique_ptr<Stream> stream, std::uint32_t buffer_frames, pa_sample_spec sample_spec)
        : stream_(std::move(stream)), buffer_frames_(buffer_frames), spec_(sample_spec) {
        Locked locked(stream_->server());
        pa_stream_set_write_callback(stream_->get(), on_writable, this);
        note_writable();
    }
    ~PulseRender() override {
        Locked locked(stream_->server());
        pa_stream_set_write_callback(stream_->get(), nullptr, nullptr);
    }
    PulseRender(const PulseRender&) = delete;
    PulseRender& operator=(const PulseRender&) = delete;

    std::uint32_t buffer_size() const override { return buffer_frames_; }

    error::Result<std::uint32_t> current_padding() override {
        // Every request comes with a callback, but a stream that stays full for many polls
        // in a row is read under the lock now and then all the same: a count that missed an
        // update must not silence the speaker for good.
        const bool look = !stream_->ready() || ++polls_without_room_ >= polls_between_looks;
        if (look) {
            polls_without_room_ = 0;
            Locked locked(stream_->server());
            if (auto ok = stream_->usable(); !ok) return std::unexpected(ok.error());
            note_writable();
        }
        const std::size_t writable = writable_.load(std::memory_order_acquire);
        if (writable > 0) polls_without_room_ = 0;
        if (writable == static_cast<std::size_t>(-1)) {
            Locked locked(stream_->server());
            return fail_code(pa_context_errno(stream_->server().context));
        }
        std::size_t free_frames = writable / stream_->frame_bytes();
        return free_frames >= buffer_frames_ ? 0 : static_cast<std::uint32_t>(buffer_frames_ - free_frames);
    }

    error::Result<std::span<std::byte>> get_buffer(std::uint32_t frames) override {
        pending_.resize(std::size_t{frames} * stream_->frame_bytes());
        return std::span<std::byte>(pending_);
    }

    error::Status release_buffer(std::uint32_t frames, bool silent) override {
        std::size_t bytes = std::min(pending_.size(), std::size_t{frames} * stream_->frame_bytes());
        if (silent) std::memset(pending_.data(), spec_.format == PA_SAMPLE_U8 ? 0x80 : 0, bytes);
        Locked locked(stream_->server());
        if (auto ok = stream_->usable(); !ok) return ok;
        if (bytes > 0 &&
            pa_stream_write(stream_->get(), pending_.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return fail_code(pa_context_errno(stream_->server().context));
        note_writable();
        return {};
    }

    error::Status start() override { return stream_->cork(false); }
    error::Status stop() override { return stream_->cork(true); }
    error::Status reset() override {
        auto flushed = stream_->flush();
        Locked locked(stream_->server());
        note_writable();
        return flushed;
    }

  private:
    // On the mainloop thread, under the mainloop lock.
    static void on_writable(pa_stream*, std::size_t, void* data) {
        static_cast<PulseRender*>(data)->note_writable();
    }

    // With the mainloop lock held. (size_t)-1 is libpulse's failure, kept for the caller.
    void note_writable() {
        writable_.store(pa_stream_writable_size(stream_->get()), std::memory_order_release);
    }

    std::unique_ptr<Stream> stream_;
    std::uint32_t buffer_frames_;
    pa_sample_spec spec_;
    std::vector<std::byte> pending_;
    std::atomic<std::size_t> writable_{0};
    static constexpr unsigned polls_between_looks = 16;
    unsigned polls_without_room_ = 0;  // the audio thread's own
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
            Locked locked(*server_);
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
        {
            Locked locked(*server_);
            if (const pa_buffer_attr* actual = pa_stream_get_buffer_attr(stream->get()))
                target = actual->tlength;
        }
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
    auto& server = *static_cast<Server*>(data);
    std::lock_guard lock(server.mutex);
    server.context_state = pa_context_get_state(context);
    server.changed.notify_all();
}

}  // namespace

std::string error_text(int code) {
    return std::string(pa_strerror(code)) + " (" + std::to_string(code) + ")";
}

error::Result<std::unique_ptr<audio_device::Backend>> connect(std::stop_token stop) {
    auto server = std::make_shared<Server>();
    server->stop = stop;
    server->loop = pa_threaded_mainloop_new();
    if (!server->loop) return fail_code(PA_ERR_INTERNAL);
    server->context = pa_context_new(pa_threaded_mainloop_get_api(server->loop), "Ferrolin");
    if (!server->context) return fail_code(PA_ERR_INTERNAL);
    pa_context_set_state_callback(server->context, on_context_state, server.get());
    if (pa_context_connect(server->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return fail_code(pa_context_errno(server->context));
    if (pa_threaded_mainloop_start(server->loop) < 0) return fail_code(PA_ERR_INTERNAL);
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
