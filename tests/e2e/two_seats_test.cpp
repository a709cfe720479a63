// Seats at two (or three) desks against one calling service on loopback: what each user
// sees of the other's calls, of a stranger's, of a service outage and of missed calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "seat_process.h"
#include "support/service_fixture.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A field missing from the view counts as false, so early views simply keep the wait going.
bool ready_to_call(const json& v) {
    return v.value("calling_enabled", false) && v.value("signaling_up", false);
}
// Matches the whole status text, not a prefix. The predicate holds its own copy of the string, so
// it can outlive the argument.
seat_process::Predicate status_is(std::string status) {
    return [status](const json& v) { return v.value("status", "") == status; };
}

// Seats whose worker is up and polling the service.
std::unique_ptr<seat_process::Seat> start_seat(const std::string& name) {
    auto seat = std::make_unique<seat_process::Seat>(name);
    // An EXPECT, because the fatal ASSERT macros need a function returning void; after a failure
    // the test still gets the seat and runs on.
    EXPECT_TRUE(seat->wait(ready_to_call)) << seat->transcript();
    return seat;
}

// Saves the contact in both directions, since a call from someone the called seat does not know is
// declined. Both seats must be ready first, because their installation ids are read here.
void make_contacts(const seat_process::Seat& a, const seat_process::Seat& b) {
    a.add_contact(b.installation_id());
    b.add_contact(a.installation_id());
}

TEST(TwoSeats, AContactsCallRingsAndDeclineEndsItForTheCaller) {
    service_fixture::Service service;
    auto a = start_seat("A");
    auto b = start_seat("B");
    make_contacts(*a, *b);
    const auto a_id = a->installation_id();
    const auto b_id = b->installation_id();

    // B is the caller throughout this test, so the incoming view and the decline belong to A.
    b->send("call " + a_id);
    ASSERT_TRUE(b->wait(status_is("Ringing"))) << b->transcript();
    ASSERT_TRUE(a->wait(
        [&](const json& v) {
            return v["incoming"] == true && v["detail"] == b_id &&
                   v["status"] == "Incoming call — Answer or Decline" &&
                   v["call_id"].get<std::string>().starts_with("call-");
        },
        5s))
        << a->transcript();

    a->send("decline");
    ASSERT_TRUE(a->wait([](const json& v) {
        return v["status"] == "Declined" && v["incoming"] == false && v["call_id"] == "";
    })) << a->transcript();
    // The caller reads the same text as a stranger whose call is turned away, so it does not learn
    // that the call was declined.
    ASSERT_TRUE(b->wait([](const json& v) {
        return v["status"] == "The person you called is unavailable." && v["busy"] == false;
    })) << b->transcript();
    // Ending the seats here checks their exit status, which the destructor would discard.
    EXPECT_EQ(a->finish(), 0);
    EXPECT_EQ(b->finish(), 0);
}

TEST(TwoSeats, AnAnsweredCallConnectsBothSidesAndTheCallersHangUpEndsIt) {
    service_fixture::Service service;
    auto a = start_seat("A");
    auto b = start_seat("B");
    make_contacts(*a, *b);
    b->send("call " + a->installation_id());
    ASSERT_TRUE(a->wait([](const json& v) { return v["incoming"] == true; })) << a->transcript();
    // Taken before the command goes out, so the later look back covers every view that the answer
    // brings.
    const auto answered = a->mark();
    a->send("answer");
    // The caller shows "Connecting" once it applied the answer; the callee keeps its first
    // status until the service reports the call connected, which needs media.
    ASSERT_TRUE(b->wait(status_is("Connecting"))) << b->transcript();
    EXPECT_EQ(a->latest()["status"], "Connecting — preparing secure call") << a->transcript();
    EXPECT_EQ(a->latest()["busy"], true);
    // The comparison is exact, so "Connecting — preparing secure call" does not count as
    // "Connecting".
    EXPECT_FALSE(a->any_since(answered, status_is("Connecting"))) << a->transcript();
    b->send("hangup");
    ASSERT_TRUE(b->wait(status_is("Ended"))) << b->transcript();
    // The sequence number is still 1 after the hang-up: the ended view belongs to this first call.
    ASSERT_TRUE(a->wait([](const json& v) {
        return v["status"] == "ended: hung up by caller" && v["call_seq"] == 1 && v["call_ended"] == true;
    })) << a->transcript();
}

