// Devices of its own on the test audio server for one test: an output (a null sink with its
// monitor) and a clocked microphone (a null sink fed by the test, remapped as a source).
// Helpers write into a sink and record from a source through the device layer itself.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/voice_audio.h"
#include "platform/pulse_audio.h"
#include "platform/task.h"
#include "support/fixtures.h"

namespace pulse_fixture {

// A failed run is recorded as a non-fatal test failure and what was printed is still returned,
// possibly nothing. Trailing line ends are cut because the module index printed by load-module
// later goes back as an argument to unload-module.
inline std::string pactl(const std::vector<std::string>& arguments) {
    auto result = fixtures::run("/usr/bin/pactl", arguments, {}, 10);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    auto out = result.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

class Devices {
  public:
    Devices() {
        // The process id keeps test processes on one server apart and the counter keeps instances
        // in one process apart: with process id 4242 the first two speakers are t4242_0_speaker
        // and t4242_1_speaker.
        static std::atomic<int> counter{0};
        prefix_ = "t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        speaker = {prefix_ + "_speaker", prefix_ + "_Speaker_Name"};
        microphone = {prefix_ + "_mic", prefix_ + "_Microphone_Name"};
        feed = prefix_ + "_feed";
        speaker_module =
            load({"module-null-sink", "sink_name=" + speaker.id, "format=float32le", "rate=48000",
                  "channels=2", "sink_properties=device.description=" + speaker.name});
        // What a test plays into this sink comes out of its monitor, which the remapped source
        // below takes as its master, so the sink has to be loaded first.
        feed_module = load({"module-null-sink", "sink_name=" + feed, "format=float32le", "rate=48000",
                            "channels=1", "sink_properties=device.description=" + prefix_ + "_feed"});
        mic_module =
            load({"module-remap-source", "source_name=" + microphone.id, "master=" + feed + ".monitor",
                  "source_properties=device.description=" + microphone.name});
    }
    ~Devices() {
        // Unloads in the reverse of the load order, so the remapped source goes before the sink
        // whose monitor it reads. An empty index means that load printed nothing, so there is
        // nothing to unload.
        for (const auto& module : {mic_module, feed_module, speaker_module})
            if (!module.empty()) fixtures::run("/usr/bin/pactl", {"unload-module", module}, {}, 10);
    }
    Devices(const Devices&) = delete;
    Devices& operator=(const Devices&) = delete;

    voice_audio::Selection selection() const { return {microphone, speaker}; }

    voice_audio::Endpoint speaker;
    voice_audio::Endpoint microphone;
    std::string feed;
    std::string speaker_module;
    std::string feed_module;
    std::string mic_module;

  private:
    std::string load(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "load-module");
        return pactl(arguments);
    }
    std::string prefix_;
};

// Plays `signal(sample index)` into a sink, mono float at 48 kHz, until destroyed.
class Feeder {
  public:
    Feeder(std::string sink, std::function<float(std::uint64_t)> signal) {
        ready_ = false;
        task_ = task::Task([this, sink = std::move(sink), signal = std::move(signal)](std::stop_token stop) {
            auto backend = pulse_audio::connect(stop);
            // A fatal assertion returns only from this lambda: the task ends, the test body goes
            // on and ready() stays false, so a wait for ready() needs its own time limit.
            ASSERT_TRUE(backend) << backend.error().text();
            auto endpoint = (*backend)->endpoint(audio_device::Direction::render, sink);
            ASSERT_TRUE(endpoint) << endpoint.error().text();
            auto format = audio_device::plain_format(audio_device::tag_ieee_float, 1, 48000, 32);
            auto stream = (*endpoint)->open_render({format, std::chrono::milliseconds(20), false});
            ASSERT_TRUE(stream) << stream.error().text();
            ASSERT_TRUE((*stream)->start());
            ready_ = true;
            std::uint64_t index = 0;
            while (!stop.stop_requested()) {
                auto padding = (*stream)->current_padding();
                if (!padding) return;
                // Free space is the buffer size less what is still queued. The clamp keeps the
                // unsigned subtraction from wrapping: a padding of 1000 in a buffer of 960 gives 0
                // frames.
                std::uint32_t frames =
                    (*stream)->buffer_size() - std::min(*padding, (*stream)->buffer_size());
                if (frames > 0) {
                    auto buffer = (*stream)->get_buffer(frames);
                    for (std::uint32_t i = 0; i < frames; ++i) {
                        float value = signal(index++);
                        std::memcpy(buffer->data() + i * 4, &value, 4);
                    }
                    if (!(*stream)->release_buffer(frames, false)) return;
                }
                task::sleep_for(stop, std::chrono::milliseconds(2));
            }
        });
    }
    bool ready() const { return ready_; }

  private:
    std::atomic<bool> ready_;
    // Declared last so that it is destroyed first, while the flag its lambda writes still exists.
    task::Task task_;
};

// Records mono samples (the mean of the channels) from a source until destroyed.
class Recorder {
  public:
    explicit Recorder(std::string source) {
        task_ = task::Task([this, source = std::move(source)](std::stop_token stop) {
            auto backend = pulse_audio::connect(stop);
            ASSERT_TRUE(backend) << backend.error().text();
            auto endpoint = (*backend)->endpoint(audio_device::Direction::capture, source);
            ASSERT_TRUE(endpoint) << endpoint.error().text();
            auto format = audio_device::plain_format(audio_device::tag_ieee_float, 1, 48000, 32);
            auto stream = (*endpoint)->open_capture({format, std::chrono::milliseconds(10), true});
            ASSERT_TRUE(stream) << stream.error().text();
            ASSERT_TRUE((*stream)->start());
            while (!stop.stop_requested()) {
                // Empties the queue before sleeping. A failed size query only ends this inner loop
                // and is tried again after the pause, until a stop is requested.
                for (;;) {
                    auto size = (*stream)->next_packet_size();
                    if (!size || *size == 0) break;
                    auto packet = (*stream)->get_buffer();
                    {
                        std::lock_guard lock(mutex_);
                        for (std::uint32_t i = 0; i < packet->frames; ++i) {
                            float value = 0;
                            // A packet without data counts as silence: zeros are stored for its
                            // frames, so later samples keep their positions.
                            if (packet->data) std::memcpy(&value, packet->data + i * 4, 4);
                            samples_.push_back(value);
                        }
                    }
                    (void)(*stream)->release_buffer(packet->frames);
                }
                task::sleep_for(stop, std::chrono::milliseconds(2));
            }
        });
    }
    std::vector<float> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    // Waits (bounded) until at least `count` samples arrived.
    std::vector<float> wait_for(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (samples_.size() >= count) return samples_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return samples();
    }

  private:
    std::mutex mutex_;
    std::vector<float> samples_;
    task::Task task_;
};

// Returns 0 for a count of 0 instead of dividing by it. Samples 0.5 and -0.5 give a sum of 0.5, a
// mean of 0.25 and a result of 0.5.
inline double rms(const float* begin, std::size_t count) {
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += double(begin[i]) * begin[i];
    return count ? std::sqrt(sum / count) : 0.0;
}

// The divisor is the rate at which Feeder plays, so hz holds only there. At 480 Hz a period is 100
// samples and index 25 gives the full amplitude.
inline std::function<float(std::uint64_t)> sine(double hz, double amplitude) {
    return
        [hz, amplitude](std::uint64_t i) { return float(amplitude * std::sin(2 * M_PI * hz * i / 48000.0)); };
}

}  // namespace pulse_fixture
