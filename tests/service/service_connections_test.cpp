// The HTTPS front holds more connections than it has threads, caps them per address, and
// the nonce set refuses a replay across a restart and a crash.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/raw_seat.h"
#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using raw_seat::error_of;
using raw_seat::RawSeat;

// The body of a poll, which needs no fields.
const nlohmann::json empty = nlohmann::json::object();

TEST(ServiceConnections, ANewSeatIsAnsweredWhileManyMoreConnectionsThanThreadsStayOpen) {
    // Two workers against 80 open connections: if an open connection held a worker, the third seat
    // would already go unanswered.
    service_fixture::Service service({.extra_arguments = {"--workers", "2"}});
    // Each seat keeps its own connection open between polls.
    std::vector<std::unique_ptr<RawSeat>> seats;
    for (int i = 0; i < 80; ++i) {
        seats.push_back(
            std::make_unique<RawSeat>(static_cast<char>(0x40 + i), "install-open-" + std::to_string(i)));
        ASSERT_EQ(seats.back()->send("/v2/poll", empty).first, 200) << i;
    }
    // A quarter of them keep polling, the rest sit idle.
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::jthread> pollers;
    // Thread t takes seats t, t + 4, t + 8 and so on below 20, so thread 1 polls 1, 5, 9, 13 and
    // 17. No seat is shared between threads.
    for (int t = 0; t < 4; ++t)
        pollers.emplace_back([&, t] {
            while (!done)
                for (int i = t; i < 20; i += 4)
                    if (seats[static_cast<std::size_t>(i)]->send("/v2/poll", empty).first != 200) ++failures;
        });
    RawSeat newcomer{'\x7f', "install-open-newcomer"};
    for (int round = 0; round < 5; ++round) {
        auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(newcomer.send("/v2/poll", empty).first, 200);
        // The bound turns waiting behind open connections into a failure even when an answer does
        // come in the end.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s) << round;
    }
    // Must be set before clear(), which joins the threads: their loops watch this flag, not the
    // stop token, and would otherwise run for ever. The failure count is final after the join.
    done = true;
    pollers.clear();
    EXPECT_EQ(failures.load(), 0);
    // The idle ones are still connected and answered at once.
    EXPECT_EQ(seats.back()->send("/v2/poll", empty).first, 200);
}

TEST(ServiceConnections, OneAddressHoldsAtMostItsShareOfConnections) {
    service_fixture::Service service({.extra_arguments = {"--max-connections-per-address", "3"}});
    std::vector<std::unique_ptr<RawSeat>> seats;
    for (int i = 0; i < 3; ++i) {
        seats.push_back(
            std::make_unique<RawSeat>(static_cast<char>(0x50 + i), "install-cap-" + std::to_string(i)));
        ASSERT_EQ(seats.back()->send("/v2/poll", empty).first, 200);
    }
    RawSeat fourth{'\x5f', "install-cap-fourth"};
    https::Request request{service.url() + "/v2/poll", {"Content-Type: application/json"}, "{}"};
    // The result itself must be false, meaning no HTTP reply at all, not a reply with an error
    // status.
    EXPECT_FALSE(fourth.client.post(request)) << "a fourth connection was served";
    // Closing one makes room.
    seats.pop_back();
    // The service may notice the closed connection a little later, so the request is repeated for
    // up to ten seconds. Each try signs a new envelope, because a repeated one could be refused as
    // a replay.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    long status = 0;
    while (status != 200 && std::chrono::steady_clock::now() < deadline) {
        auto reply = fourth.client.post(
            {service.url() + "/v2/poll",
             {"Content-Type: application/json", "X-Ferrolin-Device-Key: " + fourth.key_b64()},
             fourth.sign("/v2/poll", empty, raw_seat::now_seconds())});
        status = reply ? reply->status : 0;
        if (status != 200) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 200);
}

TEST(ServiceConnections, AReplayIsRefusedAfterARestartAndAfterACrash) {
    service_fixture::Service service;
    RawSeat seat{'\x61', "install-replay"};
    ASSERT_EQ(seat.send("/v2/poll", empty).first, 200);
    // Signing and posting are separate here so that the very same envelope can be sent again
    // later.
    std::string poll = seat.sign("/v2/poll", empty, raw_seat::now_seconds());
    std::string call_self = seat.sign("/v2/missed", empty, raw_seat::now_seconds());
    ASSERT_EQ(seat.post("/v2/poll", poll).first, 200);
    ASSERT_EQ(seat.post("/v2/missed", call_self).first, 200);

    service.restart();
    EXPECT_EQ(error_of(seat.post("/v2/poll", poll)), "nonce_reused");
    std::string after_restart = seat.sign("/v2/poll", empty, raw_seat::now_seconds());
    ASSERT_EQ(seat.post("/v2/poll", after_restart).first, 200);

    service.crash();
    service.start();
    // The last envelope was accepted after the restart, so it shows that nonces recorded by the
    // restarted service survive a crash too.
    for (const auto& [path, envelope] : {std::pair{"/v2/poll", poll}, std::pair{"/v2/missed", call_self},
                                         std::pair{"/v2/poll", after_restart}})
        EXPECT_EQ(error_of(seat.post(path, envelope)), "nonce_reused") << path;
    // A fresh envelope still works, so the refusals come from the repeated nonces and not from a
    // service that refuses everything.
    EXPECT_EQ(seat.send("/v2/poll", empty).first, 200);
}

}  // namespace
