// The least a seat in a call can cost with this media stack on this machine: what is left
// of a call when the audio devices, the playback queue and everything else of ours are taken
// away. Two processes, each one peer of the real WebRTC stack over loopback, send each other
// one Opus packet every 20 ms (a frame of the codec's defaults, encoded on a thread woken
// every 20 ms, as the sender does) and decode what arrives (as the receiver does), with their
// threads on one core as in a call. Beside them a bare loop of 3 ms sleeps shows what the
// audio pass costs before it does anything. Each figure is a share of one core by clock
// ticks (as bench/call measures a seat) and by the scheduler's run time.
//
//   bench_media_floor [seconds=30] [clicks|voice]
#include <opus.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clicks.h"
#include "entry/call_media.h"
#include "platform/core_share.h"
#include "platform/runtime.h"
#include "platform/task.h"
#include "platform/webrtc_peer.h"
#include "threads.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int sample_rate_hz = 48000;
constexpr int frame_samples = 960;
constexpr auto frame_interval = 20ms;

// What the process or one of its threads has used so far.
struct Use {
    double ticks = 0;   // user and system clock ticks
    double run_ns = 0;  // the scheduler's own run time
};

double schedstat_ns(const fs::path& task) {
    double ns = 0;
    std::ifstream(task / "schedstat") >> ns;
    return ns;
}

Use use_of_thread(pid_t tid) {
    const fs::path task = "/proc/self/task/" + std::to_string(tid);
    return {double(bench::stat_ticks(task / "stat")), schedstat_ns(task)};
}

// Threads that ended took their run time with them, but their ticks stay in the process's.
Use use_of_process() {
    Use use{double(bench::stat_ticks("/proc/self/stat")), 0};
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc/self/task", ignored))
        use.run_ns += schedstat_ns(entry.path());
    return use;
}

struct Share {
    double by_ticks = 0;
    double by_run_time = 0;
};

Share share_between(const Use& before, const Use& after, double seconds) {
    const double tick = double(::sysconf(_SC_CLK_TCK));
    return {(after.ticks - before.ticks) / tick / seconds * 100,
            (after.run_ns - before.run_ns) / 1e7 / seconds};
}

double thread_cpu_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

// What the microphone hears. Clicks: what bench/call writes into a seat's microphone. Voice: two partials
// under a slow swell with some noise, on which the encoder does the work it does on speech.
enum class Signal { clicks, voice };

class Microphone {
  public:
    explicit Microphone(Signal signal, std::uint32_t seed) : signal_(signal), clicks_(seed), random_(seed) {}

    void fill(std::vector<float>& frame) {
        for (auto& sample : frame) sample = signal_ == Signal::clicks ? clicks_.next(true) : voice();
    }

  private:
    std::uint32_t next_random() { return random_ = random_ * 1664525u + 1013904223u; }

    float voice() {
        const double t = double(position_++) / sample_rate_hz;
        const double swell = 0.5 + 0.5 * std::sin(2 * M_PI * 3.1 * t);
        return float(swell * (0.25 * std::sin(2 * M_PI * 220 * t) + 0.12 * std::sin(2 * M_PI * 660 * t)) +
                     0.02 * (double(next_random() >> 8) / double(1 << 24) - 0.5));
    }

    Signal signal_;
    bench::ClickTrain clicks_;
    std::uint32_t random_;
    std::uint64_t position_ = 0;
};

