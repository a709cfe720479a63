// Signed /v2/poll requests against one local service over HTTPS on loopback. Starts its own
// ferrolin-service (beside this program, or FERROLIN_SERVICE_BINARY) with a throwaway
// certificate and stops it when done.
//
//   bench_service_poll [threads=32] [seconds=5] [seats=1000]
//       requests per second from blocking client threads, and the client's cost of signing
//   bench_service_poll online [seats=10000] [seconds=30] [idle=1000]
//       every seat on its own kept-alive connection polling every 600 ms, idle connections
//       beside them, and one more seat calling one of them at its rate limit: latencies of
//       all and of the called seat, the service's peak memory and CPU
//   bench_service_poll burst [seats=10000] [seconds=30] [new=1000]
//       as online, but the idle connections are new seats that all bind their key (a write
//       each) within 0.2 s of the window's start: latencies over the window and over its
//       first second apart, and of the bindings themselves
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fstream>
#include <optional>
#include <sstream>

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

// A benchmark identity: the signing key, the id put into its envelopes, and the base64 public key
// sent as a header with each request. The encoding is kept so that it is computed once per seat
// and not once per request.
struct Seat {
    crypto::SigningKey key;
    std::string id;
    std::string key_b64;
};

// Wall-clock seconds for the envelopes. Latencies and deadlines use the steady clock instead,
// which a change of the system time does not move.
std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// An empty FERROLIN_SERVICE_BINARY counts as unset. Otherwise the path comes from the
// /proc/self/exe link, so the working directory does not matter.
fs::path service_binary() {
    if (const char* set = std::getenv("FERROLIN_SERVICE_BINARY"); set && *set) return set;
    return fs::read_symlink("/proc/self/exe").parent_path() / "ferrolin-service";
}

// Expects ascending order and does not sort by itself. The rank is cut down to a whole index
// without interpolation: with 1000 samples, p = 0.99 gives 0.99 * 999 = 989.01, so the element at
// 989. An empty vector yields 0, which also keeps size() - 1 from wrapping round.
double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    std::size_t at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

// One ferrolin-service on a loopback port with a throwaway certificate, in a folder of its
// own that goes when it stops.
struct LocalService {
    // Holds the certificate, its key, the database, the introduction key and the log, so removing
    // this one folder clears up everything the run wrote.
    fs::path dir;
    std::string cert;
    child_process::Child child;
    std::string host_port;

    // Makes the certificate, spawns the service and returns only once it has announced its
    // address, so a caller can connect straight away. Each failure prints its reason to stderr and
    // gives nullopt.
    static std::optional<LocalService> start(const std::vector<std::string>& extra) {
        LocalService local;
        local.dir = fs::temp_directory_path() / ("ferrolin-bench-" + random_source::uuid_v4());
        fs::create_directories(local.dir);
        local.cert = (local.dir / "cert.pem").string();
        std::string key = (local.dir / "key.pem").string();
        auto openssl = child_process::spawn(
            {.program = "/usr/bin/openssl",
             .arguments = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", key, "-out", local.cert, "-days", "1", "-subj",
                           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
             .environment = child_process::environment()});
        // Signal 0 delivers nothing to a process, so this waits up to 60 s for openssl to end by
        // itself. The service is given both files on its command line, so they must be complete
        // before it is spawned.
        if (!openssl ||
            child_process::stop(openssl->pid, 0, Clock::now() + std::chrono::seconds(60)).exit_status() !=
                0) {
            std::fprintf(stderr, "openssl failed\n");
            return std::nullopt;
        }
        // Port 0 lets the system choose a free port, so parallel runs do not collide. The two
        // limits are set to 1000000 because thousands of new seats arrive here from a single
        // address within seconds.
        std::vector<std::string> arguments{"--listen",
                                           "127.0.0.1:0",
                                           "--cert",
                                           local.cert,
                                           "--key",
                                           key,
                                           "--db",
                                           (local.dir / "service.sqlite3").string(),
                                           "--introduction-key",
                                           (local.dir / "introduction.key").string(),
                                           "--new-seats-per-minute",
                                           "1000000",
                                           "--max-connections-per-address",
                                           "1000000"};
        // The caller's arguments go after the fixed ones; both modes pass an empty list.
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto service = child_process::spawn({.program = service_binary(),
                                             .arguments = arguments,
                                             .environment = child_process::environment(),
                                             .in = child_process::Null{},
                                             .out = child_process::Pipe{},
                                             .err = child_process::File{local.dir / "service.log"}});
        if (!service) {
            std::fprintf(stderr, "cannot start %s\n", service_binary().c_str());
            return std::nullopt;
        }
        local.child = std::move(*service);
        std::string listening;
        auto start_deadline = Clock::now() + std::chrono::seconds(20);
        // Lines printed before the announcement are read and dropped. A read that yields nothing
        // becomes an empty string, which fails the prefix test like any other line.
        while (!listening.starts_with("LISTENING=") && Clock::now() < start_deadline)
            listening = child_process::read_line(local.child.out.get(), start_deadline).value_or("");
        if (!listening.starts_with("LISTENING=")) {
            std::fprintf(stderr, "service did not start\n");
            child_process::stop(local.child.pid, SIGKILL, Clock::now() + std::chrono::seconds(10));
            return std::nullopt;
        }
        local.host_port = listening.substr(10);
        ::setenv("FERROLIN_CA_FILE", local.cert.c_str(), 1);
        return local;
    }

