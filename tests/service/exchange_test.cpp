// Whole exchanges between seats with their real identities, over HTTPS on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "calling/voice_call_signalling.h"
#include "entry/voice_identity.h"
#include "support/fixtures.h"
#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;

// One participant with its own profile and identity. The constructor already sends a request, so a
// `Service` must be running before a `Seat` is declared. `profile` stands before `identity` so
// that it exists when `prepare()` runs and is destroyed after the identity. The identity is
// optional because it is filled in the constructor body, once `prepare()` has returned a result.
struct Seat {
    fixtures::Profile profile;
    std::optional<voice_identity::Identity> identity;

    // Failures are recorded with EXPECT because the fatal ASSERT macros return from the enclosing
    // function in a way a constructor does not allow.
    Seat() {
        auto prepared = voice_identity::Identity::prepare();
        EXPECT_TRUE(prepared) << prepared.error().text();
        identity.emplace(std::move(*prepared));
        // The first request binds the seat's key and makes it a known recipient.
        EXPECT_TRUE(voice_call::poll(*identity));
    }
    const voice_identity::Identity& id() const { return *identity; }
    const std::string& seat_id() const { return identity->installation_id(); }

    // Each use sends a fresh poll. A failed poll is recorded as a test failure and yields an empty
    // array, so callers can go on comparing without a separate check.
    nlohmann::json calls() {
        auto reply = voice_call::poll(*identity);
        EXPECT_TRUE(reply) << reply.error().text();
        return reply ? (*reply)["calls"] : nlohmann::json::array();
    }
    // Polls again and picks out one call as this seat sees it, so two uses in a row may return
    // different states. If the call is not listed, the test is marked failed and the result is
    // null, whose members compare unequal to the expected text.
    nlohmann::json record(const std::string& call_id) {
        auto reply = voice_call::poll(*identity);
        EXPECT_TRUE(reply);
        auto found = voice_call::own_record(*reply, call_id);
        EXPECT_TRUE(found) << found.error().text();
        return found ? *found : nlohmann::json();
    }
};

