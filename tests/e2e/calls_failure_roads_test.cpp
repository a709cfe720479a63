// Real calls that do not end by a hang-up after a conversation: the callee declines or
// never answers, the callee's process dies, the service goes away, or the caller hangs up
// while the network candidates are still being gathered.
#include <gtest/gtest.h>

#include <signal.h>

#include "call_seats.h"
#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using call_seats::CallSeat;
using call_seats::json;
using call_seats::status_is;
using call_seats::status_starts_with;

bool idle(const json& v) {
    return v["busy"] == false && v["call_ended"] == true;
}

TEST(CallsFailureRoads, TheCalleeDeclinesAndTheCallerHearsThePersonIsUnavailable) {
    service_fixture::Service service({.extra_arguments = {}, .stun = true});
    CallSeat a("A");
    CallSeat b("B");
    call_seats::make_contacts(a, b);
    a->send("call " + b->installation_id());
    ASSERT_TRUE(a->wait(status_is("Ringing"))) << a->transcript();
    ASSERT_TRUE(b->wait([](const json& v) { return v["incoming"] == true; })) << b->transcript();
    const auto call_id = b->latest()["call_id"].get<std::string>();
    b->send("decline");
    ASSERT_TRUE(b->wait(status_is("Declined"))) << b->transcript();
    ASSERT_TRUE(a->wait([](const json& v) {
        return v["status"] == "The person you called is unavailable." && idle(v);
    })) << a->transcript();
    auto files = call_seats::diagnostics(*a, call_id);
    EXPECT_EQ(files["-result"].value("state", ""), "declined");
    EXPECT_EQ(files["-exit"].value("exit_kind", ""), "server_terminal");
}

TEST(CallsFailureRoads, AnUnansweredCallExpiresOnTheService) {
    service_fixture::Service service({.extra_arguments = {"--ring-expiry-seconds", "3"}, .stun = true});
    CallSeat a("A");
    CallSeat b("B");
    call_seats::make_contacts(a, b);
    a->send("call " + b->installation_id());
    ASSERT_TRUE(a->wait(status_is("Ringing"))) << a->transcript();
    ASSERT_TRUE(a->wait([](const json& v) { return v["status"] == "expired: not answered" && idle(v); }))
        << a->transcript();
    ASSERT_TRUE(b->wait(status_is("Call ended or unanswered"))) << b->transcript();
}

TEST(CallsFailureRoads, TheCalleesProcessDiesMidCallAndTheCallerEndsOnItsOwn) {
    service_fixture::Service service({.extra_arguments = {}, .stun = true});
    CallSeat a("A");
    CallSeat b("B");
    call_seats::make_contacts(a, b);
    ASSERT_TRUE(call_seats::connect(a, b));
    ASSERT_GT(b->pid(), 0);
    ASSERT_EQ(::kill(b->pid(), SIGKILL), 0);
    // Whichever comes first: the peer connection's own verdict or the receiver's 8 s.
    ASSERT_TRUE(a->wait(
        [](const json& v) {
            const auto status = v["status"].get<std::string>();
            return (status == "Failed: Peer disconnected" ||
                    status == "Failed: Speaker receive failed: No remote audio received for eight seconds") &&
                   idle(v);
        },
        30s))
        << a->transcript();
    a->send("quit");
    EXPECT_EQ(a->finish(), 0);
}

TEST(CallsFailureRoads, TheServiceGoesAwayMidCallAndTheCallEndsAfterTwelveSeconds) {
    service_fixture::Service service({.extra_arguments = {}, .stun = true});
    CallSeat a("A");
    CallSeat b("B");
    call_seats::make_contacts(a, b);
    ASSERT_TRUE(call_seats::connect(a, b));
    const std::size_t marks[] = {a->mark(), b->mark()};
    service.stop();
    // The audio goes on meanwhile: failed polls are dropped until 12 s without a good one.
    EXPECT_FALSE(a->wait(status_starts_with("Failed: "), 10s)) << a->transcript();
    EXPECT_FALSE(a->any_since(marks[0], [](const json& v) { return v["status"] != "Connected"; }))
        << a->transcript();
    // Each seat then goes on polling the absent service and shows so: the call's end is
    // looked for among all the views since the stop.
    for (int i : {0, 1}) {
        auto& seat = i == 0 ? a : b;
        ASSERT_TRUE(call_seats::reached(
            *seat, marks[i],
            [](const json& v) {
                return v["status"].get<std::string>().starts_with("Failed: Signaling disconnected: ") &&
                       idle(v);
            },
            20s))
            << seat->transcript();
    }
}

TEST(CallsFailureRoads, AHangUpDuringGatheringEndsTheCallBeforeTheServiceHearsOfIt) {
    service_fixture::Service service({.extra_arguments = {}, .stun = true});
    // No STUN responder at this address: gathering waits out the STUN retransmissions.
    CallSeat a("A", {{"FERROLIN_STUN_HOST", "127.0.0.2"}});
    CallSeat b("B");
    call_seats::make_contacts(a, b);
    const auto b_mark = b->mark();
    a->send("call " + b->installation_id());
    ASSERT_TRUE(a->wait(status_is("Connecting — preparing secure call"))) << a->transcript();
    a->send("hangup");
    ASSERT_TRUE(a->wait([](const json& v) { return v["status"] == "Ended" && idle(v); })) << a->transcript();
    // No call id existed yet: nothing was posted and nothing was written.
    EXPECT_EQ(service.log().find("/v2/call"), std::string::npos) << service.log();
    EXPECT_EQ(service.log().find("/v2/hangup"), std::string::npos) << service.log();
    const auto folder = a->local_app_data() / "Ferrolin" / "Voice" / "Diagnostics";
    EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder));
    EXPECT_FALSE(b->any_since(b_mark, [](const json& v) { return v["incoming"] == true; }));
    // The seat is ready for the next call at once.
    ASSERT_TRUE(call_seats::connect(b, a));
}

}  // namespace
