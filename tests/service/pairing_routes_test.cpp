// The pairing routes of the real service over HTTPS on loopback, with real seat identities:
// codes, one use, the contacts each seat then lists, revocation, expiry and guessing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "entry/voice_identity.h"
#include "service/pairing.h"
#include "support/fixtures.h"
#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One user's end of a pairing: a temporary profile and the identity prepared while it exists.
// Members are built in declaration order and destroyed in reverse, so the profile is there before
// the constructor body runs and outlives the identity.
struct Seat {
    fixtures::Profile profile;
    // Optional because prepare() hands back a result that may hold an error, so the identity can
    // be put in place once the constructor body has that result.
    std::optional<voice_identity::Identity> identity;

    Seat() {
        auto prepared = voice_identity::Identity::prepare();
        EXPECT_TRUE(prepared) << prepared.error().text();
        identity.emplace(std::move(*prepared));
    }
    const std::string& seat_id() const { return identity->installation_id(); }

    // POST /v2/pair/<action> with the body the contacts window sends.
    error::Result<json> pair(const std::string& action, const std::string& code, const std::string& name = "",
                             const std::string& peer = "") const {
        // The actions share one body shape, so fields an action has no use for go out as empty
        // strings. For accept, `peer` names the seat the user reviewed.
        return identity->request(
            "/v2/pair/" + action,
            {{"code", code}, {"name", name}, {"peer", peer}, {"preserve_pending", true}});
    }
    // Returns an empty string after recording a failure, so a refused create does not throw from
    // the JSON access.
    std::string create(const std::string& name) const {
        auto reply = pair("create", "", name);
        EXPECT_TRUE(reply) << reply.error().text();
        return reply ? (*reply)["code"].get<std::string>() : std::string();
    }
    // A failed poll gives null, which differs from an empty array, so a comparison with
    // json::array() fails as well.
    json contacts() const {
        auto reply = identity->request("/v2/poll", json::object());
        EXPECT_TRUE(reply) << reply.error().text();
        return reply ? (*reply)["contacts"] : json();
    }
};

// Folds success and refusal into one string, so a test can compare outcomes directly or collect
// them from several threads.
std::string code_of(const error::Result<json>& reply) {
    return reply ? "ok" : reply.error().code();
}

// The paired contacts a seat lists, as {peer, name} without the invitation ids.
std::set<std::pair<std::string, std::string>> listed(const json& contacts) {
    // A set makes the order of contacts irrelevant but would also merge identical entries, so
    // tests that care about the number check size() on the raw list.
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& c : contacts) out.emplace(c["peer"], c["name"]);
    return out;
}

TEST(PairingCodes, AreTypableAndReadBackHoweverTheyAreTyped) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto code = service_pairing::make_code();
        // Twelve symbols and two dashes make 14. The assertion comes before the indexing below,
        // which needs at least ten characters.
        ASSERT_EQ(code.size(), 14u) << code;
        EXPECT_EQ(code[4], '-');
        EXPECT_EQ(code[9], '-');
        // The accepted letters leave out I, L, O and U, which gives 32 symbols besides the dash.
        EXPECT_EQ(code.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ-"), std::string::npos) << code;
        ASSERT_TRUE(service_pairing::canonical_code(code)) << code;
        seen.insert(code);
    }
    EXPECT_EQ(seen.size(), 200u);
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"7K3M-Q9TX-2HBD", "7K3MQ9TX2HBD"},
        {"7k3m q9tx 2hbd", "7K3MQ9TX2HBD"},
        {"7K3MQ9TX2HBD", "7K3MQ9TX2HBD"},
        {"OIL0-0000-0000", "011000000000"},
        {"7K3M-Q9TX-2HB", std::nullopt},
        {"7K3M-Q9TX-2HBDX", std::nullopt},
        {"7K3M-Q9TX-2HBU", std::nullopt},
        {"7K3M_Q9TX_2HBD", std::nullopt},
        {"", std::nullopt},
        {std::string(70, '-') + "7K3MQ9TX2HBD", std::nullopt},
    };
    for (const auto& [typed, canonical] : cases)
        EXPECT_EQ(service_pairing::canonical_code(typed), canonical) << typed;
}