// The offer and the answer differ in their `o=` line as well as in their type, so swapping one for
// the other anywhere along the way fails the comparison. Both contain `v=0`, which the restart
// test later searches for in the log.
const nlohmann::json offer = {{"sdp", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n"}, {"type", "offer"}};
const nlohmann::json answer = {{"sdp", "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\n"}, {"type", "answer"}};

// Turns both outcomes into text, so a request that should have been refused but went through shows
// up as "success" in the failure message, and no error is read where there is none.
std::string code_of(const error::Status& status) {
    return status ? "success" : status.error().code();
}

// Polls until `done` holds for the seat's view of `call_id`, within a deadline.
template <typename Condition>
bool wait_for(Seat& seat, Condition done, std::chrono::seconds limit = 20s) {
    // A steady clock keeps the limit right even if the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The deadline is looked at only before each poll, so a poll begun just in time may finish a
    // little after it. The condition is tried at once, and the pause of 100 ms comes only after it
    // has failed.
    while (std::chrono::steady_clock::now() < deadline) {
        if (done(seat.calls())) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

TEST(ServiceExchange, TwoSeatsCallAnswerConnectAndHangUpWhileAThirdSeesNothing) {
    service_fixture::Service service;
    Seat a, b, c;

    auto call_id = voice_call::place_call(a.id(), offer, b.seat_id());
    ASSERT_TRUE(call_id) << call_id.error().text();

    auto polled = voice_call::poll(b.id());
    ASSERT_TRUE(polled);
    EXPECT_TRUE(polled->contains("contacts"));
    EXPECT_EQ((*polled)["contacts"], nlohmann::json::array());
    auto incoming = voice_call::first_active(*polled);
    ASSERT_TRUE(incoming);
    EXPECT_EQ((*incoming)["id"], *call_id);
    EXPECT_EQ((*incoming)["state"], "ringing");
    EXPECT_EQ((*incoming)["caller"], a.seat_id());
    EXPECT_EQ((*incoming)["recipient"], b.seat_id());
    EXPECT_EQ(*voice_call::offer_of(*incoming), offer);
    // The record carries an `answer` member from the start, and it stays null until the recipient
    // has answered.
    EXPECT_TRUE((*incoming)["answer"].is_null());

    // A third seat neither sees the call nor can touch it, and learns nothing of it.
    EXPECT_EQ(c.calls(), nlohmann::json::array());
    EXPECT_EQ(code_of(voice_call::answer_call(c.id(), answer, *call_id)), "call_not_found");
    EXPECT_EQ(code_of(voice_call::report_connected(c.id(), *call_id)), "call_not_found");
    EXPECT_EQ(code_of(voice_call::decline(c.id(), *call_id)), "call_not_found");
    EXPECT_EQ(code_of(voice_call::hang_up(c.id(), *call_id)), "call_not_found");
    // A made-up id gets the same code as the real call did just before, so the third seat cannot
    // tell from the reply whether a call exists.
    EXPECT_EQ(code_of(voice_call::answer_call(c.id(), answer, "call-does-not-exist")), "call_not_found");
    // Only the recipient answers, and only while ringing.
    EXPECT_EQ(code_of(voice_call::answer_call(a.id(), answer, *call_id)), "not_recipient");
    EXPECT_EQ(code_of(voice_call::report_connected(a.id(), *call_id)), "call_not_answered");
    // The refused attempts by `c` and `a` must not have moved the call on, otherwise the recipient
    // could no longer answer it below.
    EXPECT_EQ(b.record(*call_id)["state"], "ringing");

    ASSERT_TRUE(voice_call::answer_call(b.id(), answer, *call_id));
    // The first answer moved the call out of ringing, so even the rightful recipient cannot
    // replace it with a second one.
    EXPECT_EQ(code_of(voice_call::answer_call(b.id(), answer, *call_id)), "call_not_ringing");
    auto seen = a.record(*call_id);
    EXPECT_EQ(seen["state"], "connecting");
    EXPECT_TRUE(voice_call::active(seen));
    // The result has two layers: the outer one tells whether the record could be read, the inner
    // one whether it holds an answer yet. Both are checked before the double dereference.
    auto applied = voice_call::answer_of(seen);
    ASSERT_TRUE(applied);
    ASSERT_TRUE(applied->has_value());
    EXPECT_EQ(**applied, answer);

    // Each side reports for itself and both reports must be accepted, even though one is enough to
    // make the call connected, as the restart test shows with the recipient's report alone.
    ASSERT_TRUE(voice_call::report_connected(a.id(), *call_id));
    ASSERT_TRUE(voice_call::report_connected(b.id(), *call_id));
    EXPECT_EQ(a.record(*call_id)["state"], "connected");
    EXPECT_EQ(b.record(*call_id)["state"], "connected");
    EXPECT_EQ(c.calls(), nlohmann::json::array());

    ASSERT_TRUE(voice_call::hang_up(b.id(), *call_id));
    // Both sides must read the same end state and the same reason. The reason names the role of
    // the seat that hung up, here `b` as recipient, and not the role of the seat that reads it.
    for (Seat* seat : {&a, &b}) {
        auto ended = seat->record(*call_id);
        EXPECT_FALSE(voice_call::active(ended));
        EXPECT_EQ(ended["state"], "ended");
        EXPECT_EQ(voice_call::reason_of(ended), "hung up by recipient");
    }
    // A late hang-up or decline leaves the ended record as it was.
    EXPECT_TRUE(voice_call::hang_up(a.id(), *call_id));
    EXPECT_TRUE(voice_call::decline(a.id(), *call_id));
    EXPECT_EQ(a.record(*call_id)["reason"], "hung up by recipient");
}

TEST(ServiceExchange, DeclineEndsTheCallForBothSides) {
    service_fixture::Service service;
    Seat a, b;
    auto call_id = voice_call::place_call(a.id(), offer, b.seat_id());
    ASSERT_TRUE(call_id);
    // The worker sends the record's id as it found it.
    auto record = voice_call::first_active(*voice_call::poll(b.id()));
    ASSERT_TRUE(record);
    ASSERT_TRUE(voice_call::decline(b.id(), (*record)["id"]));
    auto seen = a.record(*call_id);
    EXPECT_EQ(seen["state"], "declined");
    // The stored state says `declined`, but the text for the caller only calls the other person
    // unavailable, so it does not give away that the call was turned down.
    EXPECT_EQ(voice_call::ended_text(voice_call::state_of(seen), voice_call::reason_of(seen)),
              "The person you called is unavailable.");
    // The id is passed on as JSON, so a value that is no string can get this far. The number 7 has
    // to come back as an error code, not as an exception.
    EXPECT_EQ(code_of(voice_call::decline(b.id(), 7)), "call_id");
}

TEST(ServiceExchange, UnansweredCallsBecomeMissedCallsAndClearEmptiesTheList) {
    // The times are short so that expiry and removal can be watched within the wait limit. The
    // missed limit of 2 is set below the three calls placed, which forces the list to be cut off.
    service_fixture::Service service(
        {.extra_arguments = {"--ring-expiry-seconds", "1", "--ended-visible-seconds", "3", "--missed-limit",
                             "2"}});
    Seat a, b, c, d;
    std::vector<std::string> ids;
    // Three callers: a caller has one live call to a recipient at a time.
    for (Seat* caller : {&a, &c, &d}) {
        auto id = voice_call::place_call(caller->id(), offer, b.seat_id());
        ASSERT_TRUE(id);
        ids.push_back(*id);
    }
    // All three calls must be seen as expired in one and the same poll. Ended calls drop out after
    // their visible time of 3 seconds, so the calls have to be placed close enough together for
    // that moment to exist.
    ASSERT_TRUE(wait_for(b, [](const nlohmann::json& calls) {
        if (calls.size() != 3) return false;
        for (const auto& call : calls)
            if (call["state"] != "expired") return false;
        return true;
    }));
    auto record = b.record(ids[0]);
    EXPECT_EQ(record["reason"], "not answered");
    EXPECT_EQ(code_of(voice_call::answer_call(b.id(), answer, ids[0])), "call_not_ringing");

    auto missed = b.id().send("/v2/missed", nlohmann::json::object());
    ASSERT_TRUE(missed) << missed.error().text();
    EXPECT_EQ((*missed)["retention_seconds"], 86400);
    EXPECT_TRUE((*missed)["server_time"].is_number_integer());
    // Three calls were missed and two may be listed, so the reply has to say that something was
    // left out.
    EXPECT_EQ((*missed)["truncated"], true);
    ASSERT_EQ((*missed)["missed"].size(), 2u);
    for (const auto& entry : (*missed)["missed"]) {
        // Which two of the three calls remain is left open; each entry only has to come from one
        // of the callers.
        EXPECT_TRUE(entry["caller"] == a.seat_id() || entry["caller"] == c.seat_id() ||
                    entry["caller"] == d.seat_id());
        EXPECT_LE(entry["created"].get<std::int64_t>(), (*missed)["server_time"].get<std::int64_t>());
    }
    // The newest call comes first. Equal values are allowed because calls placed in quick
    // succession can have the same creation time.
    EXPECT_GE((*missed)["missed"][0]["created"], (*missed)["missed"][1]["created"]);

    // The caller missed nothing; another seat's clear does not touch b's list.
    EXPECT_EQ((*a.id().send("/v2/missed", nlohmann::json::object()))["missed"], nlohmann::json::array());
    // Seat `c` only placed a call, yet its clear is still reported as done. The size read for `b`
    // right after shows that the request worked on the sender's own list alone.
    EXPECT_EQ((*c.id().send("/v2/missed/clear", nlohmann::json::object()))["cleared"], true);
    EXPECT_EQ((*b.id().send("/v2/missed", nlohmann::json::object()))["missed"].size(), 2u);

    auto cleared = b.id().send("/v2/missed/clear", nlohmann::json::object());
    ASSERT_TRUE(cleared);
    EXPECT_EQ((*cleared)["cleared"], true);
    auto after = b.id().send("/v2/missed", nlohmann::json::object());
    // The third call, hidden by the limit until now, must be gone as well. If clearing removed
    // only the two listed entries, it would move up and appear here.
    EXPECT_EQ((*after)["missed"], nlohmann::json::array());
    EXPECT_EQ((*after)["truncated"], false);

    // Ended calls leave the poll once their visible time is over.
    EXPECT_TRUE(wait_for(b, [](const nlohmann::json& calls) { return calls.empty(); }));
}

TEST(ServiceExchange, ARestartInTheMiddleOfACallLosesNothing) {
    service_fixture::Service service;
    Seat a, b;
    auto call_id = voice_call::place_call(a.id(), offer, b.seat_id());
    ASSERT_TRUE(call_id);
    ASSERT_TRUE(voice_call::answer_call(b.id(), answer, *call_id));

    EXPECT_EQ(service.stop(), 0);
    // A failing poll proves that the service was really down, so what is read after `start()`
    // cannot come from an instance that kept running.
    EXPECT_FALSE(voice_call::poll(a.id()));
    service.start();

    // The seats keep the identities they made before the stop and do not send the offer or answer
    // again. State, offer and answer therefore have to come from what the service kept across the
    // restart.
    auto seen = a.record(*call_id);
    EXPECT_EQ(seen["state"], "connecting");
    EXPECT_EQ(**voice_call::answer_of(seen), answer);
    EXPECT_EQ(*voice_call::offer_of(b.record(*call_id)), offer);
    ASSERT_TRUE(voice_call::report_connected(b.id(), *call_id));
    EXPECT_EQ(a.record(*call_id)["state"], "connected");
    // One line per request, and never a body, a signature or a key.
    std::string log = service.log();
    // Finding a real request line first shows that the log has content. On an empty log the
    // searches below would pass without proving anything.
    EXPECT_NE(log.find("POST /v2/connected 200"), std::string::npos);
    for (const std::string& secret : {a.id().public_key(), b.id().public_key(), std::string("v=0"),
                                      std::string("payload_b64"), std::string("signature_b64")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace

namespace {

// Places three calls from `a` to `b` that end in different ways: given up while ringing, declined,
// and hung up after an answer. Only the first was missed by `b`. Each call is ended before the
// next is placed, because a caller can have just one live call to a recipient.
TEST(ServiceExchange, ACallerWhoGivesUpWhileItRingsLeavesAMissedCall) {
    service_fixture::Service service;
    Seat a, b;
    auto given_up = voice_call::place_call(a.id(), offer, b.seat_id());
    ASSERT_TRUE(given_up);
    ASSERT_TRUE(voice_call::hang_up(a.id(), *given_up));
    auto declined = voice_call::place_call(a.id(), offer, b.seat_id());
    ASSERT_TRUE(declined);
    ASSERT_TRUE(voice_call::decline(b.id(), *declined));
    auto answered = voice_call::place_call(a.id(), offer, b.seat_id());
    ASSERT_TRUE(answered);
    ASSERT_TRUE(voice_call::answer_call(b.id(), answer, *answered));
    ASSERT_TRUE(voice_call::hang_up(a.id(), *answered));
    // Hanging up again changes nothing, and records nothing twice.
    ASSERT_TRUE(voice_call::hang_up(a.id(), *given_up));

    auto missed = b.id().send("/v2/missed", nlohmann::json::object());
    ASSERT_TRUE(missed) << missed.error().text();
    // Exactly one entry covers two things: the declined and the answered call add none, and the
    // repeated hang-up did not record the first call again.
    ASSERT_EQ((*missed)["missed"].size(), 1u);
    EXPECT_EQ((*missed)["missed"][0]["id"], *given_up);
    EXPECT_EQ((*missed)["missed"][0]["caller"], a.seat_id());
    EXPECT_EQ((*a.id().send("/v2/missed", nlohmann::json::object()))["missed"], nlohmann::json::array());
}

}  // namespace
