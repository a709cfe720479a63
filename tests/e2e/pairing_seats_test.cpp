// Two seats pair through the real service with the engine calls the contacts window makes:
// the inviter's pending invitation, the invitee's review and acceptance, the status check
// that marks the invitation accepted, both contact lists and names, and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "calling/voice_call_contacts.h"
#include "contacts/contact_names.h"
#include "contacts/pairing.h"
#include "contacts/pending_contacts.h"
#include "entry/voice_identity.h"
#include "support/fixtures.h"
#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The data folders of the process point at one seat while an Active lives; the files of a
// seat are always read afresh, so two seats take turns in one process.
struct PairingSeat {
    // Selects one seat's folders for as long as the object lives. Callers must keep it in a named
    // variable; a discarded result would end the selection before the next statement.
    struct Active {
        fixtures::ScopedEnv local_app_data;
        fixtures::ScopedEnv config_home;
        fixtures::ScopedEnv runtime;
    };

    // The identity is prepared under this seat's own folders. If that fails, the optional stays
    // empty and the test is marked as failed, but the object still exists.
    PairingSeat() {
        auto active = use();
        auto prepared = voice_identity::Identity::prepare();
        EXPECT_TRUE(prepared) << prepared.error().text();
        if (prepared) identity.emplace(std::move(*prepared));
    }
    // The object is built directly in the caller's variable, so the environment is set once and
    // not restored by a temporary in between.
    Active use() const {
        return Active{{"LOCALAPPDATA", (dir.path() / "local").string()},
                      {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                      {"XDG_RUNTIME_DIR", (dir.path() / "run").string()}};
    }
    // Needs a prepared identity; the optional is read without a check.
    const std::string& id() const { return identity->installation_id(); }

    // One action of the contacts window: the request and its follow-up on the seat's files.
    // The error is the sentence the window shows.
    std::expected<json, std::string> act(const std::string& action, const std::string& code,
                                         const std::string& name = "", const std::string& peer = "",
                                         const std::string& label = "") const {
        // One selection covers both the request and the follow-up, so the reply is written to the
        // files of the seat that asked.
        auto active = use();
        auto done =
            follow_up(action, code, label,
                      request("/v2/pair/" + action,
                              {{"code", code}, {"name", name}, {"peer", peer}, {"preserve_pending", true}}));
        if (!done) return std::unexpected(pairing::message(done.error()));
        return *done;
    }
    // What the call worker does after each poll.
    void poll() const {
        // Stores the service's current contact list on the seat. Tests call it before they look at
        // callable().
        auto active = use();
        auto reply = request("/v2/poll", json::object());
        ASSERT_TRUE(reply) << reply.error().text();
        ASSERT_TRUE(pairing::sync(id(), *reply));
    }
    json rows() const {
        auto active = use();
        auto rows = pending_contacts::load();
        EXPECT_TRUE(rows) << rows.error().text();
        // The parentheses matter: braces could wrap the rows in a further array. A failed load
        // gives null, which is not equal to an empty array, so a check for no rows can't pass by
        // accident.
        return rows ? json(*rows) : json();
    }
    std::string summary() const {
        auto active = use();
        auto text = pending_contacts::summary();
        // An error's text is returned in place of the summary, so a failed comparison prints the
        // reason.
        return text ? *text : text.error().text();
    }
    contact_names::Names names() const {
        auto active = use();
        auto names = contact_names::load();
        EXPECT_TRUE(names) << names.error().text();
        return names ? *names : contact_names::Names{};
    }
    std::vector<std::string> callable() const {
        auto active = use();
        return voice_call::contacts();
    }

    // Declared before the identity and therefore destroyed after it, so the folder outlasts the
    // object prepared in it.
    fixtures::TempDir dir;
    std::optional<voice_identity::Identity> identity;

  private:
    // This and follow_up() do not select the seat's folders themselves; the public method that
    // calls them must hold an Active.
    error::Result<json> request(const std::string& route, const json& body) const {
        return identity->request(route, body);
    }
    // contains() has to come first, because operator[] on a constant object must not be used with
    // a missing key.
    static std::string text_or_empty(const json& reply, const char* key) {
        return reply.contains(key) && reply[key].is_string() ? reply[key].get<std::string>() : std::string();
    }
    // Applies a reply to the seat's files according to the action. A failed request returns at
    // once and changes nothing, and preview matches no branch, so its reply is passed on without a
    // write.
    error::Result<json> follow_up(const std::string& action, const std::string& code,
                                  const std::string& label, error::Result<json> reply) const {
        if (!reply) return reply;
        // Starts out as success, which lets the checks below run when no earlier step was needed,
        // as for a status that is not yet accepted.
        error::Status done;
        if (action == "create") {
            // An expiry that is missing or not an integer is stored as 0.
            std::int64_t expires =
                (*reply)["expires"].is_number_integer() ? (*reply)["expires"].get<std::int64_t>() : 0;
            done = pending_contacts::add(label, text_or_empty(*reply, "code"), expires,
                                         text_or_empty(*reply, "invitation_id"));
        } else if (action == "accept") {
            done = pairing::sync(id(), *reply);
        } else if (action == "status") {
            // The contacts are synced before the row is marked as accepted. If the poll or the
            // sync fails, the row stays as it was and the next status check can try again.
            if ((*reply)["accepted"] == true) {
                auto polled = request("/v2/poll", json::object());
                if (!polled) return polled;
                done = pairing::sync(id(), *polled);
            }
            if (done) done = pending_contacts::apply(code, *reply);
        } else if (action == "revoke") {
            // An invitation may have been accepted before the creator learned of it. In that case
            // the contact is synced and the row updated before it is forgotten, so the contact
            // survives the deletion. Without an acceptance only the last step runs.
            if ((*reply)["accepted"] == true) done = pairing::sync(id(), *reply);
            if (done && (*reply)["accepted"] == true) done = pending_contacts::apply(code, *reply);
            if (done) done = pending_contacts::forget_after_revoke(code, *reply);
        }
        if (!done) return std::unexpected(done.error());
        return reply;
    }
};

// Turns a success into "ok", so an unexpected success shows up as a readable mismatch instead of
// an access to a missing error.
std::string sentence(const std::expected<json, std::string>& outcome) {
    return outcome ? "ok" : outcome.error();
}

// These follow the label in the summary, as in "Bob at work" plus this text. The escaped bytes are
// an em dash in UTF-8.
const std::string pending = " \xe2\x80\x94 Invitation pending";
const std::string expired = " \xe2\x80\x94 Invitation expired";

TEST(PairingSeats, AnInvitationIsAcceptedAndBothSeatsListEachOther) {
    service_fixture::Service service;
    PairingSeat a, b, c;

    auto created = a.act("create", "", "Alice", "", "Bob at work");
    ASSERT_TRUE(created) << created.error();
    std::string code = (*created)["code"];
    ASSERT_EQ(a.rows().size(), 1u);
    EXPECT_EQ(a.rows()[0]["state"], "pending");
    EXPECT_EQ(a.rows()[0]["code"], code);
    EXPECT_EQ(a.summary(), "Bob at work" + pending);

    auto preview = b.act("preview", code, "Bob");
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ((*preview)["name"], "Alice");
    EXPECT_EQ((*preview)["peer"], a.id());
    // The peer id that the preview returned is sent back with the acceptance, which ties it to the
    // person who was shown.
    auto accepted = b.act("accept", code, "Bob", (*preview)["peer"]);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ((*accepted)["name"], "Alice");
    EXPECT_EQ(b.names(), (contact_names::Names{{a.id(), "Alice"}}));

    // A's next status check finds it accepted; the label A gave becomes B's local name.
    auto status = a.act("status", code);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["accepted"], true);
    EXPECT_EQ(a.rows()[0]["state"], "accepted");
    EXPECT_EQ(a.rows()[0]["peer"], b.id());
    EXPECT_EQ(a.summary(), "");
    EXPECT_EQ(a.names(), (contact_names::Names{{b.id(), "Bob at work"}}));