// `b` can no longer use `code` of `a`, and `a` sees it expired.
void expect_no_longer_usable(const Seat& a, const Seat& b, const std::string& code) {
    EXPECT_EQ(code_of(b.pair("preview", code)), "pair_code_expired");
    EXPECT_EQ(code_of(b.pair("accept", code, "Bob")), "pair_code_expired");
    auto status = a.pair("status", code);
    // An assertion in a void helper leaves just the helper; the calling test carries on.
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["accepted"], false);
    EXPECT_EQ((*status)["expired"], true);
}

// The blocks build on each other: the code is first unused, then accepted, then deleted, and each
// check relies on the state left before it. Moving a block changes the expected codes.
TEST(PairingRoutes, ACodeIsAcceptedOnceAndBothSeatsListEachOther) {
    service_fixture::Service service;
    Seat a, b, c;
    auto created = a.pair("create", "", "Alice");
    ASSERT_TRUE(created) << created.error().text();
    std::string code = (*created)["code"];
    std::string invitation_id = (*created)["invitation_id"];
    EXPECT_EQ(invitation_id.rfind("inv-", 0), 0u);
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // The expiry is in seconds since the epoch, one day (86400 seconds) after creation. The
    // tolerance of 30 covers the time between the request and the clock reading.
    EXPECT_NEAR((*created)["expires"].get<double>(), static_cast<double>(now.count() + 86400), 30);

    auto status = a.pair("status", code);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["accepted"], false);
    EXPECT_EQ((*status)["expired"], false);
    // The field is absent, not empty, until someone has accepted.
    EXPECT_FALSE(status->contains("peer"));

    // Previewing leaves the code usable, typed in lower case or not.
    for (int i = 0; i < 2; ++i) {
        // The second round puts a space in front of the code; both spellings must find the same
        // invitation.
        auto preview = b.pair("preview", i == 0 ? code : std::string(" ") + code, "Bob");
        ASSERT_TRUE(preview) << preview.error().text();
        EXPECT_EQ((*preview)["name"], "Alice");
        EXPECT_EQ((*preview)["peer"], a.seat_id());
    }
    EXPECT_EQ(code_of(b.pair("accept", code, "Bob", c.seat_id())),
              "pair_code_invalid");  // not who B reviewed
    // A name of blanks alone is refused. Like the other refusals here it must not use up the code,
    // or the accept further down would fail.
    EXPECT_EQ(code_of(b.pair("accept", code, " \t ", a.seat_id())), "pair_name");
    EXPECT_EQ(code_of(a.pair("accept", code, "Alice", a.seat_id())), "pair_self");
    EXPECT_EQ(code_of(a.pair("preview", code)), "pair_self");

    auto accepted = b.pair("accept", code, "Bob", a.seat_id());
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_EQ((*accepted)["name"], "Alice");
    EXPECT_EQ((*accepted)["peer"], a.seat_id());
    // Compared in full, so an additional field or a second invitation id would fail too.
    EXPECT_EQ(
        (*accepted)["contacts"],
        json::array(
            {{{"invitation_ids", json::array({invitation_id})}, {"name", "Alice"}, {"peer", a.seat_id()}}}));
    EXPECT_EQ(
        a.contacts(),
        json::array(
            {{{"invitation_ids", json::array({invitation_id})}, {"name", "Bob"}, {"peer", b.seat_id()}}}));
    EXPECT_EQ(listed(b.contacts()), (std::set<std::pair<std::string, std::string>>{{a.seat_id(), "Alice"}}));
    // The seat that took no part gets an empty list, not null.
    EXPECT_EQ(c.contacts(), json::array());

    status = a.pair("status", code);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["accepted"], true);
    EXPECT_EQ((*status)["expired"], false);
    EXPECT_EQ((*status)["peer"], b.seat_id());

    // A used code is reported as used to everyone who tries it, including the seat that accepted
    // it.
    EXPECT_EQ(code_of(c.pair("preview", code)), "pair_code_used");
    EXPECT_EQ(code_of(c.pair("accept", code, "Carol")), "pair_code_used");
    EXPECT_EQ(code_of(b.pair("accept", code, "Bob")), "pair_code_used");
    // Status and revoke belong to the seat that made the code; having accepted it gives no right
    // to either.
    EXPECT_EQ(code_of(c.pair("status", code)), "pair_not_owner");
    EXPECT_EQ(code_of(b.pair("revoke", code)), "pair_not_owner");

    // Deleting the accepted invitation keeps the pairing on both sides.
    auto revoked = a.pair("revoke", code);
    ASSERT_TRUE(revoked) << revoked.error().text();
    EXPECT_EQ((*revoked)["inactive"], true);
    EXPECT_EQ((*revoked)["accepted"], true);
    EXPECT_EQ((*revoked)["peer"], b.seat_id());
    EXPECT_EQ(listed((*revoked)["contacts"]),
              (std::set<std::pair<std::string, std::string>>{{b.seat_id(), "Bob"}}));
    EXPECT_EQ(listed(b.contacts()), (std::set<std::pair<std::string, std::string>>{{a.seat_id(), "Alice"}}));

    // Pairing again through a new code keeps one contact, with both invitations and the new name.
    std::string second = b.create("Bobby");
    // The direction is reversed: B made this code and A accepts it, yet it must join the contact
    // from the first pairing.
    ASSERT_TRUE(a.pair("accept", second, "Al", b.seat_id()));
    auto listed_by_b = b.contacts();
    ASSERT_EQ(listed_by_b.size(), 1u);
    EXPECT_EQ(listed_by_b[0]["name"], "Al");
    // The id of the deleted first invitation still counts, hence two.
    EXPECT_EQ(listed_by_b[0]["invitation_ids"].size(), 2u);
    EXPECT_EQ(listed(a.contacts()), (std::set<std::pair<std::string, std::string>>{{b.seat_id(), "Bobby"}}));
}

