#include "audio/voice_audio_call.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "audio/sidetone.h"
#include "audio/voice_audio_format.h"

namespace voice_audio {

namespace {

using audio_device::Direction;
using Clock = std::chrono::steady_clock;
using StartResult = error::Status;

std::unexpected<error::Error> fail_text(std::string_view text) {
    return error::fail(std::string(text));
}

// Stops a started stream when the thread leaves, whatever the reason.
template <typename Stream>
class Started {
  public:
    explicit Started(Stream& stream) : stream_(&stream) {}
    ~Started() { (void)stream_->stop(); }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

  private:
    Stream* stream_;
};

// A device found, checked and classified, with the stream request it is to be opened with.
struct Prepared {
    std::unique_ptr<audio_device::Endpoint> endpoint;
    audio_device::StreamRequest request;
    FormatInfo stream_format;
    std::uint32_t device_rate = 0;
};

error::Result<Prepared> prepare(audio_device::Backend& backend, Direction direction, const Endpoint& saved,
                                std::chrono::microseconds buffer) {
    const std::string unavailable = "Selected device unavailable: " + saved.name;
    auto endpoint = backend.endpoint(direction, saved.id);
    if (!endpoint) return error::fail(unavailable + ". Choose it again in Audio settings.");
    auto id = (*endpoint)->id();
    if (!id) return std::unexpected(id.error());
    if (*id != saved.id) return error::fail(unavailable);
    auto active = (*endpoint)->active();
    if (!active) return std::unexpected(active.error());
    if (!*active) return error::fail(unavailable);
    auto mix = (*endpoint)->mix_format();
    if (!mix) return std::unexpected(mix.error());
    auto info = classify_format(&*mix);
    if (!info) return std::unexpected(info.error());
    if (info->sample_rate == 0) return error::fail(saved.name + " reports an invalid sample rate");

    Prepared prepared{std::move(*endpoint), {}, *info, info->sample_rate};
    prepared.request.buffer = buffer;
    if (info->sample_rate == call_rate_hz) {
        prepared.request.format = *mix;
    } else {
        // Any other rate: the server converts to and from mono float at the call rate.
        prepared.request.format =
            audio_device::plain_format(audio_device::tag_ieee_float, 1, call_rate_hz, 32);
        prepared.request.convert = true;
        prepared.stream_format = *classify_format(&prepared.request.format);
    }
    return prepared;
}

std::string open_failure(const Prepared& prepared, const Endpoint& saved, const error::Error& error) {
    if (!prepared.request.convert)
        return "Audio initialization failed for " + saved.name + ": " + error.text();
    return "Audio conversion initialization failed for " + saved.name + " (device " +
           std::to_string(prepared.device_rate) + " Hz, call 48000 Hz): " + error.text();
}

template <typename Stream>
struct Opened {
    std::unique_ptr<Stream> stream;
    FormatInfo format;
};

error::Result<Opened<audio_device::CaptureStream>> open_input(audio_device::Backend& backend,
                                                              const Endpoint& saved) {
    auto prepared = prepare(backend, Direction::capture, saved, capture_packet_ms);
    if (!prepared) return std::unexpected(prepared.error());
    auto stream = prepared->endpoint->open_capture(prepared->request);
    if (!stream) return error::fail(open_failure(*prepared, saved, stream.error()));
    return Opened<audio_device::CaptureStream>{std::move(*stream), prepared->stream_format};
}

error::Result<Opened<audio_device::RenderStream>> open_output(audio_device::Backend& backend,
                                                              const Endpoint& saved) {
    auto prepared = prepare(backend, Direction::render, saved, render_buffer_ms);
    if (!prepared) return std::unexpected(prepared.error());
    auto stream = prepared->endpoint->open_render(prepared->request);
    if (!stream) return error::fail(open_failure(*prepared, saved, stream.error()));
    return Opened<audio_device::RenderStream>{std::move(*stream), prepared->stream_format};
}

// The playback queue: samples in arrival order, taken from the front. One pass takes up to
// 960 of them for the device and the queue's rules drop runs of them from the front, so
// they are kept in one piece: the front is a position in the storage, and what is consumed
// is only moved out of the way once it is at least as long as what is left.
class PlaybackQueue {
  public:
    std::size_t size() const { return samples_.size() - front_; }
    bool empty() const { return size() == 0; }
    const float* front() const { return samples_.data() + front_; }

    void append(std::span<const float> block) {
        if (front_ > 0 && front_ >= size()) {
            samples_.erase(samples_.begin(), samples_.begin() + static_cast<long>(front_));
            front_ = 0;
        }
        samples_.insert(samples_.end(), block.begin(), block.end());
    }

