// Two headless seats call each other on loopback through a local ferrolin-service, the real
// WebRTC stack and the test audio server (PULSE_SERVER). Measures the time from Call to
// "Connected" on both sides (the median of ten calls), the mouth-to-ear delay both ways at
// once (clicks written into each seat's microphone feed, each found on the feed's own monitor
// and on the far seat's speaker monitor), the playback underruns each seat counted, and one
// seat's CPU share, wakeups and peak memory.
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
#include <condition_variable>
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
#include "clicks.h"
#include "contacts/inbound_introduction.h"
#include "entry/call_media.h"
#include "pactl.h"
#include "platform/child_process.h"
#include "platform/crypto.h"
#include "platform/pulse_audio.h"
#include "platform/random.h"
#include "threads.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

using bench::ClickTrain;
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
                        "--microphone", microphone, "--speaker", speaker, "--playback-counters"},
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
    // The status and detail of the seat's last view, for a report of what went wrong.
    std::string last_status() {
        std::lock_guard lock(mutex_);
        for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
            if (it->second.is_object() && it->second.contains("status"))
                return it->second.value("status", "") + " / " + it->second.value("detail", "");
        return "nothing";
    }
    // The playback queue lengths the seat printed from line `from` on, with their times.
    std::vector<std::pair<Clock::time_point, double>> queue_lengths(std::size_t from) {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<Clock::time_point, double>> lengths;
        for (auto i = from; i < lines_.size(); ++i)
            if (lines_[i].second.is_object() && lines_[i].second.contains("playback"))
                lengths.push_back(
                    {lines_[i].first, lines_[i].second["playback"].value("queued_samples", 0.0)});
        return lengths;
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

using bench::stat_ticks;

ProcessUse process_use(pid_t pid) {
    ProcessUse use;
    use.cpu_seconds =
        double(stat_ticks("/proc/" + std::to_string(pid) + "/stat")) / double(::sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) use.hwm_kb = std::atol(line.c_str() + 6);
    return use;
}

struct ThreadUse {
    unsigned long ticks = 0;
    unsigned long switches = 0;  // voluntary and involuntary: how often the thread woke or was put off
};

// CPU ticks and context switches of each named thread of a process (threads of one name
// added up).
std::map<std::string, ThreadUse> thread_use(pid_t pid) {
    std::map<std::string, ThreadUse> use;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(tasks, ignored)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (!std::getline(comm, name)) continue;
        auto& thread = use[name];
        thread.ticks += stat_ticks(entry.path() / "stat");
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:"))
                thread.switches += std::stoul(line.substr(line.find(':') + 1));
    }
    return use;
}

// What the machine charges for waking alone: a thread of the benchmark that only sleeps 3 ms in a
// loop, as the audio pass must, measured by the same clock ticks over the same call. The seat's
// share is read against it: on a virtual machine each wakeup can cost tens of microseconds.
class SleepReference {
  public:
    SleepReference() : ticks_before_(ticks()), since_(Clock::now()) {}
    // % of one core since construction.
    double share() const {
        const double seconds = std::chrono::duration<double>(Clock::now() - since_).count();
        return double(ticks() - ticks_before_) / double(::sysconf(_SC_CLK_TCK)) / seconds * 100;
    }

  private:
    unsigned long ticks() const {
        return stat_ticks("/proc/self/task/" + std::to_string(loop_.tid()) + "/stat");
    }

    bench::SleepLoop loop_;
    unsigned long ticks_before_;
    Clock::time_point since_;
};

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

