// What the call audio thread costs on its own, on the test audio server (PULSE_SERVER): a
// running voice_audio::Audio with a microphone fed continuously, a 20 ms block of remote
// audio queued every 20 ms (as the receiver does) and its frames taken as they come (as the
// sender does). Prints the audio thread's CPU (its scheduler run time, not clock ticks),
// wakeups and passes per second, beside a bare loop of 3 ms sleeps measured the same way.
//
//   bench_audio_pass [seconds=20]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/voice_audio_call.h"
#include "pactl.h"
#include "platform/pulse_audio.h"
#include "threads.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using bench::pactl;
using bench::SleepLoop;

audio_device::WaveFormat mono_float() {
    return audio_device::plain_format(audio_device::tag_ieee_float, 1, 48000, 32);
}

// A thread's time on a CPU (ns) and its context switches, from the scheduler's own counts.
struct Use {
    double run_ns = 0;
    double switches = 0;
};

Use use_of(pid_t tid) {
    Use use;
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream(task + "/schedstat") >> use.run_ns;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
            use.switches += std::atof(line.c_str() + line.find(':') + 1);
    return use;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
    const std::string prefix = "pass" + std::to_string(getpid());
    const bench::LoopDevices devices(prefix);
    int status = 1;
    {
        auto backend = pulse_audio::connect();
        if (!backend) {
            std::fprintf(stderr, "no audio server: %s\n", backend.error().text().c_str());
            return 1;
        }
        auto feed = (*backend)->endpoint(audio_device::Direction::render, prefix + "_feed");
        if (!feed) {
            std::fprintf(stderr, "no feed sink: %s\n", feed.error().text().c_str());
            return 1;
        }
        auto feeder = (*feed)->open_render({mono_float(), 20ms, false});
        if (!feeder) {
            std::fprintf(stderr, "feed: %s\n", feeder.error().text().c_str());
            return 1;
        }
        (void)(*feeder)->start();
        // The feed is attached before the microphone opens, so the microphone runs at once.
        std::jthread feeding([&](std::stop_token token) {
            std::vector<float> tone;
            std::uint64_t position = 0;
            while (!token.stop_requested()) {
                auto padding = (*feeder)->current_padding();
                if (!padding) return;
                const std::uint32_t free =
                    (*feeder)->buffer_size() - std::min(*padding, (*feeder)->buffer_size());
                if (free > 0) {
                    auto buffer = (*feeder)->get_buffer(free);
                    if (!buffer) return;
                    tone.resize(free);
                    for (auto& sample : tone) sample = 0.3F * std::sin(double(position++) * 0.0573);
                    std::memcpy(buffer->data(), tone.data(), free * sizeof(float));
                    (void)(*feeder)->release_buffer(free, false);
                }
                std::this_thread::sleep_for(2ms);
            }
        });

        voice_audio::Selection selection{{prefix + "_mic", "bench mic"},
                                         {prefix + "_speaker", "bench speaker"}};
        auto audio = voice_audio::Audio::start(selection);
        if (!audio) {
            std::fprintf(stderr, "audio start: %s\n", audio.error().text().c_str());
            return 1;
        }
        std::atomic<long> frames{0};
        std::jthread sender([&](std::stop_token token) {
            while (!token.stop_requested())
                if (audio->frames.recv_for(100ms, token)) ++frames;
        });
        // Remote audio at the rate it comes in a call: one 20 ms block every 20 ms.
        std::jthread receiver([&](std::stop_token token) {
            auto next = Clock::now();
            std::uint64_t position = 0;
            while (!token.stop_requested()) {
                voice_audio::Block block(960);
                for (auto& sample : block) sample = 0.2F * std::sin(double(position++) * 0.0412);
                (void)audio->playback.try_send(std::move(block));
                next += 20ms;
                std::this_thread::sleep_until(next);
            }
        });
        SleepLoop bare;
        const pid_t audio_tid = bench::thread_named(::getpid(), "audio");
        if (audio_tid == 0) {
            std::fprintf(stderr, "no audio thread\n");
            return 1;
        }
        std::this_thread::sleep_for(2s);  // past the start and the first settle
        const Use audio_before = use_of(audio_tid), bare_before = use_of(bare.tid());
        const long frames_before = frames;
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const Use audio_after = use_of(audio_tid), bare_after = use_of(bare.tid());
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const long frames_taken = frames - frames_before;
        auto share = [&](const Use& before, const Use& after) {
            return (after.run_ns - before.run_ns) / wall / 1e7;
        };
        auto rate = [&](const Use& before, const Use& after) {
            return (after.switches - before.switches) / wall;
        };
        std::printf("audio thread: %.2f %% of one core, %.0f wakeups/s, %.1f us per wakeup\n",
                    share(audio_before, audio_after), rate(audio_before, audio_after),
                    (audio_after.run_ns - audio_before.run_ns) / 1e3 /
                        std::max(1.0, audio_after.switches - audio_before.switches));
        std::printf("bare 3 ms sleep loop: %.2f %% of one core, %.0f wakeups/s, %.1f us per wakeup\n",
                    share(bare_before, bare_after), rate(bare_before, bare_after),
                    (bare_after.run_ns - bare_before.run_ns) / 1e3 /
                        std::max(1.0, bare_after.switches - bare_before.switches));
        std::printf("frames: %.1f/s; playback: %llu underruns, %llu dry runs; load %.1f\n",
                    frames_taken / wall, static_cast<unsigned long long>(audio->counters->underruns.load()),
                    static_cast<unsigned long long>(audio->counters->dry_runs.load()), [] {
                        double load = -1;
                        std::ifstream("/proc/loadavg") >> load;
                        return load;
                    }());
        status = frames_taken > 0 ? 0 : 1;
        receiver.request_stop();
        receiver.join();
        sender.request_stop();
        sender.join();
    }
    return status;
}