    // At most size() samples.
    void drop_front(std::size_t count) {
        front_ += count;
        if (front_ == samples_.size()) {
            samples_.clear();
            front_ = 0;
        }
    }

  private:
    std::vector<float> samples_;
    std::size_t front_ = 0;
};

struct ThreadArgs {
    Selection selection;
    channel::Sender<live_audio::LiveFrame> frames;
    channel::Receiver<Block> playback;
    channel::Sender<StartResult> start;
    std::shared_ptr<call_privacy::Control> control;
    audio_device::Connect connect;
    std::shared_ptr<PlaybackCounters> counters;
};

// The running state of the loop; the opened streams stay with run_audio.
class Loop {
  public:
    Loop(ThreadArgs& args, Opened<audio_device::CaptureStream>& input,
         Opened<audio_device::RenderStream>& output)
        : args_(args), input_(input), output_(output), snapshot_(args.control->snapshot()) {}

    // One pass. Returns false to leave the loop without error.
    error::Result<bool> pass() {
        if (args_.control->stopped()) return false;
        auto captured = capture();
        if (!captured || !*captured) return captured;
        if (auto played = play(); !played) return std::unexpected(played.error());
        args_.counters->queued_samples.store(queue_.size(), std::memory_order_relaxed);
        return true;
    }

  private:
    error::Result<bool> capture() {
        bool discard_rest = false;
        for (;;) {
            auto waiting = input_.stream->next_packet_size();
            if (!waiting) return std::unexpected(waiting.error());
            if (*waiting == 0) return true;
            auto packet = input_.stream->get_buffer();
            if (!packet) return std::unexpected(packet.error());
            const auto packet_time = Clock::now();
            const std::uint64_t word = args_.control->snapshot();
            if (word != snapshot_) {
                // A mute change or the stop: nothing collected under the old word may be heard.
                accumulator_.clear();
                monitor_.clear();
                if (auto released = input_.stream->release_buffer(packet->frames); !released)
                    return std::unexpected(released.error());
                if (word & call_privacy::stopped_bit) return false;
                snapshot_ = word;
                discard_rest = true;
                continue;
            }
            if (discard_rest || (word & call_privacy::stopped_bit)) {
                if (auto released = input_.stream->release_buffer(packet->frames); !released)
                    return std::unexpected(released.error());
                if (word & call_privacy::stopped_bit) return false;
                continue;
            }
            fresh_.clear();
            error::Status converted;
            if (packet->silent || (snapshot_ & call_privacy::muted_bit))
                fresh_.assign(packet->frames, 0.0F);
            else if (!packet->data)
                converted = fail_text(microphone_buffer_missing);
            else
                converted =
                    append_mono_f32({packet->data, packet->bytes}, packet->frames, input_.format, fresh_);
            auto released = input_.stream->release_buffer(packet->frames);
            if (!converted) return std::unexpected(converted.error());
            if (!released) return std::unexpected(released.error());

            const bool muted = (snapshot_ & call_privacy::muted_bit) != 0;
            monitor_.push(fresh_, SIDETONE.load(std::memory_order_relaxed) != 0 && !muted);
            if (accumulator_.empty()) frame_start_ = packet_time;
            accumulator_.insert(accumulator_.end(), fresh_.begin(), fresh_.end());
            if (!cut_frames(packet_time)) return false;
        }
    }

    // False when the frame receiver is gone.
    bool cut_frames(Clock::time_point packet_time) {
        bool cut = false;
        while (accumulator_.size() >= live_audio::frame_samples) {
            live_audio::LiveFrame frame;
            auto end = accumulator_.begin() + static_cast<long>(live_audio::frame_samples);
            frame.samples.assign(accumulator_.begin(), end);
            accumulator_.erase(accumulator_.begin(), end);
            frame.privacy_state = snapshot_;
            frame.captured_at = frame_start_;
            frame.rtp_timestamp = sample_counter_;
            auto offered = args_.frames.try_send(std::move(frame));
            if (!offered && offered.error() == channel::SendError::closed) return false;
            // Delivered or dropped, the position advances: the receiver sees a gap.
            sample_counter_ += static_cast<std::uint32_t>(live_audio::frame_samples);
            cut = true;
        }
        if (cut && !accumulator_.empty()) frame_start_ = packet_time;
        return true;
    }