    // Has to be called by the owner, as no destructor does this work. Call it after the last
    // request and after the last service_usage, which needs the process to be there still.
    void stop() {
        child_process::stop(child.pid, SIGTERM, Clock::now() + std::chrono::seconds(10));
        // The read end is let go only after the service has been told to stop, so output it writes
        // while shutting down still has a reader.
        child.out.reset();
        std::error_code ignored;
        // The error code overload keeps a failed removal from throwing at the end of a finished
        // run.
        fs::remove_all(dir, ignored);
    }
};

// ---- online mode: every seat on its own kept-alive connection ----

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto poll_interval = std::chrono::milliseconds(600);

// What every connection of one client thread records; read once the threads are done.
struct Tally {
    // Polls after a seat's first request only; that first one binds the key and would distort the
    // figures.
    std::vector<double> latencies_ms;
    std::vector<double> first_second_ms;         // polls sent in the window's first second
    std::vector<double> called_ms;               // the seat the flooder calls
    std::vector<double> binding_ms;              // first requests of the seats new in the window
    std::vector<std::vector<double>> by_second;  // polls by the second of the window they were sent in
    // Answers other than 200, and connections that broke after the window's start time was set.
    std::uint64_t failures = 0;
    std::uint64_t idle_closed = 0;
};

// The measured window, shared by every thread: zero until every seat is bound.
struct Window {
    // A steady clock reading in nanoseconds. Zero doubles as the sign that no start has been
    // chosen yet, so seats test for it before they do arithmetic with it.
    std::atomic<std::int64_t> start_ns{0};
    std::int64_t length_ns = 0;
    // Connections that are through with their first request, whether it was answered or failed,
    // and those that could not connect. Counting the failures too lets the main thread's wait end
    // without them.
    std::atomic<int> bound{0};
    std::atomic<int> connect_failures{0};
};

// The same clock and epoch as Clock, so a value can be turned back into a Clock::time_point for a
// timer, as the seats do with the window's start.
std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What a connection does: poll every 600 ms, or send one request and sit idle after it.
// A new seat connects ahead and sends its binding request at a set time in the window.
enum class Role { polling, idle, new_seat };

// One connection as a chain of callbacks: start connects, poll sends, answered records and arms
// the timer for the next poll. Each handler holds a shared_ptr to the seat, so the seat lives as
// long as something is pending and goes when a step starts nothing new; it must therefore be made
// with make_shared. One operation is pending at a time and one thread runs the loop, so members
// and the tally need no lock.
class OnlineSeat : public std::enable_shared_from_this<OnlineSeat> {
  public:
    // `envelopes` are signed ahead, so the client's signing does not crowd the loop that
    // measures the service; when they run out the seat signs as it goes.
    OnlineSeat(asio::io_context& io, asio::ssl::context& tls, Seat seat, std::vector<std::string> envelopes,
               Tally& tally, Window& window, bool called, Role role)
        : stream_(io, tls),
          timer_(io),
          seat_(std::move(seat)),
          envelopes_(std::move(envelopes)),
          tally_(tally),
          window_(window),
          called_(called),
          role_(role) {}

