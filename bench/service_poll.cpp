// Signed /v2/poll requests per second against one local service holding 1,000 seats,
// from many client threads over HTTPS on loopback, and the client's cost of signing one
// request. Starts its own ferrolin-service (beside this program, or FERROLIN_SERVICE_BINARY)
// with a throwaway certificate and stops it when done.
//
//   bench_service_poll [threads=32] [seconds=5] [seats=1000]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "entry/voice_identity.h"
#include "platform/crypto.h"
#include "platform/https_client.h"
#include "platform/random.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Seat {
    crypto::SigningKey key;
    std::string id;
    std::string key_b64;
};

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

int run(std::vector<std::string> args, const char* out_file = nullptr, int* out_pipe = nullptr,
        pid_t* child = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int pipe_fds[2] = {-1, -1};
    if (out_pipe) {
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, out_file ? out_file : "/dev/null",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (out_pipe) {
        ::close(pipe_fds[1]);
        *out_pipe = pipe_fds[0];
    }
    if (spawned != 0) return -1;
    if (child) {
        *child = pid;
        return 0;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_line(int fd, Clock::time_point deadline) {
    std::string line;
    char c = 0;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        if (::read(fd, &c, 1) <= 0) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

fs::path service_binary() {
    if (const char* set = std::getenv("FERROLIN_SERVICE_BINARY"); set && *set) return set;
    return fs::read_symlink("/proc/self/exe").parent_path() / "ferrolin-service";
}

double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    std::size_t at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

}  // namespace

int main(int argc, char** argv) {
    int threads = argc > 1 ? std::atoi(argv[1]) : 32;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    int seat_count = argc > 3 ? std::atoi(argv[3]) : 1000;
    if (threads < 1 || seconds < 1 || seat_count < threads) {
        std::fprintf(stderr, "usage: bench_service_poll [threads] [seconds] [seats >= threads]\n");
        return 2;
    }
    if (!crypto::initialise()) return 1;

    fs::path dir = fs::temp_directory_path() / ("ferrolin-bench-" + random_source::uuid_v4());
    fs::create_directories(dir);
    std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    if (run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
             "subjectAltName=IP:127.0.0.1"}) != 0) {
        std::fprintf(stderr, "openssl failed\n");
        return 1;
    }
    int out = -1;
    pid_t service = -1;
    std::string log = (dir / "service.log").string();
    if (run({service_binary().string(), "--listen", "127.0.0.1:0", "--cert", cert, "--key", key, "--db",
             (dir / "service.sqlite3").string(), "--introduction-key", (dir / "introduction.key").string(),
             "--workers", std::to_string(std::max(64, threads + 8))},
            log.c_str(), &out, &service) != 0) {
        std::fprintf(stderr, "cannot start %s\n", service_binary().c_str());
        return 1;
    }
    std::string listening;
    auto start_deadline = Clock::now() + std::chrono::seconds(20);
    while (!listening.starts_with("LISTENING=") && Clock::now() < start_deadline)
        listening = read_line(out, start_deadline);
    if (!listening.starts_with("LISTENING=")) {
        std::fprintf(stderr, "service did not start\n");
        ::kill(service, SIGKILL);
        ::waitpid(service, nullptr, 0);
        return 1;
    }
    std::string url = "https://" + listening.substr(10) + "/v2/poll";
    ::setenv("FERROLIN_CA_FILE", cert.c_str(), 1);

    std::vector<Seat> seats;
    for (int i = 0; i < seat_count; ++i) {
        std::string seed(32, '\0');
        (void)random_source::fill({reinterpret_cast<unsigned char*>(seed.data()), seed.size()});
        auto k = crypto::SigningKey::from_seed(seed);
        char id[40];
        std::snprintf(id, sizeof id, "install-bench-%05d", i);
        seats.push_back({k, id, crypto::base64_encode(k.public_key())});
    }

    // The client's cost of signing one request: payload, Ed25519 and the envelope.
    constexpr int sign_rounds = 20000;
    auto sign_start = Clock::now();
    std::size_t sink = 0;
    for (int i = 0; i < sign_rounds; ++i) {
        const Seat& s = seats[static_cast<std::size_t>(i) % seats.size()];
        sink += voice_identity::envelope(s.key, s.id, "/v2/poll", nlohmann::json::object(), unix_now(),
                                         random_source::uuid_v4())
                    ->size();
    }
    double sign_us =
        std::chrono::duration<double, std::micro>(Clock::now() - sign_start).count() / sign_rounds;

    auto client = *https::Client::build({});
    auto post = [&](const Seat& s) {
        https::Request request{url,
                               {"Content-Type: application/json",
                                std::string(voice_identity::device_key_header) + ": " + s.key_b64},
                               *voice_identity::envelope(s.key, s.id, "/v2/poll", nlohmann::json::object(),
                                                         unix_now(), random_source::uuid_v4())};
        auto reply = client.post(request);
        return reply && reply->status == 200;
    };
    // Every seat binds its key with a first request before the measured run.
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> binders;
        for (int t = 0; t < threads; ++t)
            binders.emplace_back([&, t] {
                for (std::size_t i = static_cast<std::size_t>(t); i < seats.size();
                     i += static_cast<std::size_t>(threads))
                    if (!post(seats[i])) ++failures;
            });
    }

    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
    auto run_deadline = Clock::now() + std::chrono::seconds(seconds);
    auto run_start = Clock::now();
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                auto& mine = latencies[static_cast<std::size_t>(t)];
                std::size_t i = static_cast<std::size_t>(t);
                while (Clock::now() < run_deadline) {
                    auto begun = Clock::now();
                    if (!post(seats[i])) ++failures;
                    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
                    i = (i + static_cast<std::size_t>(threads)) % seats.size();
                }
            });
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - run_start).count();

    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    std::printf("seats %d, client threads %d, %.1f s, %zu requests, %d failed\n", seat_count, threads,
                elapsed, all.size(), failures.load());
    std::printf("throughput %.0f requests/s\n", static_cast<double>(all.size()) / elapsed);
    std::printf("latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(all, 0.50),
                percentile(all, 0.99), all.empty() ? 0.0 : all.back());
    std::printf("signing one request %.1f us (checksum %zu)\n", sign_us, sink % 10);

    ::kill(service, SIGTERM);
    int status = 0;
    auto stop_deadline = Clock::now() + std::chrono::seconds(10);
    while (::waitpid(service, &status, WNOHANG) == 0) {
        if (Clock::now() > stop_deadline) {
            ::kill(service, SIGKILL);
            ::waitpid(service, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(out);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return failures.load() == 0 ? 0 : 1;
}