    error::Status play() {
        while (auto block = args_.playback.try_recv()) {
            queue_.append(*block);
            if (queue_.size() > playback_queue_limit) {
                queue_.drop_front(queue_.size() - playback_queue_keep);
                ran_dry_ = false;  // what the limit keeps is played
            }
        }
        if (!playing_ && queue_.size() >= playback_resume) resume();

        auto& render = *output_.stream;
        auto padding = render.current_padding();
        if (!padding) return std::unexpected(padding.error());
        const auto now = Clock::now();
        skip_missed(missed_frames(now, *padding));
        if (*padding >= render.buffer_size()) return {};
        const std::uint32_t frames = std::min(render.buffer_size() - *padding, max_frames_per_pass);
        auto buffer = render.get_buffer(frames);
        if (!buffer) return std::unexpected(buffer.error());
        if (buffer->data() == nullptr) {
            (void)render.release_buffer(frames, true);
            return fail_text(speaker_buffer_missing);
        }
        fill(*buffer, frames);
        if (auto released = render.release_buffer(frames, false); !released) return released;
        last_write_ = now;
        device_held_ = *padding + frames;
        if (playing_ && queue_.empty()) {
            playing_ = false;
            ran_dry_ = true;
            args_.counters->dry_runs.fetch_add(1, std::memory_order_relaxed);
        }
        if (queue_.empty()) owed_ = 0;  // the resume depth is built afresh
        settle(now);
        return {};
    }

    // The device's frames for this pass: the front of the queue while playing, silence
    // after it, each with the sidetone mixed in and the same value in every channel.
    void fill(std::span<std::byte> buffer, std::uint32_t frames) {
        const FormatInfo& format = output_.format;
        const std::uint8_t level = SIDETONE.load(std::memory_order_relaxed);
        const bool muted = args_.control->muted();
        // Without a level, or muted, mixing only empties the monitor and leaves each sample
        // as it is; doing that once gives the same frames.
        const bool mixing = level != 0 && !muted;
        if (!mixing) monitor_.clear();
        const std::size_t from_queue = playing_ ? std::min<std::size_t>(frames, queue_.size()) : 0;
        const float* remote = queue_.front();
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float sample = i < from_queue ? remote[i] : 0.0F;
            const float out = mixing ? monitor_.mix(sample, level, muted) : sample;
            auto frame = buffer.subspan(i * format.block_align, format.block_align);
            write_sample(frame.first(format.sample_bytes), format.kind, out);
            for (unsigned channel = 1; channel < format.channels; ++channel)
                std::memcpy(frame.data() + channel * format.sample_bytes, frame.data(), format.sample_bytes);
        }
        queue_.drop_front(from_queue);
    }

    // The settle rule (see the buffer constants), once per window of playback.
    void settle(Clock::time_point now) {
        if (!playing_) {
            window_low_.reset();
            return;
        }
        if (!window_low_) window_start_ = now;
        window_low_ = std::min(window_low_.value_or(queue_.size()), queue_.size());
        if (now - window_start_ < settle_window_ms) return;
        if (*window_low_ > playback_settle_depth) {
            const std::size_t excess = *window_low_ - playback_settle_depth;
            queue_.drop_front(excess);
            args_.counters->settles.fetch_add(1, std::memory_order_relaxed);
            args_.counters->skipped_samples.fetch_add(excess, std::memory_order_relaxed);
        }
        window_low_.reset();
    }

    // After a dry run (see the buffer constants) the late excess over the resume depth goes.
    void resume() {
        playing_ = true;
        if (!ran_dry_) return;
        ran_dry_ = false;
        const std::size_t excess = queue_.size() - playback_resume;
        queue_.drop_front(excess);
        args_.counters->skipped_samples.fetch_add(excess, std::memory_order_relaxed);
    }

    // The frames the device should have played since the last write and had nothing for: it
    // is empty now, and more time has gone by than what it held then lasts.
    std::uint64_t missed_frames(Clock::time_point now, std::uint32_t padding) const {
        if (!last_write_ || padding != 0) return 0;
        const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - *last_write_);
        const auto due =
            static_cast<std::uint64_t>(std::max<std::int64_t>(since.count(), 0)) * call_rate_hz / 1'000'000;
        return due > device_held_ ? due - device_held_ : 0;
    }

