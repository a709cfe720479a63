// Writes run on the writer thread: a write that waits for the store never holds up a poll
// on its event loop, each reply reaches its own connection, a full queue is refused with
// its code, and stopping answers every write already queued.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "service/api.h"
#include "service/nonces.h"
#include "service/store.h"
#include "service/writer.h"
#include "support/fixtures.h"
#include "support/raw_seat.h"
#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using raw_seat::error_of;
using raw_seat::RawSeat;

// An explicit object, because a default-constructed json value is null.
const nlohmann::json empty = nlohmann::json::object();
// Generous: only a hang fails these tests, never a slow machine.
constexpr auto deadline = 30s;

// Returns whether the condition held in the end. The condition runs repeatedly, so it must be
// cheap and free of side effects.
template <typename Condition>
bool wait_until(Condition condition) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    // Asked once more after the loop, so a condition that comes true during the last sleep still
    // counts.
    return condition();
}

// The service in this process, on one event loop, so a test can hold its writer.
class LocalService {
  public:
    explicit LocalService(int max_queued_writes = 2048) {
        auto certificates = service_fixture::make_certificates(dir_.path());
        // Port 0 lets the system pick a free port, which is why the service URL can be set only
        // after the server has started.
        options_.listen = {"127.0.0.1", 0};
        options_.cert = certificates.cert;
        options_.key = certificates.key;
        options_.db = dir_.path() / "service.sqlite3";
        options_.introduction_key = dir_.path() / "introduction.key";
        // With a second loop a poll could be answered there, and the tests would not show that a
        // waiting write leaves its own loop free.
        options_.workers = 1;
        // This limit and the next are far above what the tests use, since all their seats connect
        // from the same loopback address.
        options_.new_seats_per_minute = 1000;
        options_.max_connections_per_address = 1000;
        options_.max_queued_writes = max_queued_writes;
        store_ = std::move(*service_store::Store::open(options_.db, 1));
        nonces_ = std::move(*service_nonces::NonceSet::open(options_.db.string() + "-nonces", 0));
        context_ = std::make_unique<service_api::Context>(*store_, *nonces_, options_);
        server_ = std::move(*service_api::Server::start(options_, *context_));
        url_ = std::make_unique<fixtures::ScopedEnv>("FERROLIN_SERVICE_URL",
                                                     "https://127.0.0.1:" + std::to_string(server_->port()));
        ca_ = std::make_unique<fixtures::ScopedEnv>("FERROLIN_CA_FILE", certificates.ca.string());
    }
    ~LocalService() {
        // Release comes first because stop() does not return while the writer is held, and a test
        // that failed early may have left it held.
        release();
        stop();
    }

    // Occupies the writer thread until release(); returns once it does.
    void hold_writer() {
        // Shared with the job, because wait() can return while the writer thread is still inside
        // count_down(), after which this function's own reference is gone.
        auto started = std::make_shared<std::latch>(1);
        ASSERT_TRUE(context_->writer.submit([started, released = released_] {
            started->count_down();
            // The time limit matters when a test fails early. The futures from send_async are
            // destroyed before the service and wait for their replies, so the destructor's
            // release() would come too late to free them.
            released.wait_for(deadline);
        }));
        // Once the job runs it no longer takes a place in the queue. The test with a queue of one
        // relies on this: its next submit must find that place free.
        started->wait();
    }
    // A promise can be fulfilled only once, so the signal is dropped after use and the
    // destructor's call does nothing. The future stays ready from then on, so the writer cannot be
    // held a second time.
    void release() {
        if (!released_signal_) return;
        released_signal_->set_value();
        released_signal_.reset();
    }
    // Waits until `count` jobs queue behind the held writer.
    bool queued(std::size_t count) {
        return wait_until([&] { return context_->writer.queued() >= count; });
    }
    // An empty queue means there is room again, not that the last job taken from it has finished.
    bool drained() {
        return wait_until([&] { return context_->writer.queued() == 0; });
    }
    // Runs twice when a test stops the service itself, since the destructor calls it again.
    void stop() {
        if (server_) server_->stop();
    }
    int port() const { return server_->port(); }
    service_api::Context& context() { return *context_; }
    const std::filesystem::path& database() const { return options_.db; }

  private:
    // The order of the members matters. The context is built from the store, the nonces and the
    // options, and the server from the context, so they are destroyed in reverse. The directory
    // comes first and so outlives everything that has files in it.
    fixtures::TempDir dir_;
    service_options::Options options_;
    std::unique_ptr<service_store::Store> store_;
    std::unique_ptr<service_nonces::NonceSet> nonces_;
    std::unique_ptr<service_api::Context> context_;
    std::unique_ptr<service_api::Server> server_;
    std::unique_ptr<fixtures::ScopedEnv> url_;
    std::unique_ptr<fixtures::ScopedEnv> ca_;
    // Engaged from the start, because the next member's initialiser takes its future from it.
    std::optional<std::promise<void>> released_signal_{std::in_place};
    std::shared_future<void> released_ = released_signal_->get_future().share();
};