TEST(PairingRoutes, SeatsAcceptingOneCodeAtOnceGetItOnceBetweenThem) {
    service_fixture::Service service;
    Seat a;
    // Held by pointer, so the seats stay at fixed addresses while the vector grows and the threads
    // use them.
    std::vector<std::unique_ptr<Seat>> takers;
    for (int i = 0; i < 4; ++i) takers.push_back(std::make_unique<Seat>());
    std::string code = a.create("Alice");
    std::vector<std::future<std::string>> answers;
    // The async policy forces real threads; a deferred task would run inside get(), one after
    // another, and there would be no race. The seat pointer is copied into the lambda because the
    // loop variable changes, while `code` and `a` outlive the futures.
    for (const auto& taker : takers)
        answers.push_back(std::async(std::launch::async, [&, seat = taker.get()] {
            return code_of(seat->pair("accept", code, "Taker", a.seat_id()));
        }));
    std::multiset<std::string> codes;
    for (auto& answer : answers) codes.insert(answer.get());
    // Which seat wins is left open. The multiset checks that there is one success and three
    // refusals in any order.
    EXPECT_EQ(codes,
              (std::multiset<std::string>{"ok", "pair_code_used", "pair_code_used", "pair_code_used"}));
    EXPECT_EQ(a.contacts().size(), 1u);
}

TEST(PairingRoutes, PairingsAndUsedCodesSurviveARestart) {
    service_fixture::Service service;
    Seat a, b;
    std::string code = a.create("Alice");
    // Stays unaccepted across the restart, to show that open invitations are stored as well as
    // used ones.
    std::string unused = a.create("Alice");
    ASSERT_TRUE(b.pair("accept", code, "Bob", a.seat_id()));
    service.restart();
    EXPECT_EQ(listed(a.contacts()), (std::set<std::pair<std::string, std::string>>{{b.seat_id(), "Bob"}}));
    EXPECT_EQ(code_of(b.pair("preview", code)), "pair_code_used");
    EXPECT_EQ(code_of(b.pair("preview", unused)), "ok");
}