    // The underrun rule (see the buffer constants): what the device missed is dropped from the
    // front of the queue, down to the resume depth at most. The audio of the stretch may still
    // be on its way (the thread was late inside this very pass), so what cannot be skipped yet
    // stays owed until it arrives or the queue runs dry.
    void skip_missed(std::uint64_t missed) {
        if (missed > 0) {
            args_.counters->underruns.fetch_add(1, std::memory_order_relaxed);
            owed_ = std::min<std::uint64_t>(owed_ + missed, playback_queue_limit);
        }
        if (owed_ == 0) return;
        const std::size_t spare = queue_.size() > playback_resume ? queue_.size() - playback_resume : 0;
        const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(owed_, spare));
        queue_.drop_front(skipped);
        owed_ -= skipped;
        args_.counters->skipped_samples.fetch_add(skipped, std::memory_order_relaxed);
    }

    ThreadArgs& args_;
    Opened<audio_device::CaptureStream>& input_;
    Opened<audio_device::RenderStream>& output_;
    std::vector<float> accumulator_;
    std::vector<float> fresh_;
    Clock::time_point frame_start_ = Clock::now();
    std::uint32_t sample_counter_ = 0;
    std::uint64_t snapshot_;
    PlaybackQueue queue_;
    bool playing_ = false;
    bool ran_dry_ = false;              // the queue ran dry while playing, and playback has not resumed since
    Clock::time_point window_start_{};  // of the settle window
    std::optional<std::size_t> window_low_;        // the queue's lowest in it, after each pass
    std::optional<Clock::time_point> last_write_;  // of the last pass that wrote
    std::uint64_t device_held_ = 0;                // frames the device held after that write
    std::uint64_t owed_ = 0;                       // missed frames not skipped yet
    sidetone::Monitor monitor_;
};

// The thread's body: the text it ends with, if any. The start result goes out on the way.
std::optional<std::string> run_audio(ThreadArgs& args, std::stop_token stop) {
    auto backend = enumerator(args.connect, stop);
    if (!backend) return backend.error().text();
    auto input = open_input(**backend, args.selection.input);
    auto output = open_output(**backend, args.selection.output);
    if (!input || !output) {
        std::string text = !input ? input.error().text() : output.error().text();
        (void)args.start.try_send(fail_text(text));
        return text;
    }
    if (args.control->stopped()) return std::string(audio_start_cancelled);
    if (auto started = input->stream->start(); !started) return started.error().text();
    Started<audio_device::CaptureStream> capture_guard(*input->stream);
    if (auto started = output->stream->start(); !started) return started.error().text();
    Started<audio_device::RenderStream> render_guard(*output->stream);

    (void)args.start.try_send(StartResult{});
    args.start.reset();
    Loop loop(args, *input, *output);
    for (;;) {
        auto next = loop.pass();
        if (!next) return next.error().text();
        if (!*next) return std::nullopt;
        if (!task::sleep_for(stop, pass_pause_ms)) return std::nullopt;
    }
}

}  // namespace

Audio::Audio(channel::Receiver<live_audio::LiveFrame> frames, channel::Sender<Block> playback,
             std::shared_ptr<ErrorSlot> error, std::shared_ptr<call_privacy::Control> control,
             std::shared_ptr<const PlaybackCounters> counters, task::Task thread)
    : frames(std::move(frames)),
      playback(std::move(playback)),
      error(std::move(error)),
      control(std::move(control)),
      counters(std::move(counters)),
      thread_(std::move(thread)) {}

Audio::~Audio() {
    if (control) control->set_stopped();
    thread_.abort();
}

error::Result<Audio> Audio::start(const Selection& selection, const audio_device::Connect& connect) {
    return start_controlled(selection, std::make_shared<call_privacy::Control>(0), connect);
}

error::Result<Audio> Audio::start_controlled(const Selection& selection,
                                             std::shared_ptr<call_privacy::Control> control,
                                             const audio_device::Connect& connect) {
    if (control->stopped()) return fail_text(audio_start_cancelled);
    auto [frame_sender, frame_receiver] = channel::bounded<live_audio::LiveFrame>(frame_channel_capacity);
    auto [playback_sender, playback_receiver] = channel::bounded<Block>(playback_channel_capacity);
    auto [start_sender, start_receiver] = channel::bounded<StartResult>(1);
    auto slot = std::make_shared<ErrorSlot>();
    auto counters = std::make_shared<PlaybackCounters>();

    task::Task thread([args = ThreadArgs{selection, std::move(frame_sender), std::move(playback_receiver),
                                         std::move(start_sender), control, connect, counters},
                       slot](std::stop_token stop) mutable {
        task::name_this_thread("audio");
        auto ended = run_audio(args, stop);
        // The reason goes into the slot before the frame channel closes, so whoever sees
        // the channel closed finds out why.
        if (ended) slot->set(std::move(*ended));
        args.frames.reset();
        args.start.reset();
    });

    // Every server call inside the thread honours the thread's stop token, so the join
    // after a time-out is prompt and the whole start stays within the wait.
    auto result = start_receiver.recv_for(start_wait_s);
    if (result && *result)
        return Audio(std::move(frame_receiver), std::move(playback_sender), std::move(slot),
                     std::move(control), std::move(counters), std::move(thread));
    control->set_stopped();
    thread.abort();
    if (result) return std::unexpected(result->error());
    return fail_text(audio_initialization_failed);
}

}  // namespace voice_audio