// Writes a click train into a seat's microphone feed while `clicking` holds. The feed's buffer is 20 ms, as
// long as the seats' own: a shorter one would run the feed's sink, and so the microphone behind it, in blocks
// far shorter than a sound card's, and the seat would wake for each.
class ClickFeeder {
  public:
    ClickFeeder(std::string sink, std::uint32_t seed, const std::atomic<bool>& clicking) {
        thread_ = std::jthread([this, sink = std::move(sink), seed, &clicking](std::stop_token token) {
            auto backend = pulse_audio::connect(token);
            if (!backend) return;
            auto endpoint = (*backend)->endpoint(audio_device::Direction::render, sink);
            if (!endpoint) return;
            auto stream = (*endpoint)->open_render({mono_float(), 20ms, false});
            if (!stream || !(*stream)->start()) return;
            ClickTrain train(seed);
            while (!token.stop_requested()) {
                auto padding = (*stream)->current_padding();
                if (!padding) return;
                std::uint32_t frames =
                    (*stream)->buffer_size() - std::min(*padding, (*stream)->buffer_size());
                if (frames > 0) {
                    auto buffer = (*stream)->get_buffer(frames);
                    for (std::uint32_t i = 0; i < frames; ++i) {
                        const float v = train.next(clicking);
                        std::memcpy(buffer->data() + i * 4, &v, 4);
                    }
                    written_ = train.started();
                    (void)(*stream)->release_buffer(frames, false);
                }
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    int written() const { return written_.load(); }

  private:
    std::atomic<int> written_{0};
    std::jthread thread_;
};

// One direction's delays: each onset at the far speaker paired with the latest earlier onset
// on the speaking seat's microphone (clicks are 400 ms apart or more, the path far shorter).
struct Delays {
    std::vector<double> all, first_20s, last_20s;

    void pair(const std::vector<Clock::time_point>& spoken, const std::vector<Clock::time_point>& heard,
              Clock::time_point start, Clock::time_point end) {
        for (auto t : heard) {
            auto m = std::upper_bound(spoken.begin(), spoken.end(), t);
            if (m == spoken.begin() || ms(t - *std::prev(m)) >= 300) continue;
            const double delay = ms(t - *std::prev(m));
            all.push_back(delay);
            if (t < start + 20s) first_20s.push_back(delay);
            if (t > end - 20s) last_20s.push_back(delay);
        }
    }
    void print(const char* name, int clicks) const {
        std::printf(
            "mouth-to-ear %s: median %.1f ms, p95 %.1f ms, %zu of %d clicks; first 20 s %.1f / %.1f ms (%zu),"
            " last 20 s %.1f / %.1f ms (%zu)\n",
            name, percentile(all, 0.5), percentile(all, 0.95), all.size(), clicks, percentile(first_20s, 0.5),
            percentile(first_20s, 0.95), first_20s.size(), percentile(last_20s, 0.5),
            percentile(last_20s, 0.95), last_20s.size());
    }
    // The last 20 s no more than `drift` above the first 20 s.
    bool held(double drift) const {
        return !first_20s.empty() && !last_20s.empty() &&
               percentile(last_20s, 0.5) <= percentile(first_20s, 0.5) + drift;
    }
};

struct Goals {
    double median, p95, drift;
};

// The targets of each mode; a negative figure is not checked.
Goals goals_of(const std::string& mode) {
    if (mode == "busy") return {85, 95, 5};
    if (mode == "stall") return {-1, -1, 10};
    return {80, 85, -1};
}

bool delays_met(const Delays& d, const Goals& goals) {
    if (d.all.size() < 50) return false;
    if (goals.median >= 0 && percentile(d.all, 0.5) > goals.median) return false;
    if (goals.p95 >= 0 && percentile(d.all, 0.95) > goals.p95) return false;
    return goals.drift < 0 || d.held(goals.drift);
}

// The playback counters a seat prints once a call with audio is over.
std::string playback_counts(Seat& seat, std::size_t from) {
    std::optional<json> counts;
    auto at = seat.wait(
        from,
        [&](const json& v) {
            if (!v.contains("playback")) return false;
            counts = v["playback"];
            return true;
        },
        10s);
    if (!at || !counts) return "no counts";
    return std::to_string(counts->value("underruns", 0ull)) + " underruns, " +
           std::to_string(counts->value("dry_runs", 0ull)) + " dry runs, " +
           std::to_string(counts->value("settles", 0ull)) + " settles, " +
           std::to_string(counts->value("skipped_samples", 0ull)) + " samples skipped";
}

// The median playback queue of the first and of the last 20 s, in ms.
std::pair<double, double> queue_ms(const std::vector<std::pair<Clock::time_point, double>>& lengths,
                                   Clock::time_point start, Clock::time_point end) {
    std::vector<double> first, last;
    for (const auto& [at, samples] : lengths) {
        if (at < start + 20s) first.push_back(samples / 48);
        if (at > end - 20s) last.push_back(samples / 48);
    }
    return {percentile(first, 0.5), percentile(last, 0.5)};
}

struct Measured {
    Delays a_to_b, b_to_a;
    std::pair<double, double> a_queue, b_queue;
    int a_clicks = 0, b_clicks = 0;
    std::map<std::string, ThreadUse> before, after;
    ProcessUse use_before{}, use_after{};
    double wall = 0;
    double sleep_reference = 0;  // % of one core of a bare 3 ms sleep loop beside the call
    int stalls = -1;
};

// The clicks both ways at once over one call, with the load of the mode.
Measured measure_call(Seat& a, Seat& b, const std::string& prefix, int clicks, const std::string& mode) {
    Measured m;
    std::atomic<bool> clicking{false};
    OnsetRecorder a_mouth(prefix + "a_mic"), b_mouth(prefix + "b_mic");
    OnsetRecorder a_ear(prefix + "a_speaker.monitor"), b_ear(prefix + "b_speaker.monitor");
    ClickFeeder a_feed(prefix + "a_feed", 1, clicking), b_feed(prefix + "b_feed", 2, clicking);
    std::optional<BusyLoops> busy;
    std::optional<Staller> staller;
    if (mode == "busy") busy.emplace();
    if (mode == "stall") {
        staller.emplace(bench::thread_named(a.pid(), "audio"));
        if (!staller->armed()) std::fprintf(stderr, "stall mode: no audio thread to pin\n");
    }
    std::this_thread::sleep_for(500ms);
    SleepReference reference;
    m.use_before = process_use(a.pid());
    m.before = thread_use(a.pid());
    const auto start = Clock::now();
    const auto a_from = a.mark(), b_from = b.mark();
    // Once a second: each sample wakes the seats, whose CPU is what is measured, and 20 samples
    // per 20 s window are enough for the queue's median.
    std::jthread sampler([&](std::stop_token token) {
        while (!token.stop_requested()) {
            a.send("playback");
            b.send("playback");
            std::mutex idle;
            std::unique_lock lock(idle);
            std::condition_variable_any().wait_for(lock, token, 1s, [] { return false; });
        }
    });
    clicking = true;
    const auto limit = start + std::chrono::seconds(clicks) * 6 / 10 + 10s;
    while (std::min(a_feed.written(), b_feed.written()) < clicks && Clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    clicking = false;
    std::this_thread::sleep_for(700ms);
    m.use_after = process_use(a.pid());
    m.after = thread_use(a.pid());
    m.sleep_reference = reference.share();
    const auto end = Clock::now();
    m.wall = std::chrono::duration<double>(end - start).count();
    sampler.request_stop();
    sampler.join();
    m.a_queue = queue_ms(a.queue_lengths(a_from), start, end);
    m.b_queue = queue_ms(b.queue_lengths(b_from), start, end);
    if (staller) m.stalls = staller->stalls();
    busy.reset();
    staller.reset();
    m.a_to_b.pair(a_mouth.onsets(), b_ear.onsets(), start, end);
    m.b_to_a.pair(b_mouth.onsets(), a_ear.onsets(), start, end);
    m.a_clicks = a_feed.written();
    m.b_clicks = b_feed.written();
    return m;
}

void print_threads(const Measured& m) {
    std::vector<std::tuple<double, std::string, double>> threads;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    for (const auto& [name, after] : m.after) {
        const auto before = m.before.contains(name) ? m.before.at(name) : ThreadUse{};
        threads.push_back({double(after.ticks - before.ticks) / tick / m.wall * 100, name,
                           double(after.switches - before.switches) / m.wall});
    }
    std::sort(threads.rbegin(), threads.rend());
    std::printf("seat A threads (%% of one core, switches/s):");
    for (std::size_t i = 0; i < threads.size() && i < 12; ++i)
        std::printf(" %s %.2f %.0f;", std::get<1>(threads[i]).c_str(), std::get<0>(threads[i]),
                    std::get<2>(threads[i]));
    std::printf("\n");
}

constexpr int timed_calls = 10;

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

    std::vector<double> connect_a, connect_b;
    int unconnected = 0;
    std::optional<Measured> measured;
    std::string a_counts, b_counts;
    for (int call = 1; call <= timed_calls; ++call) {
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
            std::fprintf(stderr, "call %d never connected; A: %s; B: %s\n", call, a.last_status().c_str(),
                         b.last_status().c_str());
            // Counted, ended and left out of the connect figures; the clicks go into the
            // first call that does connect.
            ++unconnected;
        } else {
            connect_a.push_back(ms(*at_a - called));
            connect_b.push_back(ms(*at_b - called));
        }
        const bool measuring = at_a && at_b && !measured;
        if (measuring) measured = measure_call(a, b, prefix, clicks, mode);
        const auto a_end = a.mark(), b_end = b.mark();
        a.send("hangup");
        if (!a.wait(
                a_end, [](const json& v) { return !v.value("busy", true); }, 10s) ||
            !b.wait(
                b_end, [](const json& v) { return !v.value("busy", true); }, 10s)) {
            std::fprintf(stderr, "call %d did not end\n", call);
            return 1;
        }
        if (measuring) {
            a_counts = playback_counts(a, a_end);
            b_counts = playback_counts(b, b_end);
        }
    }
    if (!measured || connect_a.empty()) {
        std::fprintf(stderr, "no call connected\n");
        return 1;
    }
    const auto& m = *measured;
    const double cpu_share = (m.use_after.cpu_seconds - m.use_before.cpu_seconds) / m.wall * 100;
    const auto hwm = process_use(a.pid()).hwm_kb;
    std::printf("Call to Connected, first connected call in the process: A %.0f ms, B %.0f ms\n",
                connect_a[0], connect_b[0]);
    std::printf(
        "Call to Connected, median of %zu calls: A %.0f ms, B %.0f ms; %d of %d calls never connected\n",
        connect_a.size(), percentile(connect_a, 0.5), percentile(connect_b, 0.5), unconnected, timed_calls);
    std::printf("mode %s, load %.1f at the end\n", mode.c_str(), [] {
        double load = -1;
        std::ifstream("/proc/loadavg") >> load;
        return load;
    }());
    m.a_to_b.print("A -> B", m.a_clicks);
    m.b_to_a.print("B -> A", m.b_clicks);
    std::printf("playback: seat A %s; seat B %s\n", a_counts.c_str(), b_counts.c_str());
    std::printf(
        "playback queue, median of the first / last 20 s: seat A %.1f / %.1f ms, seat B %.1f / %.1f ms\n",
        m.a_queue.first, m.a_queue.second, m.b_queue.first, m.b_queue.second);
    if (m.stalls >= 0) std::printf("stalls of A's audio thread: %d of 30 ms\n", m.stalls);
    std::printf(
        "budget: capture packet %lld ms, framing 20 ms, Opus look-ahead 6.5 ms, network ~1 ms, jitter "
        "buffer %u ms, playback queue from %zu samples settled to %zu before each frame, and device "
        "(render buffer %lld ms) the rest\n",
        static_cast<long long>(voice_audio::capture_packet_ms.count()), call_media::jitter_latency_ms,
        voice_audio::playback_resume, voice_audio::playback_settle_depth,
        static_cast<long long>(voice_audio::render_buffer_ms.count()));
    std::printf("seat A CPU: %.2f %% of one core over %.1f s of call (goal under 5)\n", cpu_share, m.wall);
    std::printf("seat A peak memory (VmHWM): %.1f MB (goal under 40)\n", double(hwm) / 1024);
    print_threads(m);
    std::printf("reference: a bare loop of 3 ms sleeps beside the call costs %.2f %% of one core here\n",
                m.sleep_reference);
    const auto goals = goals_of(mode);
    const bool met =
        delays_met(m.a_to_b, goals) && delays_met(m.b_to_a, goals) && cpu_share < 5 && hwm < 40 * 1024;
    std::printf("goals of mode %s: %s\n", mode.c_str(), met ? "met" : "NOT met");
    return met ? 0 : 1;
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
    int status = 1;
    {
        const bench::LoopDevices a_devices(prefix + "a"), b_devices(prefix + "b");
        Seat a("A", dir, env, prefix + "a_mic", prefix + "a_speaker");
        Seat b("B", dir, env, prefix + "b_mic", prefix + "b_speaker");
        status = run_calls(a, b, prefix, clicks, mode);
        a.send("quit");
        b.send("quit");
    }
    stop(service, SIGTERM);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
}
