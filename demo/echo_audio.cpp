#include "echo_audio.h"

#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "echo_line.h"

namespace echo_audio {

namespace {

using Clock = std::chrono::steady_clock;

const voice_audio::Endpoint microphone{"echo-microphone", "Echo test microphone"};
const voice_audio::Endpoint speaker{"echo-speaker", "Echo test speaker"};

// Mono float at the call rate on both devices, so what the speaker keeps is what the
// microphone is fed, byte for byte.
audio_device::WaveFormat device_format() {
    return audio_device::plain_format(audio_device::tag_ieee_float, 1, rate_hz, 32);
}

std::vector<float> samples_of(const std::vector<std::byte>& bytes) {
    std::vector<float> out(bytes.size() / sizeof(float));
    if (out.empty()) return out;
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

void feed(fake_audio::Server& server, std::span<const float> samples) {
    while (!samples.empty()) {
        const auto frames = std::min<std::size_t>(samples.size(), packet_frames);
        fake_audio::FedPacket packet;
        packet.bytes.resize(frames * sizeof(float));
        std::memcpy(packet.bytes.data(), samples.data(), packet.bytes.size());
        packet.frames = static_cast<std::uint32_t>(frames);
        server.feed(microphone.id, std::move(packet));
        samples = samples.subspan(frames);
    }
}

// One call's echo: begins when the call's audio starts the microphone. Between calls the
// speaker's output is dropped and nothing is fed, so no call hears the one before.
void pump(std::stop_token stop, std::shared_ptr<fake_audio::Server> server, std::uint64_t delay_samples) {
    task::name_this_thread("echo");
    std::optional<echo_line::DelayLine> line;
    Clock::time_point started{};
    for (auto next = Clock::now(); task::sleep_until(stop, next += pump_interval);) {
        const auto played = samples_of(server->take_rendered(speaker.id));
        if (!server->running(microphone.id)) {
            line.reset();
            continue;
        }
        if (!line) {
            line.emplace(delay_samples);
            started = Clock::now();
        }
        const auto now = static_cast<std::uint64_t>(
            std::chrono::duration<double>(Clock::now() - started).count() * rate_hz);
        line->put(played, now);
        feed(*server, line->take(now));
        // A thread that was held up does not try to catch up on every missed turn.
        if (Clock::now() - next > pump_interval) next = Clock::now();
    }
}

}  // namespace

Echo::Echo(std::chrono::milliseconds delay) : server_(fake_audio::Server::make()) {
    server_->add(audio_device::Direction::capture, {microphone.id, microphone.name, device_format()});
    server_->add(audio_device::Direction::render, {speaker.id, speaker.name, device_format()});
    server_->set_default(audio_device::Direction::capture, microphone.id);
    server_->set_default(audio_device::Direction::render, speaker.id);
    const auto delay_samples = static_cast<std::uint64_t>(delay.count()) * rate_hz / 1000;
    pump_ = task::Task([server = server_, delay_samples](std::stop_token stop) {
        pump(std::move(stop), server, delay_samples);
    });
}

voice_audio::Selection Echo::selection() const {
    return {microphone, speaker};
}

}  // namespace echo_audio