    // Connects after `delay`; a new seat sends its first request `send_after` past the
    // window's start.
    void start(tcp::endpoint endpoint, Clock::duration delay, Clock::duration send_after = {}) {
        // Only the timer is armed on the calling thread; connecting and all that follows happen in
        // handlers on the loop's thread. This matters for the idle and new seats, which are
        // started while the runners are already at work.
        timer_.expires_after(delay);
        timer_.async_wait([self = shared_from_this(), endpoint, send_after](beast::error_code) {
            beast::get_lowest_layer(self->stream_)
                .async_connect(endpoint, [self, send_after](beast::error_code ec) {
                    if (ec) return self->give_up();
                    self->stream_.async_handshake(asio::ssl::stream_base::client,
                                                  [self, send_after](beast::error_code ec) {
                                                      if (ec) return self->give_up();
                                                      // Polling and idle seats bind as soon as the
                                                      // handshake is done. A new seat holds its open
                                                      // connection, so its binding time contains neither
                                                      // the connect nor the handshake.
                                                      if (self->role_ != Role::new_seat) return self->poll();
                                                      self->poll_at(send_after);
                                                  });
                });
        });
    }

  private:
    // Needs the window's start to be set already, which holds because new seats are created after
    // it is stored. If the moment has passed by the end of the handshake, the timer fires at once.
    void poll_at(Clock::duration after_start) {
        std::int64_t start = window_.start_ns.load();
        timer_.expires_at(Clock::time_point(std::chrono::nanoseconds(start)) + after_start);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->poll();
        });
    }

    // Ends the seat: nothing further is started, so the last reference goes with the handler. It
    // also counts as bound, or the main thread would wait out its whole deadline for it.
    void give_up() {
        ++window_.connect_failures;
        ++window_.bound;
    }

    // An idle connection, kept alive after its one request, only notices when the service
    // closes it.
    void sit_idle() {
        // A pending read is what reveals the close, since a connection with no operation on it
        // would not report one. It also keeps the seat alive.
        stream_.async_read_some(
            asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
                // Closed by the service before the window was over.
                std::int64_t end = self->window_.start_ns.load() + self->window_.length_ns;
                // Closes after the window's end do not count, nor does a read cancelled from this
                // side.
                if (ec && ec != asio::error::operation_aborted && steady_ns() < end)
                    ++self->tally_.idle_closed;
            });
    }

    // Sends one request and waits for its answer, for the binding and for the measured polls
    // alike. Before a start is chosen the end test is skipped, so bindings go through; after the
    // window's end the seat closes, and with no new operation it is released.
    void poll() {
        std::int64_t start = window_.start_ns.load();
        std::int64_t now = steady_ns();
        if (start != 0 && now >= start + window_.length_ns) return close();
        // Version 11 means HTTP/1.1, where a connection stays open between requests unless one
        // side says otherwise. The request is a member because the asynchronous write uses it
        // after this function has returned.
        request_ = {http::verb::post, "/v2/poll", 11};
        request_.set(http::field::host, "127.0.0.1");
        request_.set(http::field::content_type, "application/json");
        request_.set(voice_identity::device_key_header, seat_.key_b64);
        if (next_envelope_ < envelopes_.size())
            request_.body() = std::move(envelopes_[next_envelope_++]);
        else
            request_.body() =
                *voice_identity::envelope(seat_.key, seat_.id, "/v2/poll", nlohmann::json::object(),
                                          unix_now(), random_source::uuid_v4());
        // Sets Content-Length from the body, so it has to come after the body is in place.
        request_.prepare_payload();
        // Taken after signing and building, so the latency covers the write, the service and the
        // read but not the client's own preparation.
        sent_ns_ = steady_ns();
        http::async_write(stream_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->fail();
            // Each answer is read into an empty message, so nothing of the previous one is left in
            // it. The buffer is kept, as it may hold bytes read past the end of the last answer.
            self->response_ = {};
            http::async_read(self->stream_, self->buffer_, self->response_,
                             [self](beast::error_code ec, std::size_t) { self->answered(ec); });
        });
    }

    void answered(beast::error_code ec) {
        if (ec) return fail();
        std::int64_t done = steady_ns();
        double ms = static_cast<double>(done - sent_ns_) / 1e6;
        // The first answer is the binding and stays out of the poll latencies. An answer other
        // than 200 still counts as bound, and as a failure. Idle and new seats stop sending here,
        // while polling seats go on to wait for the window.
        if (!bound_) {
            bound_ = true;
            ++window_.bound;
            if (response_.result_int() != 200) ++tally_.failures;
            if (role_ == Role::new_seat) tally_.binding_ms.push_back(ms);
            if (role_ != Role::polling) return sit_idle();
            return wait_for_window();
        }
        tally_.latencies_ms.push_back(ms);
        // Filed by the time of sending, not of the answer: a poll sent 2.7 s into the window goes
        // to index 2 even if its answer comes at 3.1 s. The max keeps a negative difference from
        // becoming a huge index.
        auto second = static_cast<std::size_t>(std::max<std::int64_t>(0, sent_ns_ - window_.start_ns.load()) /
                                               1'000'000'000);
        if (second == 0) tally_.first_second_ms.push_back(ms);
        // Grown on demand, so tallies can differ in length and seconds without a poll are left as
        // empty vectors.
        if (tally_.by_second.size() <= second) tally_.by_second.resize(second + 1);
        tally_.by_second[second].push_back(ms);
        if (called_) tally_.called_ms.push_back(ms);
        if (response_.result_int() != 200) ++tally_.failures;
        // Every 600 ms from the last send; a seat that fell behind polls at once.
        timer_.expires_at(Clock::time_point(std::chrono::nanoseconds(sent_ns_)) + poll_interval);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->poll();
        });
    }

    // Bound seats wait for the window, then start at a point of the interval of their own.
    void wait_for_window() {
        std::int64_t start = window_.start_ns.load();
        if (start == 0) {
            timer_.expires_after(std::chrono::milliseconds(50));
        } else {
            // One counter shared by all loops, hence atomic. The seats take 0, 1, 2 ms and so on,
            // and the 601st takes 0 again, so 10000 seats spread to about 17 a millisecond instead
            // of polling in step.
            static std::atomic<int> spread{0};
            timer_.expires_at(Clock::time_point(std::chrono::nanoseconds(start)) +
                              std::chrono::milliseconds(spread++ % 600));
        }
        timer_.async_wait([self = shared_from_this(), start](beast::error_code ec) {
            if (ec) return;
            if (start == 0) return self->wait_for_window();
            self->poll();
        });
    }

    // For a write or read that broke. An unbound seat is marked as bound so the main thread's wait
    // can end, and the error enters the failures only once a start has been chosen.
    void fail() {
        std::int64_t start = window_.start_ns.load();
        if (!bound_) {
            bound_ = true;
            ++window_.bound;
        }
        if (start != 0) ++tally_.failures;
        close();
    }

    // Closes the TCP socket without a TLS farewell and starts nothing, so the seat goes once the
    // current handler returns.
    void close() {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

    beast::ssl_stream<beast::tcp_stream> stream_;
    asio::steady_timer timer_;
    Seat seat_;
    std::vector<std::string> envelopes_;
    // Envelopes before this index have been moved out and are empty; each is sent once, as each
    // carries an id of its own.
    std::size_t next_envelope_ = 0;
    Tally& tally_;
    Window& window_;
    // Set for the first polling seat only, the one the flooder calls.
    bool called_;
    Role role_;
    // Set by the first answer or the first error, so a seat adds to the window's count once.
    bool bound_ = false;
    std::int64_t sent_ns_ = 0;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
    // Somewhere for the idle read to put bytes; its content is not looked at.
    std::array<char, 64> scratch_{};
};

