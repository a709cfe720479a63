/*
 * Generates a ringing tone on a thread of its own and feeds it to a render stream.
 * RingOutput::start launches play_ring, which opens the device and then tops up the stream in
 * short passes, taking each value from ring_sample and handing it to write_sample. The object and
 * the thread share a stop flag and an error slot. A text returned by play_ring lands in the slot,
 * while a requested stop leaves it empty.
 */
#include "audio/voice_audio_ring.h"

#include <algorithm>
#include <cmath>

#include "audio/voice_audio_format.h"

namespace voice_audio {

namespace {

constexpr double cycle_s = 3.0;
constexpr double burst_s = 0.5;
constexpr double second_burst_s = 0.7;
constexpr double ramp_s = 0.01;
// Angular frequencies in radians per second, 2 * pi times 440 and 480, so they multiply a time in
// seconds directly.
constexpr double angular_440 = 2764.601535159018;
constexpr double angular_480 = 3015.928947446201;
constexpr std::chrono::milliseconds pass_pause_ms{3};

// Runs until stopped or failed: nullopt means a requested stop, a text says what failed. `level`
// is the amplitude factor from ring_level, not the volume.
std::optional<std::string> play_ring(const std::optional<Endpoint>& output, double level,
                                     const audio_device::Connect& connect, const std::atomic<bool>& stop_flag,
                                     std::stop_token stop) {
    auto backend = enumerator(connect, stop);
    if (!backend) return backend.error().text();
    error::Result<std::unique_ptr<audio_device::Endpoint>> endpoint =
        output ? (*backend)->endpoint(audio_device::Direction::render, output->id)
               : (*backend)->default_endpoint(audio_device::Direction::render);
    if (!endpoint) {
        if (output) return "Ringing output unavailable: " + output->name + ". Choose another ringing output.";
        return endpoint.error().text();
    }
    auto mix = (*endpoint)->mix_format();
    if (!mix) return mix.error().text();
    auto format = classify_format(&*mix);
    if (!format) return format.error().text();
    // The rate is a divisor in ring_envelope and ring_sample, and classify_format lets zero
    // through.
    if (format->sample_rate == 0) return std::string(ringing_invalid_sample_rate);
    auto stream = (*endpoint)->open_render({*mix, ring_buffer_ms, false});
    if (!stream) return stream.error().text();
    auto& render = **stream;
    if (stop_flag.load()) return std::nullopt;
    if (auto started = render.start(); !started) return started.error().text();

    const std::uint32_t rate = format->sample_rate;
    const std::uint32_t chunk = ring_chunk_frames(rate);
    // Counts frames written since the start and is never reset, so tone and envelope continue
    // without a jump from one chunk to the next.
    std::uint64_t index = 0;
    for (;;) {
        if (stop_flag.load()) {
            if (auto stopped = render.stop(); !stopped) return stopped.error().text();
            if (auto reset = render.reset(); !reset) return reset.error().text();
            return std::nullopt;
        }
        auto padding = render.current_padding();
        if (!padding) return padding.error().text();
        if (*padding < render.buffer_size()) {
            // Writes no more than the free room and at most 10 ms, so at 48 kHz with 200 frames
            // free it writes 200, and with 1000 free it writes 480.
            const std::uint32_t frames = std::min(render.buffer_size() - *padding, chunk);
            auto buffer = render.get_buffer(frames);
            if (!buffer) return buffer.error().text();
            if (buffer->data() == nullptr) {
                (void)render.release_buffer(frames, true);
                return std::string(ringing_buffer_unavailable);
            }
            for (std::uint32_t i = 0; i < frames; ++i, ++index) {
                const double sample = ring_sample(index, rate, level);
                auto frame = buffer->subspan(i * format->block_align, format->block_align);
                for (unsigned channel = 0; channel < format->channels; ++channel)
                    write_sample(frame.subspan(channel * format->sample_bytes, format->sample_bytes),
                                 format->kind, sample);
            }
            if (auto released = render.release_buffer(frames, false); !released)
                return released.error().text();
        }
        task::sleep_for(stop, pass_pause_ms);
    }
}

}  // namespace

double ring_level(std::uint8_t volume) {
    return static_cast<double>(std::min<std::uint8_t>(volume, 100)) / 100.0 * ring_peak_level;
}

std::uint32_t ring_chunk_frames(std::uint32_t rate) {
    return std::max<std::uint32_t>(rate / 100, 1);
}

// Places the sample in its 3 s cycle: bursts at 0 to 0.5 s and 0.7 to 1.2 s, then silence. `q` is
// the time into the current burst, and the nearer edge sets a 10 ms linear ramp that avoids
// clicks: q = 0.005 or q = 0.495 gives 0.5.
double ring_envelope(std::uint64_t index, std::uint32_t rate) {
    const double t = static_cast<double>(index) / rate;
    const double p = std::fmod(t, cycle_s);
    double q;
    if (p < burst_s)
        q = p;
    else if (p >= second_burst_s && p < second_burst_s + burst_s)
        q = p - second_burst_s;
    else
        return 0.0;
    return std::clamp(std::min(q / ramp_s, (burst_s - q) / ramp_s), 0.0, 1.0);
}

// The two sines together can approach 2, so the output stays within twice `level`, or 0.32 at
// volume 100.
double ring_sample(std::uint64_t index, std::uint32_t rate, double level) {
    const double t = static_cast<double>(index) / rate;
    return (std::sin(angular_440 * t) + std::sin(angular_480 * t)) * ring_envelope(index, rate) * level;
}

RingOutput::RingOutput(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<ErrorSlot> error,
                       task::Task thread)
    : stop_(std::move(stop)), error_(std::move(error)), thread_(std::move(thread)) {}

// A moved-from object has a null flag, hence the test. The flag is set before the abort because
// the loop in play_ring checks the flag, not the stop token.
RingOutput::~RingOutput() {
    if (stop_) stop_->store(true);
    thread_.abort();
}

RingOutput RingOutput::start(std::optional<Endpoint> output, std::uint8_t volume,
                             const audio_device::Connect& connect) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto slot = std::make_shared<ErrorSlot>();
    // The thread gets its own copies of both shared pointers, so the flag and the slot stay valid
    // for it whatever happens to the RingOutput.
    task::Task thread(
        [output = std::move(output), level = ring_level(volume), connect, stop, slot](std::stop_token token) {
            if (auto failed = play_ring(output, level, connect, *stop, token)) slot->set(std::move(*failed));
        });
    return RingOutput(std::move(stop), std::move(slot), std::move(thread));
}

}  // namespace voice_audio
