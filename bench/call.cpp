// Two headless seats call each other on loopback through a local ferrolin-service, the real
// WebRTC stack and the test audio server (PULSE_SERVER). Measures the time from Call to
// "Connected" on both sides, the mouth-to-ear delay of clicks written into A's microphone
// as they arrive on B's speaker monitor, and one seat's CPU share and peak memory.
//
// Modes: quiet; busy (a spinning thread on every core at the seats' priority); stall (seat A's
// audio thread shares a core with a real-time competitor that takes it for 30 ms every 2 s).
// Each reports the delay of the first and of the last 20 s apart, and seat A's threads.
//
//   bench_call [clicks=150] [quiet|busy|stall]   (or FERROLIN_BENCH_CALL_MODE=busy scripts/bench call)
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/voice_audio_call.h"
#include "calling/voice_call_media.h"
#include "contacts/inbound_introduction.h"
#include "entry/call_media.h"
#include "pactl.h"
#include "platform/child_process.h"
#include "platform/crypto.h"
#include "platform/pulse_audio.h"
#include "platform/random.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

using bench::pactl;

fs::path beside_me(const char* variable, const char* name) {
    if (const char* set = std::getenv(variable); set && *set) return set;
    return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

// A child with its standard input and output on pipes and its standard error in a file;
// its pid is -1 when it could not start.
child_process::Child spawn(std::vector<std::string> args, const std::map<std::string, std::string>& extra_env,
                           const std::string& err_file) {
    const fs::path program = args.front();
    args.erase(args.begin());
    auto child = child_process::spawn({.program = program,
                                       .arguments = std::move(args),
                                       .environment = child_process::environment(extra_env),
                                       .in = child_process::Pipe{},
                                       .out = child_process::Pipe{},
                                       .err = child_process::File{err_file}});
    return child ? std::move(*child) : child_process::Child{};
}

void stop(child_process::Child& child, int signal_number) {
    child.in.reset();
    if (child.pid <= 0) return;
    child_process::stop(child.pid, signal_number, Clock::now() + 10s);
    child.pid = -1;
}

// One headless seat: its view lines, each stamped when it arrived.
class Seat {
  public:
    Seat(const std::string& name, const fs::path& root, const std::map<std::string, std::string>& env,
         const std::string& microphone, const std::string& speaker)
        : name_(name), home_(root / name) {
        fs::create_directories(home_ / "local");
        auto extra = env;
        extra["LOCALAPPDATA"] = (home_ / "local").string();
        extra["XDG_CONFIG_HOME"] = (home_ / "config").string();
        child_ = spawn({beside_me("FERROLIN_HEADLESS_SEAT", "ferrolin-headless-seat").string(),
                        "--microphone", microphone, "--speaker", speaker},
                       extra, (home_ / "stderr.txt").string());
        reader_ = std::jthread([this](std::stop_token token) {
            while (!token.stop_requested()) {
                auto line = child_process::read_line(child_.out.get(), Clock::now() + 200ms);
                if (!line || line->empty()) continue;
                auto view = json::parse(*line, nullptr, false);
                std::lock_guard lock(mutex_);
                lines_.push_back({Clock::now(), view});
            }
        });
    }
    ~Seat() {
        stop(child_, 0);
        reader_.request_stop();
        reader_.join();
    }

    pid_t pid() const { return child_.pid; }
    void send(const std::string& line) {
        auto text = line + "\n";
        (void)!::write(child_.in.get(), text.data(), text.size());
    }
    // The arrival time of the first line from `from` on that satisfies `predicate`.
    template <typename P>
    std::optional<Clock::time_point> wait(std::size_t from, P predicate, Clock::duration limit) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                for (auto i = from; i < lines_.size(); ++i)
                    if (lines_[i].second.is_object() && predicate(lines_[i].second)) return lines_[i].first;
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }
    std::size_t mark() {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }
    std::string installation_id() const {
        std::ifstream in(home_ / "local" / "Ferrolin" / "Beta" / "installation-id.txt");
        std::string id;
        in >> id;
        return id;
    }
    void add_contact(const std::string& peer) const {
        const auto own = installation_id();
        auto [a, b] = inbound_introduction::seat_order(own, peer);
        const inbound_introduction::ContactRelationship record{
            std::string(inbound_introduction::relationship_schema_v2),
            inbound_introduction::contact_id(own, peer),
            a,
            b,
            peer,
            own,
            "entitlement-bench",
            "introduction-bench",
            std::string(64, '0'),
            1700000000,
        };
        const auto folder = home_ / "local" / "Ferrolin" / "Contacts";
        fs::create_directories(folder);
        std::ofstream(folder / (record.contact_id + ".json")) << inbound_introduction::to_file_text(record);
    }

  private:
    std::string name_;
    fs::path home_;
    child_process::Child child_;
    std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, json>> lines_;
    std::jthread reader_;
};