TEST(PairingRoutes, ARevokedCodeStopsWorkingAndRevokingAgainIsHarmless) {
    service_fixture::Service service;
    Seat a, b;
    std::string code = a.create("Alice");
    auto revoked = a.pair("revoke", code);
    ASSERT_TRUE(revoked) << revoked.error().text();
    // The whole reply is compared, so it also proves that no `peer` is present for a code nobody
    // accepted.
    EXPECT_EQ(*revoked, (json{{"accepted", false}, {"contacts", json::array()}, {"inactive", true}}));
    expect_no_longer_usable(a, b, code);
    EXPECT_EQ(code_of(a.pair("revoke", code)), "ok");
    EXPECT_EQ(b.contacts(), json::array());
}

TEST(PairingRoutes, AnExpiredCodeCannotBeAccepted) {
    service_fixture::Service service({.extra_arguments = {"--pair-code-seconds", "1"}});
    Seat a, b;
    std::string code = a.create("Alice");
    // More than twice the one-second lifetime, so the code is over even if times are cut to whole
    // seconds.
    std::this_thread::sleep_for(2100ms);
    expect_no_longer_usable(a, b, code);
}

TEST(PairingRoutes, GuessingIsRateLimitedPerSeat) {
    service_fixture::Service service;
    Seat a, guesser, other;
    std::string code = a.create("Alice");
    // Preview and accept alternate to show that both draw on one budget of failures. With i = 3
    // the guess is 0000-0000-0003, which has the right shape but matches no invitation.
    for (int i = 0; i < service_pairing::failures_max; ++i) {
        std::string guess = "0000-0000-000" + std::to_string(i);
        EXPECT_EQ(code_of(guesser.pair(i % 2 ? "preview" : "accept", guess, "Eve")), "pair_code_invalid")
            << i;
    }
    // From now on even the right code is refused, so trying cannot find one.
    EXPECT_EQ(code_of(guesser.pair("preview", code)), "pair_rate_limit");
    EXPECT_EQ(code_of(guesser.pair("accept", code, "Eve")), "pair_rate_limit");
    // Status is blocked too, so it cannot serve as another way to test guesses.
    EXPECT_EQ(code_of(guesser.pair("status", code)), "pair_rate_limit");
    // Another seat is not held back, and the code is still unused.
    EXPECT_EQ(code_of(other.pair("preview", "not a code")), "pair_code_invalid");
    // Succeeds only because the refused attempts above left the right code untouched.
    EXPECT_EQ(code_of(other.pair("accept", code, "Olive")), "ok");
}

TEST(PairingRoutes, ASeatMakesTenCodesAnHourWithAValidName) {
    service_fixture::Service service;
    Seat a;
    // The names are JSON values so that a number can be sent, which pair() with its string
    // parameter cannot do. The limit lies between 80 characters, accepted, and 81, refused.
    const std::pair<json, std::string> names[] = {
        {"", "pair_name"},        {"   ", "pair_name"}, {std::string(81, 'n'), "pair_name"},
        {"Al\nice", "pair_name"}, {5, "pair_name"},     {std::string(80, 'n'), "ok"},
    };
    for (const auto& [name, expected] : names) {
        auto reply = a.identity->request("/v2/pair/create", {{"code", ""}, {"name", name}, {"peer", ""}});
        EXPECT_EQ(code_of(reply), expected) << name.dump();
    }
    std::set<std::string> codes;
    // Starts at 1 because the 80-character name above already made one code. Nine more bring the
    // hour to ten, and the refused names did not count.
    for (int i = 1; i < service_pairing::codes_per_hour_max; ++i) codes.insert(a.create("Alice"));
    EXPECT_EQ(codes.size(), 9u);
    EXPECT_EQ(code_of(a.pair("create", "", "Alice")), "pair_rate_limit");
}

}  // namespace