    // Both seats' polls list each other, so each may call the other.
    a.poll();
    b.poll();
    EXPECT_EQ(a.callable(), std::vector<std::string>{b.id()});
    EXPECT_EQ(b.callable(), std::vector<std::string>{a.id()});

    // The code was already accepted by B, so a third seat is refused, and B can't cancel it
    // because A created it.
    EXPECT_EQ(sentence(c.act("accept", code, "Carol", a.id())),
              "Someone else already used this pairing code. Ask for a new one.");
    EXPECT_EQ(sentence(b.act("revoke", code)), "Only the person who created this invitation can cancel it.");

    // Deleting the accepted invitation removes the row and keeps the contact.
    auto revoked = a.act("revoke", code);
    ASSERT_TRUE(revoked) << revoked.error();
    EXPECT_EQ((*revoked)["accepted"], true);
    EXPECT_EQ(a.rows(), json::array());
    EXPECT_EQ(a.callable(), std::vector<std::string>{b.id()});
    EXPECT_EQ(a.names(), (contact_names::Names{{b.id(), "Bob at work"}}));
}

TEST(PairingSeats, ARevokedCodeAndOwnCodesAreRefused) {
    service_fixture::Service service;
    PairingSeat a, b;
    auto created = a.act("create", "", "Alice", "", "Carol");
    ASSERT_TRUE(created) << created.error();
    std::string code = (*created)["code"];
    EXPECT_EQ(sentence(a.act("preview", code, "Alice")),
              "This is your own code. Enter the code created on the other person's computer.");

    auto revoked = a.act("revoke", code);
    ASSERT_TRUE(revoked) << revoked.error();
    EXPECT_EQ((*revoked)["accepted"], false);
    EXPECT_EQ(a.rows(), json::array());
    EXPECT_EQ(sentence(b.act("preview", code, "Bob")),
              "This pairing code expired or was replaced. Ask the other person for a new one.");
    // The acceptance is tried without a successful preview, to show that it is refused in its own
    // right.
    EXPECT_EQ(sentence(b.act("accept", code, "Bob", a.id())),
              "This pairing code expired or was replaced. Ask the other person for a new one.");
    // The fresh poll makes sure that the empty list reflects the service's state after the
    // refusals.
    b.poll();
    EXPECT_EQ(b.callable(), std::vector<std::string>{});
}