// A fresh random 32-byte seed gives every seat a new key, so the same id has a different key on
// each run.
Seat make_seat(const std::string& id) {
    std::string seed(32, '\0');
    (void)random_source::fill({reinterpret_cast<unsigned char*>(seed.data()), seed.size()});
    auto k = crypto::SigningKey::from_seed(seed);
    return {k, id, crypto::base64_encode(k.public_key())};
}

// The service's peak resident memory (kB) and CPU seconds so far, from /proc.
std::pair<long, double> service_usage(pid_t pid) {
    long peak_kb = 0;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The line reads like "VmHWM:   12345 kB". The label has 6 characters, and atol skips the
    // blanks and stops at the unit.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) peak_kb = std::atol(line.c_str() + 6);
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold blanks or
    // parentheses, so counting starts behind the last closing one. What remains begins with field
    // 3, the state.
    auto fields = text.substr(text.rfind(')') + 2);
    std::istringstream in(fields);
    std::string skip;
    // Passes over fields 3 to 13, which leaves user time (14) and system time (15) next in the
    // stream.
    for (int i = 0; i < 11; ++i) in >> skip;
    double user = 0, system = 0;
    in >> user >> system;
    // Both times are in clock ticks: at 100 ticks a second, 250 user and 50 system make 3.0 s.
    // They add up from the start of the process, so a span needs two readings subtracted.
    return {peak_kb, (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK))};
}

