// Signed /v2/poll requests per second against one local service holding 1,000 seats,
// from many client threads over HTTPS on loopback, and the client's cost of signing one
// request. Starts its own ferrolin-service (beside this program, or FERROLIN_SERVICE_BINARY)
// with a throwaway certificate and stops it when done.
//
//   bench_service_poll [threads=32] [seconds=5] [seats=1000]
#include <signal.h>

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
#include "platform/child_process.h"
#include "platform/crypto.h"
#include "platform/https_client.h"
#include "platform/random.h"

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
    auto openssl = child_process::spawn(
        {.program = "/usr/bin/openssl",
         .arguments = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1"},
         .environment = child_process::environment()});
    if (!openssl ||
        child_process::stop(openssl->pid, 0, Clock::now() + std::chrono::seconds(60)).exit_status() != 0) {
        std::fprintf(stderr, "openssl failed\n");
        return 1;
    }
    auto service =
        child_process::spawn({.program = service_binary(),
                              .arguments = {"--listen", "127.0.0.1:0", "--cert", cert, "--key", key, "--db",
                                            (dir / "service.sqlite3").string(), "--introduction-key",
                                            (dir / "introduction.key").string(), "--workers",
                                            std::to_string(std::max(64, threads + 8))},
                              .environment = child_process::environment(),
                              .in = child_process::Null{},
                              .out = child_process::Pipe{},
                              .err = child_process::File{dir / "service.log"}});
    if (!service) {
        std::fprintf(stderr, "cannot start %s\n", service_binary().c_str());
        return 1;
    }
    std::string listening;
    auto start_deadline = Clock::now() + std::chrono::seconds(20);
    while (!listening.starts_with("LISTENING=") && Clock::now() < start_deadline)
        listening = child_process::read_line(service->out.get(), start_deadline).value_or("");
    if (!listening.starts_with("LISTENING=")) {
        std::fprintf(stderr, "service did not start\n");
        child_process::stop(service->pid, SIGKILL, Clock::now() + std::chrono::seconds(10));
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

    child_process::stop(service->pid, SIGTERM, Clock::now() + std::chrono::seconds(10));
    service->out.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return failures.load() == 0 ? 0 : 1;
}