// A request sent on a thread of its own, its reply read later.
std::future<raw_seat::Reply> send_async(RawSeat& seat, std::string route, nlohmann::json body) {
    // The seat is captured by reference and must outlive the future. The async policy is needed
    // because a deferred task would send nothing until get(). The future's destructor blocks until
    // the reply is in, so a caller has to keep it.
    return std::async(std::launch::async, [&seat, route = std::move(route), body = std::move(body)] {
        return seat.send(route, body);
    });
}

bool connect_refused(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // While a socket listens, the kernel completes connections even if nobody accepts them, so a
    // failed connect shows that the listener is closed.
    bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    ::close(fd);
    return refused;
}

TEST(ServiceWriter, AWriteHeldAtTheWriterDelaysNoPollOnItsLoop) {
    LocalService service;
    RawSeat poller{'\x21', "install-writer-poller"};
    RawSeat recipient{'\x22', "install-writer-recipient"};
    RawSeat caller{'\x23', "install-writer-caller"};
    // Binds all three keys while the writer is free. From here on their polls only read, whereas a
    // first poll has to write.
    for (RawSeat* seat : {&poller, &recipient, &caller}) ASSERT_EQ(seat->send("/v2/poll", empty).first, 200);

    service.hold_writer();
    auto call = send_async(caller, "/v2/call",
                           {{"recipient", recipient.id}, {"offer", {{"type", "offer"}, {"sdp", "v=0"}}}});
    RawSeat newcomer{'\x24', "install-writer-newcomer"};
    // A newcomer's first poll binds its key, so it is a write although the route is the one that
    // the known seats poll.
    auto binding = send_async(newcomer, "/v2/poll", empty);
    // Until both writes are waiting, a quick poll would prove nothing.
    ASSERT_TRUE(service.queued(2));

    // The one loop answers polls of known seats while both writes wait.
    for (int i = 0; i < 3; ++i) {
        auto polled = poller.send("/v2/poll", empty);
        EXPECT_EQ(polled.first, 200) << polled.second.dump();
    }
    // Neither write has been answered, so the three polls really did overtake them.
    EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(binding.wait_for(0s), std::future_status::timeout);

    service.release();
    auto placed = call.get();
    EXPECT_EQ(placed.first, 200) << placed.second.dump();
    EXPECT_TRUE(placed.second.contains("call_id"));
    EXPECT_EQ(binding.get().first, 200);
    // What the writer committed is what the next read sees.
    auto ringing = recipient.send("/v2/poll", empty);
    ASSERT_EQ(ringing.first, 200);
    // Stops the test here, because the next line reads the first element.
    ASSERT_FALSE(ringing.second["calls"].empty());
    EXPECT_EQ(ringing.second["calls"][0]["id"], placed.second["call_id"]);
}

TEST(ServiceWriter, EachWriteReplyReachesTheConnectionThatAskedInItsOrder) {
    LocalService service;
    constexpr int pairs = 6;
    constexpr int rounds = 4;
    std::vector<std::unique_ptr<RawSeat>> callers, recipients;
    for (int i = 0; i < pairs; ++i) {
        // With six pairs the callers use 0x30 to 0x35 and the recipients 0x50 to 0x55, so no two
        // seats share a first argument.
        callers.push_back(std::make_unique<RawSeat>(static_cast<char>(0x30 + i),
                                                    "install-order-caller-" + std::to_string(i)));
        recipients.push_back(std::make_unique<RawSeat>(static_cast<char>(0x50 + i),
                                                       "install-order-recipient-" + std::to_string(i)));
        // Only the recipients are bound in advance. The callers stay unknown, so that their first
        // call also has to bind a key.
        ASSERT_EQ(recipients.back()->send("/v2/poll", empty).first, 200);
    }
    // Every caller's first request (its key binding) queues at once behind the held writer.
    service.hold_writer();
    std::vector<std::future<std::vector<std::string>>> runs;
    // The index is captured by value because it changes while the threads run. The rest is
    // captured by reference and outlives `runs`, whose futures wait for their threads on
    // destruction.
    for (int i = 0; i < pairs; ++i)
        runs.push_back(std::async(std::launch::async, [&, i] {
            RawSeat& caller = *callers[static_cast<std::size_t>(i)];
            const std::string& peer = recipients[static_cast<std::size_t>(i)]->id;
            // Problems are gathered as text and reported from the test's own thread once the run
            // is over.
            std::vector<std::string> problems;
            auto note = [&](const std::string& what, const raw_seat::Reply& reply) {
                problems.push_back(what + ": " + std::to_string(reply.first) + " " + reply.second.dump());
            };
            for (int round = 0; round < rounds; ++round) {
                // In round 0 this blocks until the writer is released; later rounds run freely
                // against the other pairs.
                auto placed = caller.send(
                    "/v2/call", {{"recipient", peer},
                                 {"offer", {{"type", "offer"}, {"sdp", "v=" + std::to_string(round)}}}});
                if (placed.first != 200 || !placed.second.contains("call_id")) {
                    note("call", placed);
                    continue;
                }
                auto id = placed.second["call_id"];
                // The call is the caller's own, to its own peer, and the newest it placed.
                auto polled = caller.send("/v2/poll", empty);
                // The status and the empty check come first so that element 0 exists when it is
                // read. A reply meant for another caller would show up as a foreign id or
                // recipient.
                if (polled.first != 200 || polled.second["calls"].empty() ||
                    polled.second["calls"][0]["id"] != id || polled.second["calls"][0]["recipient"] != peer)
                    note("poll after call", polled);
                // Hung up before the next round, so a caller has no more than one live call at a
                // time.
                auto hung_up = caller.send("/v2/hangup", {{"call_id", id}});
                if (hung_up.first != 200) note("hangup", hung_up);
            }
            return problems;
        }));
    // Each caller waits for its first reply before sending again, so six is also the most that can
    // be queued here.
    ASSERT_TRUE(service.queued(pairs));
    service.release();
    for (auto& run : runs) {
        // Checked before get(), which would otherwise wait without limit.
        ASSERT_EQ(run.wait_for(deadline), std::future_status::ready);
        for (const auto& problem : run.get()) ADD_FAILURE() << problem;
    }
}