// One seat calls `victim` twice a second with the largest offer allowed, hanging up each
// call it got through so the next may ring: its thirty calls a minute are spent in the
// first fifteen seconds and the rest is refused.
struct Flood {
    // One count per call by its answer: 200, 429, and everything else, including requests that got
    // no reply.
    std::uint64_t placed = 0, refused = 0, other = 0;
};

// Runs on a thread of its own with a blocking client. The end time is tested before each call, so
// the last one may finish a little after it.
Flood flood(const std::string& base, const std::string& victim, std::int64_t until_ns) {
    Flood out;
    Seat flooder = make_seat("install-bench-flooder");
    auto client = *https::Client::build({});
    auto post = [&](std::string_view route, const nlohmann::json& body) {
        https::Request request{base + std::string(route),
                               {"Content-Type: application/json",
                                std::string(voice_identity::device_key_header) + ": " + flooder.key_b64},
                               *voice_identity::envelope(flooder.key, flooder.id, route, body, unix_now(),
                                                         random_source::uuid_v4())};
        auto reply = client.post(request);
        // A request without a reply becomes status 0, which the loop below files under other.
        return reply ? std::pair{reply->status, reply->body} : std::pair{0L, std::string()};
    };
    (void)post("/v2/poll", nlohmann::json::object());
    nlohmann::json call = {{"offer", {{"sdp", std::string(16 * 1024, 'a')}, {"type", "offer"}}},
                           {"recipient", victim}};
    auto next = Clock::now();
    while (steady_ns() < until_ns) {
        auto [status, body] = post("/v2/call", call);
        if (status == 200) {
            ++out.placed;
            // Parsing without exceptions gives a discarded value for a malformed body. That is not
            // an object, so the hangup is then skipped.
            auto id = nlohmann::json::parse(body, nullptr, false);
            if (id.is_object() && id.contains("call_id"))
                (void)post("/v2/hangup", {{"call_id", id["call_id"]}});
        } else if (status == 429) {
            ++out.refused;
        } else {
            ++out.other;
        }
        // Steps from the planned time, not from now, so a slow answer does not lower the rate: the
        // next sleep is shorter or returns at once.
        next += std::chrono::milliseconds(500);
        std::this_thread::sleep_until(next);
    }
    return out;
}

// Every connection takes a descriptor, and the usual soft limit is far below 10000. Child
// processes inherit the limits, so this runs before the service is spawned and raises the
// service's as well.
void raise_open_files() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void print_latencies(const char* what, std::vector<double>& sorted) {
    std::printf("%s: %zu, p50 %.2f ms, p99 %.2f ms, p99.9 %.2f ms, max %.2f ms\n", what, sorted.size(),
                percentile(sorted, 0.50), percentile(sorted, 0.99), percentile(sorted, 0.999),
                sorted.empty() ? 0.0 : sorted.back());
}