TEST(TwoSeats, ACallFromAStrangerIsDeclinedWithoutTheCalledSeatNoticing) {
    service_fixture::Service service;
    auto a = start_seat("A");
    auto stranger = start_seat("Stranger");
    // The stranger knows A; A does not know the stranger.
    stranger->add_contact(a->installation_id());
    const auto stranger_id = stranger->installation_id();
    // The status and the line position before the call are the baseline for showing that nothing
    // changed at A.
    const auto before = a->latest();
    const auto mark = a->mark();

    stranger->send("call " + a->installation_id());
    // Waiting for the caller's outcome comes first; checking A straight after the command would
    // look at a moment when the call could not have arrived yet.
    ASSERT_TRUE(stranger->wait(status_is("The person you called is unavailable."))) << stranger->transcript();
    EXPECT_FALSE(a->any_since(mark, [&](const json& v) {
        return v["incoming"] == true || v["detail"] == stranger_id;
    })) << a->transcript();
    EXPECT_EQ(a->latest()["status"], before["status"]);
}

TEST(TwoSeats, AServiceOutageShowsSignalingUnavailableAndTheRestartBringsReady) {
    service_fixture::Service service;
    auto a = start_seat("A");
    service.stop();
    ASSERT_TRUE(a->wait([](const json& v) {
        const auto status = v["status"].get<std::string>();
        // The length check demands a reason between the prefix and the full stop: the bare text
        // has 24 characters, so at least 25 are needed.
        return v["signaling_up"] == false && status.starts_with("Signaling unavailable: ") &&
               status.ends_with(".") && status.size() > std::string_view("Signaling unavailable: .").size();
    })) << a->transcript();
    // The same service object starts again while the seat keeps running, so the seat has to
    // recover by itself.
    service.start();
    ASSERT_TRUE(
        a->wait([](const json& v) { return v["status"] == "Ready" && v["signaling_up"] == true; }, 30s))
        << a->transcript();
}

TEST(TwoSeats, AnUnansweredCallBecomesAMissedCallThatClearHistoryRemoves) {
    // The short expiry lets the call run out in 3 seconds, well within the default 20-second waits
    // below.
    service_fixture::Service service({.extra_arguments = {"--ring-expiry-seconds", "3"}});
    auto a = start_seat("A");
    auto b = start_seat("B");
    make_contacts(*a, *b);
    const auto b_id = b->installation_id();

    b->send("call " + a->installation_id());
    ASSERT_TRUE(a->wait([](const json& v) { return v["incoming"] == true; })) << a->transcript();
    // Kept while the call still rings, to match the history entry later; the view's own id does
    // not last, as a declined call empties it.
    const auto call_id = a->latest()["call_id"].get<std::string>();
    ASSERT_TRUE(a->wait(status_is("Call ended or unanswered"))) << a->transcript();
    ASSERT_TRUE(b->wait(status_is("expired: not answered"))) << b->transcript();

    // The history is fetched every 15 s: the missed call shows up on a later fetch.
    ASSERT_TRUE(a->wait(
        [&](const json& v) {
            // Exactly one entry is expected, carrying this call's id and B as the caller. The
            // 40-second limit leaves room for two fetches 15 s apart.
            const auto& entries = v["history"]["entries"];
            return entries.size() == 1 && entries[0]["id"] == call_id && entries[0]["caller"] == b_id &&
                   v["history"]["notice"] == "";
        },
        40s))
        << a->transcript();

    a->send("clear-history");
    // An empty list alone could be a passing state, so the wait also requires that no clear
    // request or load is pending and that no notice is shown.
    ASSERT_TRUE(a->wait([](const json& v) {
        return v["history"]["entries"].empty() && v["history"]["clear_requested"] == false &&
               v["history"]["loading"] == false && v["history"]["notice"] == "";
    })) << a->transcript();
}

}  // namespace