audio_device::WaveFormat mono_float() {
    return audio_device::plain_format(audio_device::tag_ieee_float, 1, 48000, 32);
}

// Records a source and notes when each loud onset (after at least 100 ms of quiet) was
// captured: the packet's arrival time less the samples that followed the onset in it.
class OnsetRecorder {
  public:
    explicit OnsetRecorder(std::string source) {
        thread_ = std::jthread([this, source = std::move(source)](std::stop_token token) {
            auto backend = pulse_audio::connect(token);
            if (!backend) return;
            auto endpoint = (*backend)->endpoint(audio_device::Direction::capture, source);
            if (!endpoint) return;
            auto stream = (*endpoint)->open_capture({mono_float(), 5ms, true});
            if (!stream || !(*stream)->start()) return;
            std::size_t quiet = 0;
            while (!token.stop_requested()) {
                for (;;) {
                    auto size = (*stream)->next_packet_size();
                    if (!size || *size == 0) break;
                    auto now = Clock::now();
                    auto packet = (*stream)->get_buffer();
                    for (std::uint32_t i = 0; packet->data && i < packet->frames; ++i) {
                        float v;
                        std::memcpy(&v, packet->data + i * 4, 4);
                        if (std::fabs(v) > 0.2F) {
                            if (quiet >= 4800) {
                                auto at = now - std::chrono::microseconds((packet->frames - i) * 1000000ull /
                                                                          48000);
                                std::lock_guard lock(mutex_);
                                onsets_.push_back(at);
                            }
                            quiet = 0;
                        } else {
                            ++quiet;
                        }
                    }
                    (void)(*stream)->release_buffer(packet->frames);
                }
                std::this_thread::sleep_for(500us);
            }
        });
    }
    std::vector<Clock::time_point> onsets() {
        std::lock_guard lock(mutex_);
        return onsets_;
    }

  private:
    std::mutex mutex_;
    std::vector<Clock::time_point> onsets_;
    std::jthread thread_;
};

struct ProcessUse {
    double cpu_seconds = 0;
    long hwm_kb = 0;
};

ProcessUse process_use(pid_t pid) {
    ProcessUse use;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoul(field);
            if (i == 15) stime = std::stoul(field);
        }
        use.cpu_seconds = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) use.hwm_kb = std::atol(line.c_str() + 6);
    return use;
}

// CPU ticks of each named thread of a process (threads of one name added up).
std::map<std::string, unsigned long> thread_ticks(pid_t pid) {
    std::map<std::string, unsigned long> ticks;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(tasks, ignored)) {
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoul(field);
            if (i == 15) stime = std::stoul(field);
        }
        ticks[text.substr(open + 1, close - open - 1)] += utime + stime;
    }
    return ticks;
}

// The id of a process's thread with the given name, 0 when there is none.
pid_t thread_named(pid_t pid, const std::string& name) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream comm(entry.path() / "comm");
        std::string found;
        std::getline(comm, found);
        if (found == name) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    return 0;
}

// Load for the busy mode: one spinning thread per core at the default priority.
class BusyLoops {
  public:
    BusyLoops() {
        for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i)
            loops_.emplace_back([](std::stop_token token) {
                std::uint64_t spin = 0;
                while (!token.stop_requested()) spin = spin + 1;
                asm volatile("" : : "r"(spin));
            });
    }

  private:
    std::vector<std::jthread> loops_;
};

// The stall mode: seat A's audio thread is moved to the last core, where a real-time thread
// takes the core for 30 ms every 2 s, as a busy machine would deschedule it.
class Staller {
  public:
    explicit Staller(pid_t audio_thread) {
        const int core = static_cast<int>(std::thread::hardware_concurrency()) - 1;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core, &set);
        if (audio_thread <= 0 || sched_setaffinity(audio_thread, sizeof set, &set) != 0) return;
        thread_ = std::jthread([this, set](std::stop_token token) {
            (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            sched_param param{};
            param.sched_priority = 10;
            if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) return;
            while (!token.stop_requested()) {
                std::this_thread::sleep_for(2s);
                const auto until = Clock::now() + 30ms;
                while (Clock::now() < until) {
                }
                ++stalls_;
            }
        });
        armed_ = true;
    }
    bool armed() const { return armed_; }
    int stalls() const { return stalls_.load(); }

  private:
    bool armed_ = false;
    std::atomic<int> stalls_{0};
    std::jthread thread_;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * double(v.size() - 1))];
}