// `burst`: the idle connections are new seats binding at the window's start.
int online_mode(int argc, char** argv, bool burst) {
    int seat_count = argc > 1 ? std::atoi(argv[1]) : 10000;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    int idle_count = argc > 3 ? std::atoi(argv[3]) : 1000;
    // atoi gives 0 for text that is no number, which is refused for seats and seconds but accepted
    // as no idle connections.
    if (seat_count < 1 || seconds < 1 || idle_count < 0 || seat_count + idle_count > 18000) {
        std::fprintf(stderr, "usage: bench_service_poll %s [seats] [seconds] [%s] (seats + %s <= 18000)\n",
                     burst ? "burst" : "online", burst ? "new" : "idle", burst ? "new" : "idle");
        return 2;
    }
    raise_open_files();
    auto local = LocalService::start({});
    if (!local) return 1;
    auto colon = local->host_port.rfind(':');
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                           static_cast<unsigned short>(std::atoi(local->host_port.c_str() + colon + 1)));

    // The certificate is self-signed, so it is loaded as its own root; without that, peer
    // verification would fail every handshake. All connections share this context.
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(local->cert);
    tls.set_verify_mode(asio::ssl::verify_peer);

    // Fixed, not taken from the machine. Connection i belongs to loop and tally i % 8, so seats 0,
    // 8 and 16 share one thread.
    const int threads = 8;
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<Tally> tallies(threads);
    Window window;
    // Widened before multiplying, because 30 s in nanoseconds is already beyond a 32-bit int.
    window.length_ns = std::int64_t{seconds} * 1'000'000'000;
    for (int t = 0; t < threads; ++t) loops.push_back(std::make_unique<asio::io_context>(1));
    std::vector<std::string> ids;
    std::vector<Seat> seats;
    for (int i = 0; i < seat_count; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "install-online-%05d", i);
        seats.push_back(make_seat(id));
        // Only the first seat's id is kept, as the flooder's victim.
        if (i == 0) ids.push_back(id);
    }
    // The binding poll and one for each 600 ms of the window, and one to spare.
    auto per_seat = static_cast<std::size_t>(seconds * 1000 / 600 + 3);
    // One list per seat. A 10 s window gives 10000 / 600 + 3 = 19 envelopes: the binding, up to 17
    // polls at 600 ms steps and one over.
    std::vector<std::vector<std::string>> signed_ahead(seats.size());
    {
        // Signer t takes seats t, t + 8, t + 16 and so on, so no two threads write to the same
        // list, and the outer vector already has its full size. Leaving the block joins the
        // signers before the lists are moved into the seats.
        std::vector<std::jthread> signers;
        for (int t = 0; t < threads; ++t)
            signers.emplace_back([&, t] {
                for (std::size_t i = static_cast<std::size_t>(t); i < seats.size(); i += threads)
                    for (std::size_t n = 0; n < per_seat; ++n)
                        signed_ahead[i].push_back(*voice_identity::envelope(
                            seats[i].key, seats[i].id, "/v2/poll", nlohmann::json::object(), unix_now(),
                            random_source::uuid_v4()));
            });
    }
    // Every polling seat is queued before a runner starts, because run() returns as soon as its
    // loop has no work left.
    for (int i = 0; i < seat_count; ++i) {
        auto t = static_cast<std::size_t>(i % threads);
        auto index = static_cast<std::size_t>(i);
        // Connects spread over 5 s: 10,000 at once would only measure the accept queues.
        auto delay = std::chrono::microseconds(500) * i;
        std::make_shared<OnlineSeat>(*loops[t], tls, seats[index], std::move(signed_ahead[index]), tallies[t],
                                     window, i == 0, Role::polling)
            ->start(endpoint, delay);
    }
    std::vector<std::jthread> runners;
    for (auto& loop : loops) runners.emplace_back([&io = *loop] { io.run(); });

    // Going past the deadline is reported but does not end the run. Seats that bind later find the
    // start already set and join the window then.
    auto bind_deadline = Clock::now() + std::chrono::seconds(180);
    while (window.bound.load() < seat_count && Clock::now() < bind_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (window.bound.load() < seat_count)
        std::fprintf(stderr, "only %d seats bound in time\n", window.bound.load());
    auto before = service_usage(local->child.pid);
    // The 4 s lead gives waiting seats, which look every 50 ms, time to see the start and set
    // their timers, and gives the idle connections time to open.
    std::int64_t start = steady_ns() + 4'000'000'000;
    window.start_ns = start;
    // The idle connections open and send one request each (a connection that never sends
    // one is closed after 10 s) in the seconds before the window, so their first key
    // bindings are not measured; the service's 30 s idle limit closes them late in it.
    // In a burst they connect before the window and bind inside it, 0.2 ms apart.
    for (int i = 0; i < idle_count; ++i) {
        auto t = static_cast<std::size_t>(i % threads);
        Seat seat = make_seat("install-idle-" + std::to_string(i));
        std::vector<std::string> binding;
        if (burst)
            binding.push_back(*voice_identity::envelope(seat.key, seat.id, "/v2/poll",
                                                        nlohmann::json::object(), unix_now(),
                                                        random_source::uuid_v4()));
        // With 1000 connections the last opens about 0.7 s from now. In a burst it then sends 999
        // * 0.2 = 199.8 ms after the window's start. The other role ignores the send time and
        // signs its one request itself.
        auto connect_after = std::chrono::milliseconds(500) + std::chrono::microseconds(200) * i;
        std::make_shared<OnlineSeat>(*loops[t], tls, std::move(seat), std::move(binding), tallies[t], window,
                                     false, burst ? Role::new_seat : Role::idle)
            ->start(endpoint, connect_after, std::chrono::microseconds(200) * i);
    }
    std::jthread flooder;
    Flood flooded;
    flooder = std::jthread([&] {
        std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(start)));
        flooded = flood("https://" + local->host_port, ids[0], start + window.length_ns);
    });
    // The polling seats end their own loops once the window is over; idle connections and
    // the loops are stopped here.
    std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(start + window.length_ns)) +
                                  std::chrono::seconds(2));
    // The flooder's counts are plain integers, so they may be read only after this join.
    flooder.join();
    auto after = service_usage(local->child.pid);
    // Stopping makes run() return even with reads still pending on idle connections. Clearing the
    // runners then joins their threads, and only after that may the tallies be read.
    for (auto& loop : loops) loop->stop();
    runners.clear();

    std::vector<double> all, called, first_second, bindings;
    std::vector<std::vector<double>> by_second;
    std::uint64_t failures = 0, idle_closed = 0;
    // Samples are pooled before percentiles are taken, since percentiles of single threads cannot
    // be combined into one of the whole.
    for (auto& tally : tallies) {
        if (by_second.size() < tally.by_second.size()) by_second.resize(tally.by_second.size());
        for (std::size_t i = 0; i < tally.by_second.size(); ++i)
            by_second[i].insert(by_second[i].end(), tally.by_second[i].begin(), tally.by_second[i].end());
        all.insert(all.end(), tally.latencies_ms.begin(), tally.latencies_ms.end());
        called.insert(called.end(), tally.called_ms.begin(), tally.called_ms.end());
        first_second.insert(first_second.end(), tally.first_second_ms.begin(), tally.first_second_ms.end());
        bindings.insert(bindings.end(), tally.binding_ms.begin(), tally.binding_ms.end());
        failures += tally.failures;
        idle_closed += tally.idle_closed;
    }
    std::sort(all.begin(), all.end());
    std::sort(called.begin(), called.end());
    std::sort(first_second.begin(), first_second.end());
    std::sort(bindings.begin(), bindings.end());
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("seats %d online, %d %s, %d s, load average %.1f %.1f %.1f on %u cores\n", seat_count,
                idle_count, burst ? "new seats binding at the start" : "idle connections", seconds, load[0],
                load[1], load[2], std::thread::hardware_concurrency());
    std::printf(
        "polls answered %zu (%.0f a second), failed %llu, connect failures %d, idle closed in the window "
        "%llu\n",
        all.size(), static_cast<double>(all.size()) / seconds, static_cast<unsigned long long>(failures),
        window.connect_failures.load(), static_cast<unsigned long long>(idle_closed));
    std::printf("latency p50 %.2f ms, p99 %.2f ms, p99.9 %.2f ms, max %.2f ms\n", percentile(all, 0.50),
                percentile(all, 0.99), percentile(all, 0.999), all.empty() ? 0.0 : all.back());
    if (burst) {
        print_latencies("polls in the window's first second", first_second);
        print_latencies("bindings of the new seats", bindings);
    }
    std::printf("p99 by second of the window (ms):");
    // Sorted here because the pooled seconds are still in merge order. A second without polls
    // prints 0.0.
    for (auto& second : by_second) {
        std::sort(second.begin(), second.end());
        std::printf(" %.1f", percentile(second, 0.99));
    }
    std::printf("\n");
    std::printf("called seat: %zu polls, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", called.size(),
                percentile(called, 0.50), percentile(called, 0.99), called.empty() ? 0.0 : called.back());
    std::printf("flooder: %llu calls placed, %llu refused 429, %llu other\n",
                static_cast<unsigned long long>(flooded.placed),
                static_cast<unsigned long long>(flooded.refused),
                static_cast<unsigned long long>(flooded.other));
    // The peak covers the service's whole life, bindings included, and is turned from kB into MB.
    // Cores are CPU seconds over the window's length: 45 s in a 30 s window is 1.5.
    std::printf("service: peak memory %.0f MB, CPU %.1f s in the window (%.1f cores)\n", after.first / 1024.0,
                after.second - before.second, (after.second - before.second) / seconds);
    local->stop();
    // Refused calls and closed idle connections are results, not errors, and leave the exit status
    // alone.
    return failures == 0 && window.connect_failures.load() == 0 ? 0 : 1;
}