TEST(PairingSeats, AnExpiredInvitationTurnsExpired) {
    service_fixture::Service service({.extra_arguments = {"--pair-code-seconds", "1"}});
    PairingSeat a, b;
    auto created = a.act("create", "", "Alice", "", "Dee");
    ASSERT_TRUE(created) << created.error();
    std::string code = (*created)["code"];
    // Well past the one-second lifetime given to the service above.
    std::this_thread::sleep_for(2100ms);
    EXPECT_EQ(sentence(b.act("accept", code, "Bob", a.id())),
              "This pairing code expired or was replaced. Ask the other person for a new one.");
    // The row changes only through this status check: it stays in the list, now marked as expired,
    // and the summary shows the other ending.
    auto status = a.act("status", code);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["expired"], true);
    EXPECT_EQ(a.rows()[0]["state"], "expired");
    EXPECT_EQ(a.summary(), "Dee" + expired);
}

TEST(PairingSeats, GuessingCodesHitsTheRateLimit) {
    service_fixture::Service service;
    PairingSeat a, b;
    auto created = a.act("create", "", "Alice", "", "Bob");
    ASSERT_TRUE(created) << created.error();
    const std::string not_found =
        "That pairing code was not found. Copy the code from the other person's Add a person window.";
    // Five different guesses, ending in 0 to 4, are each answered as not found. The sixth attempt
    // uses the real code and is still refused, so the limit applies to correct codes as well.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(sentence(b.act("preview", "AAAA-AAAA-AAA" + std::to_string(i), "Bob")), not_found);
    EXPECT_EQ(sentence(b.act("preview", (*created)["code"], "Bob")),
              "Too many attempts. Wait a minute before retrying. New codes are limited to ten per hour.");
}

}  // namespace
