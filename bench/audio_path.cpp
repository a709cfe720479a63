// Delay of the call audio path on the test audio server (PULSE_SERVER): from writing a click
// into the test microphone to the 20 ms frame that holds it, and from a playback block to
// the output's monitor. Prints each median in milliseconds.
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/voice_audio_call.h"
#include "pactl.h"
#include "platform/pulse_audio.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using bench::pactl;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Sorts its own copy, so the caller's order stays as it was. An even count gives the upper of the
// two middle values: 1, 2, 3, 4 gives 3. An empty list gives -1, which no real delay can be, and
// the final check relies on that.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// One 32-bit float per frame, so a frame is 4 bytes; the copies into and out of the stream buffers
// below count on that size.
audio_device::WaveFormat mono_float() {
    return audio_device::plain_format(audio_device::tag_ieee_float, 1, 48000, 32);
}

}  // namespace

int main() {
    const std::string prefix = "bench" + std::to_string(getpid());
    // Declared outside the inner block, so the streams and the audio object in it are destroyed
    // before the devices they use.
    const bench::LoopDevices devices(prefix);
    int status = 1;
    {
        auto backend = pulse_audio::connect();
        if (!backend) {
            std::fprintf(stderr, "no audio server: %s\n", backend.error().text().c_str());
            return 1;
        }
        auto feed = (*backend)->endpoint(audio_device::Direction::render, prefix + "_feed");
        auto monitor = (*backend)->endpoint(audio_device::Direction::capture, prefix + "_speaker.monitor");
        auto feeder = (*feed)->open_render({mono_float(), 10ms, false});
        (void)(*feeder)->start();

        voice_audio::Selection selection{{prefix + "_mic", "bench mic"},
                                         {prefix + "_speaker", "bench speaker"}};
        auto audio = voice_audio::Audio::start(selection);
        if (!audio) {
            std::fprintf(stderr, "audio start: %s\n", audio.error().text().c_str());
            return 1;
        }
        auto recorder = (*monitor)->open_capture({mono_float(), 10ms, true});
        (void)(*recorder)->start();

        // Keeps the feed topped up with silence, or with a click when asked.
        auto feed_some = [&](bool click) {
            auto padding = (*feeder)->current_padding();
            // Padding is what is still queued, so the rest of the buffer is free. The cap matters
            // because the subtraction is unsigned: a padding above the buffer size would wrap to a
            // huge count instead of giving 0.
            std::uint32_t frames = (*feeder)->buffer_size() - std::min(*padding, (*feeder)->buffer_size());
            // A full buffer takes nothing, not even a click, so a caller that needs the click
            // written must try again until this returns true.
            if (frames == 0) return false;
            auto buffer = (*feeder)->get_buffer(frames);
            std::vector<float> samples(frames, 0.0F);
            // The click is the first sample of the new frames and plays after whatever the feed
            // had queued, so that wait is part of the measured delay.
            if (click) samples[0] = 0.9F;
            std::memcpy(buffer->data(), samples.data(), frames * 4);
            (void)(*feeder)->release_buffer(frames, false);
            return true;
        };
        // Empties the recorder without blocking. It only ever sets the flag, so the caller must
        // start it at false for each search.
        auto drain_recorder = [&](bool& heard) {
            for (;;) {
                auto size = (*recorder)->next_packet_size();
                if (!size || *size == 0) return;
                auto packet = (*recorder)->get_buffer();
                // A packet may come without data; it counts as silence but still has to be
                // released like the others.
                if (packet->data)
                    for (std::uint32_t i = 0; i < packet->frames; ++i) {
                        float v;
                        std::memcpy(&v, packet->data + i * 4, 4);
                        heard = heard || std::abs(v) > 0.3F;
                    }
                (void)(*recorder)->release_buffer(packet->frames);
            }
        };

        std::vector<double> click_to_frame;
        std::vector<double> block_to_monitor;
        // Each trial adds at most one figure to each list. A click not found within its second
        // adds none, so the printed trial counts can fall below 25.
        for (int trial = 0; trial < 25; ++trial) {
            // Settle with silence.
            auto until = Clock::now() + 200ms;
            // Frames and recorded packets are thrown away here so that a click left from the trial
            // before is not taken for the new one.
            while (Clock::now() < until) {
                feed_some(false);
                while (audio->frames.try_recv()) {
                }
                bool ignored = false;
                drain_recorder(ignored);
                std::this_thread::sleep_for(1ms);
            }
            // Click into the microphone.
            while (!feed_some(true)) std::this_thread::sleep_for(1ms);
            // The clock starts once the click has been handed over, so waiting for room in the
            // feed is not counted.
            auto written = Clock::now();
            auto deadline = written + 1s;
            while (Clock::now() < deadline) {
                // Silence keeps following the click, so the feed does not run dry while the frame
                // is awaited.
                feed_some(false);
                auto frame = audio->frames.try_recv();
                if (frame && std::any_of(frame->samples.begin(), frame->samples.end(),
                                         [](float v) { return std::abs(v) > 0.3F; })) {
                    click_to_frame.push_back(ms(Clock::now() - written));
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            // A block with a click to the speaker.
            voice_audio::Block block(2880, 0.0F);
            // 2880 samples are 60 ms at 48 kHz. The click is the very first, so the block's own
            // length adds nothing to the delay.
            block[0] = 0.9F;
            auto sent = Clock::now();
            (void)audio->playback.try_send(std::move(block));
            deadline = sent + 1s;
            bool heard = false;
            while (Clock::now() < deadline && !heard) {
                feed_some(false);
                // Captured frames are not needed in this half; taking them keeps them from piling
                // up.
                while (audio->frames.try_recv()) {
                }
                drain_recorder(heard);
                if (heard) block_to_monitor.push_back(ms(Clock::now() - sent));
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        const double a = median(click_to_frame);
        const double b = median(block_to_monitor);
        std::printf("capture packet %lld ms, render buffer %lld ms\n",
                    static_cast<long long>(voice_audio::capture_packet_ms.count()),
                    static_cast<long long>(voice_audio::render_buffer_ms.count()));
        std::printf("click_to_frame_median_ms=%.1f (%zu trials)\n", a, click_to_frame.size());
        std::printf("block_to_monitor_median_ms=%.1f (%zu trials)\n", b, block_to_monitor.size());
        std::printf("total_ms=%.1f (goal below 40)\n", a + b);
        // The sum must be strictly below 40: 18 + 21 passes, 20 + 20 does not. Both signs are
        // tested first because a -1 from an empty list would otherwise lower the sum and let a
        // failed run pass.
        status = (a >= 0 && b >= 0 && a + b < 40) ? 0 : 1;
    }
    return status;
}