std::vector<std::uint8_t> rtp_packet(std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc,
                                     std::span<const unsigned char> payload) {
    std::vector<std::uint8_t> packet = {0x80,
                                        std::uint8_t(call_media::payload_type),
                                        std::uint8_t(sequence >> 8),
                                        std::uint8_t(sequence),
                                        std::uint8_t(timestamp >> 24),
                                        std::uint8_t(timestamp >> 16),
                                        std::uint8_t(timestamp >> 8),
                                        std::uint8_t(timestamp),
                                        std::uint8_t(ssrc >> 24),
                                        std::uint8_t(ssrc >> 16),
                                        std::uint8_t(ssrc >> 8),
                                        std::uint8_t(ssrc)};
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// What one peer reports that the run waits for.
class Events : public webrtc_peer::Handler {
  public:
    void on_ice_gathering_state_change(webrtc_peer::IceGatheringState state) override {
        update([&] { gathered = gathered || state == webrtc_peer::IceGatheringState::complete; });
    }
    void on_connection_state_change(webrtc_peer::ConnectionState state) override {
        update([&] { connected = state == webrtc_peer::ConnectionState::connected; });
    }
    void on_track(std::shared_ptr<webrtc_peer::RemoteTrack> remote) override {
        update([&] {
            if (!track) track = std::move(remote);
        });
    }

    template <typename Predicate>
    bool wait(Predicate predicate, std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(mutex);
        return wake.wait_for(lock, limit, [&] { return predicate(*this); });
    }

    std::mutex mutex;
    std::condition_variable wake;
    bool gathered = false;
    bool connected = false;
    std::shared_ptr<webrtc_peer::RemoteTrack> track;

  private:
    template <typename Change>
    void update(Change change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        wake.notify_all();
    }
};

bool write_line(int fd, std::string line) {
    line += '\n';
    for (std::size_t done = 0; done < line.size();) {
        const auto wrote = ::write(fd, line.data() + done, line.size() - done);
        if (wrote <= 0) return false;
        done += std::size_t(wrote);
    }
    return true;
}

std::optional<std::string> read_line(int fd) {
    std::string line;
    for (char c = 0;;) {
        if (::read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

// What one peer measured, sent to the parent as one line.
struct PeerResult {
    Share process;
    Share opus;
    long sent = 0;
    long received = 0;
};

// The offer and answer go over `signalling` as JSON lines; the caller offers.
std::optional<std::string> connect(webrtc_peer::Peer& peer, Events& events, bool caller, int signalling) {
    auto publish = [&]() -> std::optional<std::string> {
        if (!events.wait([](Events& e) { return e.gathered; })) return "gathering did not complete";
        auto description = peer.local_description();
        if (!description || !write_line(signalling, webrtc_peer::to_json(*description)))
            return "could not send the description";
        return std::nullopt;
    };
    auto apply_remote = [&]() -> std::optional<std::string> {
        auto line = read_line(signalling);
        if (!line) return "the other peer went away";
        auto remote = webrtc_peer::description_from_json(*line);
        if (!remote) return remote.error().text();
        if (auto applied = peer.set_remote_description(*remote); !applied) return applied.error().text();
        return std::nullopt;
    };
    if (caller) {
        auto offer = peer.create_offer();
        if (!offer) return offer.error().text();
        if (auto set = peer.set_local_description(*offer); !set) return set.error().text();
        if (auto failed = publish()) return failed;
        if (auto failed = apply_remote()) return failed;
    } else {
        if (auto failed = apply_remote()) return failed;
        auto answer = peer.create_answer();
        if (!answer) return answer.error().text();
        if (auto set = peer.set_local_description(*answer); !set) return set.error().text();
        if (auto failed = publish()) return failed;
    }
    if (!events.wait([](Events& e) { return e.connected; })) return "never connected";
    return std::nullopt;
}

// One peer of the pair, in a process of its own: sends a frame every 20 ms, decodes what
// comes, and measures itself over `seconds` after a settling second.
int run_peer(bool caller, int signalling, int report, int seconds, Signal signal) {
    if (auto built = runtime::build(); !built) {
        std::fprintf(stderr, "runtime: %s\n", built.error().text().c_str());
        return 1;
    }
    auto engine = call_media::build_media_engine();
    if (!engine) return 1;
    auto events = std::make_shared<Events>();
    auto peer = webrtc_peer::Peer::create(call_media::peer_configuration(*engine), events);
    if (!peer) {
        std::fprintf(stderr, "peer: %s\n", peer.error().text().c_str());
        return 1;
    }
    auto track = call_media::make_track(*engine);
    if (auto added = (*peer)->add_track(track); !added) return 1;
    if (auto failed = connect(**peer, *events, caller, signalling)) {
        std::fprintf(stderr, "%s: %s\n", caller ? "caller" : "callee", failed->c_str());
        return 1;
    }

    std::atomic<double> opus_ns{0};
    std::atomic<long> sent{0}, received{0};
    auto add_opus = [&](double ns) {
        for (double was = opus_ns.load(); !opus_ns.compare_exchange_weak(was, was + ns);) {
        }
    };
    std::jthread sender([&](std::stop_token stop) {
        task::name_this_thread("sender");
        int status = 0;
        OpusEncoder* encoder = opus_encoder_create(sample_rate_hz, 1, OPUS_APPLICATION_VOIP, &status);
        if (status != OPUS_OK) return;
        std::vector<float> frame(frame_samples);
        std::vector<unsigned char> payload(4000);
        Microphone microphone(signal, caller ? 1 : 2);
        const std::uint32_t ssrc = track->config().ssrc;
        auto next = Clock::now();
        for (std::uint16_t sequence = 0; !stop.stop_requested(); ++sequence) {
            microphone.fill(frame);
            const double before = thread_cpu_ns();
            const int bytes = opus_encode_float(encoder, frame.data(), frame_samples, payload.data(),
                                                opus_int32(payload.size()));
            add_opus(thread_cpu_ns() - before);
            if (bytes > 0) {
                auto written = track->write(rtp_packet(sequence, std::uint32_t(sequence) * frame_samples,
                                                       ssrc, {payload.data(), std::size_t(bytes)}));
                if (written.wait_for(100ms) == std::future_status::ready && written.get()) ++sent;
            }
            next += frame_interval;
            std::this_thread::sleep_until(next);
        }
        opus_encoder_destroy(encoder);
    });
    std::jthread receiver([&](std::stop_token stop) {
        task::name_this_thread("receiver");
        if (!events->wait([](Events& e) { return e.track != nullptr; })) return;
        std::shared_ptr<webrtc_peer::RemoteTrack> remote;
        {
            std::lock_guard lock(events->mutex);
            remote = events->track;
        }
        int status = 0;
        OpusDecoder* decoder = opus_decoder_create(sample_rate_hz, 1, &status);
        if (status != OPUS_OK) return;
        std::vector<float> samples(5760);
        while (!stop.stop_requested()) {
            auto event = remote->next(stop, Clock::now() + 1s);
            if (event.kind == webrtc_peer::TrackEvent::Kind::ended) break;
            if (event.kind != webrtc_peer::TrackEvent::Kind::rtp || event.packet.size() <= 12) continue;
            const double before = thread_cpu_ns();
            const int decoded =
                opus_decode_float(decoder, event.packet.data() + 12, opus_int32(event.packet.size() - 12),
                                  samples.data(), int(samples.size()), 0);
            add_opus(thread_cpu_ns() - before);
            if (decoded > 0) ++received;
        }
        opus_decoder_destroy(decoder);
    });
    auto share = core_share::Share::start({.anchor_thread = "sender"});

    std::this_thread::sleep_for(1s);
    const Use before = use_of_process();
    const double opus_before = opus_ns;
    const long sent_before = sent, received_before = received;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Use after = use_of_process();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    PeerResult result{share_between(before, after, wall),
                      {0, (opus_ns - opus_before) / 1e7 / wall},
                      sent - sent_before,
                      received - received_before};
    result.opus.by_ticks = result.opus.by_run_time;

    sender.request_stop();
    sender.join();
    receiver.request_stop();
    receiver.join();
    (*peer)->close(2s);
    char line[256];
    std::snprintf(line, sizeof line, "%f %f %f %ld %ld", result.process.by_ticks, result.process.by_run_time,
                  result.opus.by_run_time, result.sent, result.received);
    return write_line(report, line) ? 0 : 1;
}

std::optional<PeerResult> parse(const std::string& line) {
    PeerResult result;
    if (std::sscanf(line.c_str(), "%lf %lf %lf %ld %ld", &result.process.by_ticks,
                    &result.process.by_run_time, &result.opus.by_run_time, &result.sent,
                    &result.received) != 5)
        return std::nullopt;
    return result;
}

struct Child {
    pid_t pid = -1;
    int report = -1;
};

// Forked before this process starts a thread, so the child begins as a plain program.
Child start_peer(bool caller, int signalling, int seconds, Signal signal) {
    int report[2];
    if (::pipe(report) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        const int status = run_peer(caller, signalling, report[1], seconds, signal);
        std::fflush(nullptr);
        // The stack's own threads may still be ending: leave without running exit handlers.
        ::_exit(status);
    }
    ::close(report[1]);
    return {pid, report[0]};
}

double load_average() {
    double load = -1;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
    const Signal signal = argc > 2 && std::string_view(argv[2]) == "voice" ? Signal::voice : Signal::clicks;
    // Loopback only, as in the tests: host candidates on 127.0.0.1 and a STUN address there.
    ::setenv("FERROLIN_ICE_ADDRESSES", "127.0.0.1", 1);
    ::setenv("FERROLIN_STUN_HOST", "127.0.0.1", 1);

    int signalling[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalling) != 0) return 1;
    const Child caller = start_peer(true, signalling[0], seconds, signal);
    const Child callee = start_peer(false, signalling[1], seconds, signal);
    ::close(signalling[0]);
    ::close(signalling[1]);
    if (caller.pid < 0 || callee.pid < 0) return 1;

    // The sleep loop runs beside the pair for as long as they measure.
    bench::SleepLoop bare;
    const Use bare_before = use_of_thread(bare.tid());
    const auto start = Clock::now();
    auto caller_line = read_line(caller.report);
    auto callee_line = read_line(callee.report);
    const Use bare_after = use_of_thread(bare.tid());
    const Share sleeps =
        share_between(bare_before, bare_after, std::chrono::duration<double>(Clock::now() - start).count());
    int status = 0;
    for (const Child& child : {caller, callee}) {
        int child_status = 0;
        ::waitpid(child.pid, &child_status, 0);
        if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) status = 1;
    }
    const auto a = caller_line ? parse(*caller_line) : std::nullopt;
    const auto b = callee_line ? parse(*callee_line) : std::nullopt;
    if (!a || !b) {
        std::fprintf(stderr, "a peer did not report\n");
        return 1;
    }
    std::printf("media floor over %d s, the microphone hearing %s, load %.1f at the end\n", seconds,
                signal == Signal::clicks ? "clicks" : "voice", load_average());
    for (const auto& [name, peer] : {std::pair{"A", *a}, std::pair{"B", *b}}) {
        std::printf(
            "peer %s: %.2f %% of one core by ticks, %.2f %% by run time, of which Opus %.2f %% and the "
            "stack with the two task threads %.2f %%; %ld packets sent, %ld received\n",
            name, peer.process.by_ticks, peer.process.by_run_time, peer.opus.by_run_time,
            peer.process.by_run_time - peer.opus.by_run_time, peer.sent, peer.received);
    }
    std::printf("bare loop of 3 ms sleeps: %.2f %% of one core by ticks, %.2f %% by run time\n",
                sleeps.by_ticks, sleeps.by_run_time);
    const PeerResult& cheaper = a->process.by_ticks < b->process.by_ticks ? *a : *b;
    std::printf(
        "least a seat in a call costs here, the cheaper peer and the sleeps, by ticks: %.2f %% of one "
        "core (%.2f %% without Opus)\n",
        cheaper.process.by_ticks + sleeps.by_ticks,
        cheaper.process.by_ticks - cheaper.opus.by_run_time + sleeps.by_ticks);
    return status;
}