TEST(ServiceWriter, AFullQueueRefusesTheWriteWithServiceBusyAndPollsGoOn) {
    LocalService service(1);
    RawSeat known{'\x41', "install-full-known"};
    // Bound before the writer is held, so this seat's later poll needs no place in the queue.
    ASSERT_EQ(known.send("/v2/poll", empty).first, 200);
    service.hold_writer();
    ASSERT_TRUE(service.context().writer.submit([] {}));  // the queue's one place

    RawSeat newcomer{'\x42', "install-full-newcomer"};
    // Sent on this thread while the writer is still held, so the refusal itself cannot depend on
    // the writer.
    auto refused = newcomer.send("/v2/poll", empty);
    EXPECT_EQ(refused.first, 503);
    EXPECT_EQ(error_of(refused), service_api::service_busy);
    EXPECT_EQ(known.send("/v2/poll", empty).first, 200);

    service.release();
    // Without this wait the filler job could still hold the only place and the second attempt
    // would be refused too.
    ASSERT_TRUE(service.drained());
    // Nothing of the refused write was kept: asked again with a fresh nonce, it binds.
    auto again = newcomer.send("/v2/poll", empty);
    EXPECT_EQ(again.first, 200) << again.second.dump();
}

TEST(ServiceWriter, StoppingAnswersAndKeepsEveryWriteAlreadyQueued) {
    auto service = std::make_unique<LocalService>();
    constexpr int count = 5;
    // send_async keeps a reference to its seat. Growing the vector moves the pointers but not the
    // seats, so those references stay valid.
    std::vector<std::unique_ptr<RawSeat>> seats;
    std::vector<std::future<raw_seat::Reply>> bindings;
    service->hold_writer();
    for (int i = 0; i < count; ++i) {
        seats.push_back(
            std::make_unique<RawSeat>(static_cast<char>(0x60 + i), "install-stop-" + std::to_string(i)));
        bindings.push_back(send_async(*seats.back(), "/v2/poll", empty));
    }
    // All five must be queued before the stop begins, or a late one could find the listener
    // already closed.
    ASSERT_TRUE(service->queued(count));

    // stop() blocks until the queued writes are answered, so it needs a thread of its own while
    // this one releases the writer.
    auto stopped = std::async(std::launch::async, [&] { service->stop(); });
    // Only once the service has stopped accepting is the writer let go.
    ASSERT_TRUE(wait_until([&] { return connect_refused(service->port()); }));
    // The listener is closed, but stop() is still waiting for the held queue.
    EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
    service->release();
    ASSERT_EQ(stopped.wait_for(deadline), std::future_status::ready);
    for (auto& binding : bindings) {
        ASSERT_EQ(binding.wait_for(deadline), std::future_status::ready);
        EXPECT_EQ(binding.get().first, 200);
    }
    // Every answered write is in the database, as another connection to it reads it.
    auto store = service_store::Store::open(service->database(), 1);
    ASSERT_TRUE(store);
    for (const auto& seat : seats) {
        std::optional<std::string> key;
        // The key stays empty if the seat is not in the database, and an empty optional compares
        // unequal to any text, so a lost write fails below.
        ASSERT_TRUE(
            (*store)->read([&](service_store::Session& session) { key = session.seat_key(seat->id); }));
        EXPECT_EQ(key, seat->key_b64()) << seat->id;
    }
}

}  // namespace