bool status_is(const json& v, std::string_view status) {
    return v.value("status", "") == status;
}

int run_calls(Seat& a, Seat& b, const std::string& prefix, int clicks, const std::string& mode) {
    auto ready = [](const json& v) {
        return v.value("calling_enabled", false) && v.value("signaling_up", false);
    };
    if (!a.wait(0, ready, 20s) || !b.wait(0, ready, 20s)) {
        std::fprintf(stderr, "seats did not start\n");
        return 1;
    }
    a.add_contact(b.installation_id());
    b.add_contact(a.installation_id());

    // The clicks: silence into A's microphone with a 5 ms burst every 400 ms.
    std::atomic<int> clicks_written{0};
    std::vector<Clock::time_point> written;
    std::mutex written_mutex;
    std::atomic<bool> clicking{false};
    std::jthread feeder([&](std::stop_token token) {
        auto backend = pulse_audio::connect(token);
        if (!backend) return;
        auto endpoint = (*backend)->endpoint(audio_device::Direction::render, prefix + "a_feed");
        if (!endpoint) return;
        auto stream = (*endpoint)->open_render({mono_float(), 10ms, false});
        if (!stream || !(*stream)->start()) return;
        std::uint64_t index = 0;
        std::uint64_t next_click = 0;
        while (!token.stop_requested()) {
            auto padding = (*stream)->current_padding();
            if (!padding) return;
            std::uint32_t frames = (*stream)->buffer_size() - std::min(*padding, (*stream)->buffer_size());
            if (frames > 0) {
                auto buffer = (*stream)->get_buffer(frames);
                for (std::uint32_t i = 0; i < frames; ++i, ++index) {
                    if (clicking && next_click == 0) next_click = index + 4800;
                    float v = 0;
                    if (next_click && index >= next_click && index < next_click + 240)
                        v = 0.8F *
                            float(std::sin(2 * M_PI * 1000.0 * double(index - next_click) / 48000.0) >= 0
                                      ? 1
                                      : -1);
                    if (next_click && index == next_click) {
                        std::lock_guard lock(written_mutex);
                        written.push_back(Clock::now());
                        ++clicks_written;
                    }
                    if (next_click && index == next_click + 240) next_click = clicking ? index + 19200 : 0;
                    std::memcpy(buffer->data() + i * 4, &v, 4);
                }
                (void)(*stream)->release_buffer(frames, false);
            }
            std::this_thread::sleep_for(1ms);
        }
    });

    std::vector<double> connect_a, connect_b;
    std::vector<double> mouth_to_ear, feed_to_ear;
    std::vector<double> first_20s, last_20s;
    std::map<std::string, unsigned long> ticks_before, ticks_after;
    int stalls = -1;
    ProcessUse use_before{}, use_after{};
    double cpu_wall = 0;
    for (int call = 1; call <= 3; ++call) {
        const auto a_mark = a.mark(), b_mark = b.mark();
        const auto called = Clock::now();
        a.send("call " + b.installation_id());
        if (!b.wait(
                b_mark, [](const json& v) { return v.value("incoming", false); }, 20s)) {
            std::fprintf(stderr, "call %d never rang\n", call);
            return 1;
        }
        b.send("answer");
        auto at_a = a.wait(
            a_mark, [](const json& v) { return status_is(v, "Connected"); }, 20s);
        auto at_b = b.wait(
            b_mark, [](const json& v) { return status_is(v, "Connected"); }, 20s);
        if (!at_a || !at_b) {
            std::fprintf(stderr, "call %d never connected\n", call);
            return 1;
        }
        connect_a.push_back(ms(*at_a - called));
        connect_b.push_back(ms(*at_b - called));
        if (call == 1) {
            OnsetRecorder mouth(prefix + "a_mic");
            OnsetRecorder ear(prefix + "b_speaker.monitor");
            std::optional<BusyLoops> busy;
            std::optional<Staller> staller;
            if (mode == "busy") busy.emplace();
            if (mode == "stall") {
                staller.emplace(thread_named(a.pid(), "audio"));
                if (!staller->armed()) std::fprintf(stderr, "stall mode: no audio thread to pin\n");
            }
            std::this_thread::sleep_for(500ms);
            use_before = process_use(a.pid());
            ticks_before = thread_ticks(a.pid());
            const auto cpu_start = Clock::now();
            clicking = true;
            const auto limit = Clock::now() + std::chrono::seconds(clicks) / 2 + 10s;
            while (clicks_written < clicks && Clock::now() < limit) std::this_thread::sleep_for(10ms);
            clicking = false;
            std::this_thread::sleep_for(500ms);
            use_after = process_use(a.pid());
            ticks_after = thread_ticks(a.pid());
            cpu_wall = std::chrono::duration<double>(Clock::now() - cpu_start).count();
            if (staller) stalls = staller->stalls();
            busy.reset();
            staller.reset();
            const auto clicks_end = cpu_start + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(cpu_wall));
            auto heard = ear.onsets();
            auto spoken = mouth.onsets();
            std::vector<Clock::time_point> fed;
            {
                std::lock_guard lock(written_mutex);
                fed = written;
            }
            // Pair each onset at the ear with the latest earlier one at the mouth (clicks are
            // 400 ms apart, the path is far shorter).
            for (auto t : heard) {
                auto m = std::upper_bound(spoken.begin(), spoken.end(), t);
                if (m != spoken.begin() && ms(t - *std::prev(m)) < 300) {
                    const double delay = ms(t - *std::prev(m));
                    mouth_to_ear.push_back(delay);
                    if (t < cpu_start + 20s) first_20s.push_back(delay);
                    if (t > clicks_end - 20s) last_20s.push_back(delay);
                }
                auto f = std::upper_bound(fed.begin(), fed.end(), t);
                if (f != fed.begin() && ms(t - *std::prev(f)) < 300)
                    feed_to_ear.push_back(ms(t - *std::prev(f)));
            }
        }
        const auto a_end = a.mark(), b_end = b.mark();
        a.send("hangup");
        if (!a.wait(
                a_end, [](const json& v) { return status_is(v, "Ended"); }, 10s) ||
            !b.wait(
                b_end, [](const json& v) { return !v.value("busy", true); }, 10s)) {
            std::fprintf(stderr, "call %d did not end\n", call);
            return 1;
        }
    }
    {
        const double cpu_share = (use_after.cpu_seconds - use_before.cpu_seconds) / cpu_wall * 100;
        const auto hwm = process_use(a.pid()).hwm_kb;
        const double m50 = percentile(mouth_to_ear, 0.5), m95 = percentile(mouth_to_ear, 0.95);
        std::printf("Call to Connected, first call in the process: A %.0f ms, B %.0f ms (goal under 1500)\n",
                    connect_a[0], connect_b[0]);
        std::printf("Call to Connected, warm calls: A %.0f / %.0f ms, B %.0f / %.0f ms\n", connect_a[1],
                    connect_a[2], connect_b[1], connect_b[2]);
        std::printf(
            "mouth-to-ear (A microphone -> B speaker monitor): median %.1f ms, p95 %.1f ms, %zu of %d clicks"
            " (goal median below 90)\n",
            m50, m95, mouth_to_ear.size(), clicks_written.load());
        std::printf(
            "mode %s; first 20 s: median %.1f ms, p95 %.1f ms (%zu clicks); last 20 s: median %.1f ms, p95 "
            "%.1f ms (%zu clicks)\n",
            mode.c_str(), percentile(first_20s, 0.5), percentile(first_20s, 0.95), first_20s.size(),
            percentile(last_20s, 0.5), percentile(last_20s, 0.95), last_20s.size());
        if (stalls >= 0) std::printf("stalls of A's audio thread: %d of 30 ms\n", stalls);
        std::printf("feed write -> B speaker monitor: median %.1f ms, p95 %.1f ms\n",
                    percentile(feed_to_ear, 0.5), percentile(feed_to_ear, 0.95));
        std::printf(
            "budget: capture packet %lld ms, framing 20 ms, Opus look-ahead 6.5 ms, network ~1 ms, jitter "
            "buffer %u ms,"
            " playback queue and device (render buffer %lld ms) the rest\n",
            static_cast<long long>(voice_audio::capture_packet_ms.count()), call_media::jitter_latency_ms,
            static_cast<long long>(voice_audio::render_buffer_ms.count()));
        std::printf("seat A CPU: %.2f %% of one core over %.1f s of call (goal under 9)\n", cpu_share,
                    cpu_wall);
        std::printf("seat A peak memory (VmHWM): %.1f MB (goal under 40)\n", double(hwm) / 1024);
        std::vector<std::pair<double, std::string>> threads;
        for (const auto& [name, after] : ticks_after) {
            const auto before = ticks_before.contains(name) ? ticks_before.at(name) : 0;
            threads.push_back(
                {double(after - before) / double(::sysconf(_SC_CLK_TCK)) / cpu_wall * 100, name});
        }
        std::sort(threads.rbegin(), threads.rend());
        std::printf("seat A threads (%% of one core):");
        for (std::size_t i = 0; i < threads.size() && i < 10; ++i)
            std::printf(" %s %.2f;", threads[i].second.c_str(), threads[i].first);
        std::printf("\n");
        const bool met = m50 > 0 && m50 < 90 && connect_a[0] < 1500 && connect_b[0] < 1500 && cpu_share < 9 &&
                         hwm < 40 * 1024 && mouth_to_ear.size() >= 50;
        return met ? 0 : 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int clicks = argc > 1 ? std::max(50, std::atoi(argv[1])) : 150;
    const char* mode_set = std::getenv("FERROLIN_BENCH_CALL_MODE");
    const std::string mode = argc > 2 ? argv[2] : mode_set && *mode_set ? mode_set : "quiet";
    if (mode != "quiet" && mode != "busy" && mode != "stall") {
        std::fprintf(stderr, "usage: bench_call [clicks] [quiet|busy|stall]\n");
        return 2;
    }
    if (!crypto::initialise()) return 1;
    const fs::path dir = fs::temp_directory_path() / ("ferrolin-bench-call-" + random_source::uuid_v4());
    fs::create_directories(dir);
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                     key + " -out " + cert +
                     " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                     ">/dev/null 2>&1")
                        .c_str()) != 0) {
        std::fprintf(stderr, "openssl failed\n");
        return 1;
    }
    child_process::Child service =
        spawn({beside_me("FERROLIN_SERVICE_BINARY", "ferrolin-service").string(), "--listen", "127.0.0.1:0",
               "--cert", cert, "--key", key, "--db", (dir / "service.sqlite3").string(), "--introduction-key",
               (dir / "introduction.key").string(), "--stun", "127.0.0.1:19302"},
              {}, (dir / "service.log").string());
    std::string introduction_key, listening;
    for (auto deadline = Clock::now() + 20s; listening.empty() && Clock::now() < deadline;) {
        auto line = child_process::read_line(service.out.get(), deadline).value_or("");
        if (line.starts_with("INTRODUCTION_KEY=")) introduction_key = line.substr(17);
        if (line.starts_with("LISTENING=")) listening = line.substr(10);
    }
    if (listening.empty()) {
        std::fprintf(stderr, "service did not start\n");
        stop(service, SIGKILL);
        return 1;
    }
    const std::map<std::string, std::string> env{{"FERROLIN_SERVICE_URL", "https://" + listening},
                                                 {"FERROLIN_CA_FILE", cert},
                                                 {"FERROLIN_INTRODUCTION_KEY", introduction_key},
                                                 {"FERROLIN_STUN_HOST", "127.0.0.1"},
                                                 {"FERROLIN_ICE_ADDRESSES", "127.0.0.1"}};

    const std::string prefix = "benchcall" + std::to_string(getpid());
    std::vector<std::string> modules;
    for (std::string seat : {"a", "b"}) {
        modules.push_back(pactl("load-module module-null-sink sink_name=" + prefix + seat +
                                "_speaker format=float32le rate=48000 channels=2"));
        modules.push_back(pactl("load-module module-null-sink sink_name=" + prefix + seat +
                                "_feed format=float32le rate=48000 channels=1"));
        modules.push_back(pactl("load-module module-remap-source source_name=" + prefix + seat +
                                "_mic master=" + prefix + seat + "_feed.monitor"));
    }
    int status = 1;
    {
        Seat a("A", dir, env, prefix + "a_mic", prefix + "a_speaker");
        Seat b("B", dir, env, prefix + "b_mic", prefix + "b_speaker");
        status = run_calls(a, b, prefix, clicks, mode);
        a.send("quit");
        b.send("quit");
    }
    for (auto it = modules.rbegin(); it != modules.rend(); ++it)
        if (!it->empty()) pactl("unload-module " + *it);
    stop(service, SIGTERM);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
}