// A closed loop: each thread sends its next request only when the last is answered, so the
// throughput depends on the number of threads.
int blocking_mode(int argc, char** argv) {
    int threads = argc > 1 ? std::atoi(argv[1]) : 32;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    int seat_count = argc > 3 ? std::atoi(argv[3]) : 1000;
    // Each worker starts at the seat with its own number, so there must be at least as many seats
    // as threads.
    if (threads < 1 || seconds < 1 || seat_count < threads) {
        std::fprintf(stderr, "usage: bench_service_poll [threads] [seconds] [seats >= threads]\n");
        return 2;
    }
    auto local = LocalService::start({});
    if (!local) return 1;
    std::string url = "https://" + local->host_port + "/v2/poll";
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
    // The sizes are summed and a digit of the sum is printed, so the compiler cannot drop the
    // signing as unused work.
    std::size_t sink = 0;
    for (int i = 0; i < sign_rounds; ++i) {
        const Seat& s = seats[static_cast<std::size_t>(i) % seats.size()];
        sink += voice_identity::envelope(s.key, s.id, "/v2/poll", nlohmann::json::object(), unix_now(),
                                         random_source::uuid_v4())
                    ->size();
    }
    // The mean on one thread, including the time stamp and the random id: 1.2 s for the 20000
    // rounds would be 60 us each.
    double sign_us =
        std::chrono::duration<double, std::micro>(Clock::now() - sign_start).count() / sign_rounds;

    auto client = *https::Client::build({});
    // Signs and sends one request; true only for an answer with status 200. The threads below all
    // call it on the one shared client.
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
        // Binder t takes every seat whose index leaves t when divided by the thread count. Joining
        // at the end of the block ensures all have been tried before the clock starts; a failed
        // binding adds to the final count.
        std::vector<std::jthread> binders;
        for (int t = 0; t < threads; ++t)
            binders.emplace_back([&, t] {
                for (std::size_t i = static_cast<std::size_t>(t); i < seats.size();
                     i += static_cast<std::size_t>(threads))
                    if (!post(seats[i])) ++failures;
            });
    }

    // One vector per worker, so recording takes no lock; they are merged after the join.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
    auto run_deadline = Clock::now() + std::chrono::seconds(seconds);
    auto run_start = Clock::now();
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                auto& mine = latencies[static_cast<std::size_t>(t)];
                std::size_t i = static_cast<std::size_t>(t);
                // Tested before a request, so one begun just before the deadline is still finished
                // and counted.
                while (Clock::now() < run_deadline) {
                    // Signing happens inside post, so these latencies include it, unlike those of
                    // the online mode. Failed requests are recorded as well.
                    auto begun = Clock::now();
                    if (!post(seats[i])) ++failures;
                    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
                    // Strides through the seats and wraps round. With 1000 seats and 32 threads,
                    // worker 0 goes 0, 32 up to 992, then 1024 % 1000 = 24, a seat that worker 24
                    // began with.
                    i = (i + static_cast<std::size_t>(threads)) % seats.size();
                }
            });
    }
    // Measured after the join, so it includes requests that ran past the deadline. Throughput
    // divides by this and not by the seconds asked for.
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

    local->stop();
    return failures.load() == 0 ? 0 : 1;
}

}  // namespace

// The crypto set-up comes before any mode, as all of them make keys. For online and burst the
// arguments are shifted by one, so the mode word takes the program name's place and the first
// number is argv[1] in every mode.
int main(int argc, char** argv) {
    if (!crypto::initialise()) return 1;
    if (argc > 1 && std::string_view(argv[1]) == "online") return online_mode(argc - 1, argv + 1, false);
    if (argc > 1 && std::string_view(argv[1]) == "burst") return online_mode(argc - 1, argv + 1, true);
    return blocking_mode(argc, argv);
}
