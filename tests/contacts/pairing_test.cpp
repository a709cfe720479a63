// The paired-contacts cache, its reconciliation with pending invitations, and the pairing
// sentences, on a real temporary data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "contacts/contact_names.h"
#include "contacts/pairing.h"
#include "contacts/pending_contacts.h"
#include "contacts/seat_files.h"
#include "entry/setup_client.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using seat_files::own_id;
using seat_files::Seat;

// Exercises the path of a server reply through pairing::sync: its contact list is checked, written
// to the cache if it changed, and then matched against the pending invitations, which may also add
// local contact names. pairing::names reads the cache back under the same checks, and
// pairing::message turns errors into sentences for the user. Each test that touches files creates
// its own Seat first, because the cache, pending and names files are found through it. File
// contents are compared byte for byte, and inode numbers tell a rewritten file from an untouched
// one. The helper here builds the smallest valid contact entry.
json contact(const std::string& peer, const std::string& name) {
    return {{"peer", peer}, {"name", name}};
}

// Reduces a check to one string, so that accepted and refused lists fit in the same table.
std::string error_of(const json& contacts) {
    auto result = pairing::checked(contacts, own_id);
    return result ? "ok" : result.error().text();
}

// Gives 0 when the file cannot be read by stat. A replacement written beside the old file and
// renamed over it has a different number, even if the bytes are equal.
ino_t inode(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(Pairing, CheckedRefusesEveryInvalidList) {
    json many = json::array();
    // Fills the list to exactly 200, the largest accepted size; the entry added afterwards makes
    // it 201 and changes the answer.
    for (int i = 0; i < 200; ++i) many.push_back(contact("seat-" + std::to_string(i), "N"));
    EXPECT_EQ(error_of(many), "ok");
    many.push_back(contact("seat-200", "N"));
    EXPECT_EQ(error_of(many), "Too many paired contacts");

    // A space, 78 two-byte letters and a space make 80 characters but 158 bytes. Its acceptance
    // shows that the limit counts characters, while 81 plain letters are refused.
    std::string longest_name = " ";
    for (int i = 0; i < 78; ++i) longest_name += "\xc3\xa9";  // one character each
    longest_name += " ";
    // The cases sit on both sides of the limits: a peer of 160 characters passes and 161 fails. A
    // dot or space in a peer, the seat's own id, a missing or non-text field, a blank name and
    // control characters in a name are refused with the same text. A repeated peer has its own
    // error, even when the two names differ.
    const std::pair<json, std::string> cases[] = {
        {json::object(), "Invalid contact response"},
        {nullptr, "Invalid contact response"},
        {json::array({contact(own_id, "Me")}), "Invalid paired contact"},
        {json::array({contact("seat.x", "N")}), "Invalid paired contact"},
        {json::array({contact("seat x", "N")}), "Invalid paired contact"},
        {json::array({contact(std::string(161, 'a'), "N")}), "Invalid paired contact"},
        {json::array({contact("", "N")}), "Invalid paired contact"},
        {json::array({{{"peer", 5}, {"name", "N"}}}), "Invalid paired contact"},
        {json::array({{{"peer", "seat-a"}}}), "Invalid paired contact"},
        {json::array({"seat-a"}), "Invalid paired contact"},
        {json::array({contact("seat-a", "   ")}), "Invalid paired contact"},
        {json::array({contact("seat-a", std::string(81, 'n'))}), "Invalid paired contact"},
        {json::array({contact("seat-a", "Ann\nLee")}), "Invalid paired contact"},
        {json::array({contact("seat-a", "Ann\xc2\x85")}), "Invalid paired contact"},  // U+0085
        {json::array({contact("seat-a", "Ann\x7f")}), "Invalid paired contact"},
        {json::array({contact("seat-a", "A"), contact("seat-a", "B")}), "Duplicate paired contact"},
        {json::array({contact(std::string(160, 'a'), longest_name)}), "ok"},
    };
    for (const auto& [contacts, error] : cases) EXPECT_EQ(error_of(contacts), error) << contacts.dump();
    auto names = pairing::checked(json::array({contact("seat-b", " Bee "), contact("seat-a", "Ay")}), own_id);
    // A valid name keeps its outer spaces: they are not trimmed, although a name made of nothing
    // but spaces is refused.
    EXPECT_EQ(*names, (pairing::Names{{"seat-a", "Ay"}, {"seat-b", " Bee "}}));
}

TEST(Pairing, SyncStoresTheListAndRewritesOnlyOnChange) {
    Seat seat;
    // A reply without a contacts key is a success that leaves the cache alone, here not even
    // creating it.
    ASSERT_TRUE(pairing::sync(own_id, {{"calls", json::array()}}));
    EXPECT_FALSE(fs::exists(seat.cache()));

    // An empty list is different from a missing one: it is a real answer and is stored, so the
    // cache now exists with no contacts.
    ASSERT_TRUE(pairing::sync(own_id, {{"contacts", json::array()}}));
    EXPECT_EQ(fixtures::read_file(seat.cache()),
              R"({"contacts":[],"owner":"seat-me","schema":"ferrolin-paired-contacts-v1"})");
    EXPECT_EQ(*pairing::names(), pairing::Names{});

    // The entry carries a field that the checks do not know. It must reach the cache unchanged,
    // which shows that whole entries are stored and not just peer and name.
    auto first = json::parse(R"({"contacts":[{"peer":"seat-b","name":"Bee","invitation_ids":[],"x":1}]})");
    ASSERT_TRUE(pairing::sync(own_id, first));
    EXPECT_EQ(fixtures::read_file(seat.cache()),
              R"({"contacts":[{"invitation_ids":[],"name":"Bee","peer":"seat-b","x":1}],)"
              R"("owner":"seat-me","schema":"ferrolin-paired-contacts-v1"})");
    auto written = inode(seat.cache());
    // The same entry with its keys in another order. JSON objects compare by content, so this must
    // not count as a change.
    auto same = json::parse(R"({"contacts":[{"x":1,"name":"Bee","peer":"seat-b","invitation_ids":[]}]})");
    ASSERT_TRUE(pairing::sync(own_id, same));
    EXPECT_EQ(inode(seat.cache()), written);  // an atomic replace would have made a new file

    ASSERT_TRUE(pairing::sync(own_id, {{"contacts", json::array({contact("seat-c", "Cee")})}}));
    EXPECT_NE(inode(seat.cache()), written);
    // The new list replaces the old one instead of being merged with it: seat-b is gone.
    EXPECT_EQ(*pairing::names(), (pairing::Names{{"seat-c", "Cee"}}));
}

TEST(Pairing, ReplyWithoutContactsDoesNotReconcile) {
    Seat seat;
    // A pending file that every reconciliation refuses: reaching it would fail the sync.
    fixtures::write_file(seat.pending(), R"({"owner":"seat-other","rows":[],"schema":1})");
    EXPECT_TRUE(pairing::sync(own_id, {{"calls", json::array()}}));
    // A reply that is not even an object is treated like one without contacts, not as an error.
    EXPECT_TRUE(pairing::sync(own_id, json::array()));
    EXPECT_FALSE(fs::exists(seat.cache()));
    // The control for the calls above: with a contacts key, even an empty list reaches the bad
    // pending file and fails. Without this the earlier successes would prove nothing.
    EXPECT_FALSE(pairing::sync(own_id, {{"contacts", json::array()}}));
}

TEST(Pairing, SyncRefusesInvalidRepliesAndKeepsTheCache) {
    Seat seat;
    // A good cache has to exist first, so that the comparisons below can show that a refused reply
    // did not replace it.
    ASSERT_TRUE(pairing::sync(own_id, {{"contacts", json::array({contact("seat-c", "Cee")})}}));
    auto before = fixtures::read_file(seat.cache());
    json too_many = json::array();
    for (int i = 0; i < 201; ++i) too_many.push_back(contact("seat-" + std::to_string(i), "N"));
    // Replies fail with the same texts as the plain list check. The duplicate here repeats the
    // name as well, so identical entries are not quietly merged.
    const std::pair<json, std::string> cases[] = {
        {{{"contacts", "seat-c"}}, "Invalid contact response"},
        {{{"contacts", too_many}}, "Too many paired contacts"},
        {{{"contacts", json::array({contact(own_id, "Me")})}}, "Invalid paired contact"},
        {{{"contacts", json::array({contact("seat-a", "A"), contact("seat-a", "A")})}},
         "Duplicate paired contact"},
    };
    for (const auto& [reply, error] : cases) {
        auto result = pairing::sync(own_id, reply);
        ASSERT_FALSE(result) << reply.dump();
        EXPECT_EQ(result.error().text(), error);
        // The check must finish before anything is written; a partly valid list would otherwise
        // overwrite the last good one.
        EXPECT_EQ(fixtures::read_file(seat.cache()), before);
    }
}

TEST(Pairing, NamesRefuseACacheOfAnotherSeatOrShape) {
    Seat seat;
    // A missing cache means no contacts yet and is not an error.
    EXPECT_EQ(*pairing::names(), pairing::Names{});  // no file yet
    // A wrong owner, a wrong schema and a file that is not an object share one error. The last
    // case has the right identity but lists the seat itself, which shows that cached entries go
    // through the contact checks again.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"contacts":[],"owner":"seat-other","schema":"ferrolin-paired-contacts-v1"})",
         "Contact cache identity mismatch"},
        {R"({"contacts":[],"owner":"seat-me","schema":"ferrolin-paired-contacts-v2"})",
         "Contact cache identity mismatch"},
        {R"([])", "Contact cache identity mismatch"},
        {R"({"contacts":[{"peer":"seat-me","name":"x"}],"owner":"seat-me","schema":"ferrolin-paired-contacts-v1"})",
         "Invalid paired contact"},
    };
    for (const auto& [text, error] : cases) {
        fixtures::write_file(seat.cache(), text);
        EXPECT_EQ(pairing::names().error().text(), error) << text;
    }
    // Broken JSON is reported by its kind, apart from the identity error given to JSON that parses
    // but does not belong here.
    fixtures::write_file(seat.cache(), "{");
    EXPECT_EQ(pairing::names().error().kind(), error::Kind::json);
}

TEST(Pairing, SyncMarksInvitationsAcceptedAndNamesNewContacts) {
    Seat seat;
    // seat-k has a local name before the sync, which the invitation labelled "Kay new" must not
    // overwrite.
    fixtures::write_file(seat.names(), "{\n  \"seat-k\": \"Kay\"\n}");
    // Each row takes a different path. The first is a plain new contact, the second names a peer
    // that was already known, the third has expired, the fourth has a label that is not text, and
    // the fifth leads to a peer with a local name. All have expires 0, so a pending row can be
    // accepted whatever its stored expiry says.
    json rows = json::array({
        {{"code", "C1"},
         {"expires", 0},
         {"invitation_id", "inv-1"},
         {"known_peers", json::array()},
         {"label", "Ann"},
         {"state", "pending"}},
        {{"code", "C2"},
         {"expires", 0},
         {"invitation_id", "inv-2"},
         {"known_peers", json::array({"seat-b"})},
         {"label", "Bee"},
         {"state", "pending"}},
        {{"code", "C3"},
         {"expires", 0},
         {"invitation_id", "inv-3"},
         {"known_peers", json::array()},
         {"label", "Kay again"},
         {"state", "expired"}},
        {{"code", "C4"},
         {"expires", 0},
         {"invitation_id", "inv-4"},
         {"known_peers", json::array()},
         {"label", 5},
         {"state", "pending"}},
        {{"code", "C5"},
         {"expires", 0},
         {"invitation_id", "inv-5"},
         {"known_peers", json::array()},
         {"label", "Kay new"},
         {"state", "pending"}},
    });
    fixtures::write_file(seat.pending(), json{{"owner", own_id}, {"rows", rows}, {"schema", 1}}.dump());
    // Contacts are matched to rows by invitation id. seat-a lists inv-1 second, so the whole list
    // has to be searched. The names here are short on purpose: "A" must not appear in the names
    // file, where the row's label "Ann" belongs.
    json contacts = json::array({
        {{"peer", "seat-a"}, {"name", "A"}, {"invitation_ids", json::array({"inv-0", "inv-1"})}},
        {{"peer", "seat-b"}, {"name", "B"}, {"invitation_ids", json::array({"inv-2"})}},
        {{"peer", "seat-c"}, {"name", "C"}, {"invitation_ids", json::array({"inv-3"})}},
        {{"peer", "seat-d"}, {"name", "D"}, {"invitation_ids", json::array({"inv-4"})}},
        {{"peer", "seat-k"}, {"name", "K"}, {"invitation_ids", json::array({"inv-5"})}},
    });
    ASSERT_TRUE(pairing::sync(own_id, {{"contacts", contacts}}));

    auto stored = json::parse(fixtures::read_file(seat.pending()));
    // The state and peer wanted for each row, in file order. Null stands for no peer: the expired
    // row stays expired although seat-c lists its id, and seat-c gets no local name either.
    const std::pair<std::string, json> expected[] = {
        {"accepted", "seat-a"}, {"accepted", "seat-b"}, {"expired", nullptr},
        {"accepted", "seat-d"}, {"accepted", "seat-k"},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(stored["rows"][i]["state"], expected[i].first) << i;
        // The default is a null value, so a row without a peer key compares equal to the null in
        // the table.
        EXPECT_EQ(stored["rows"][i].value("peer", json()), expected[i].second) << i;
    }
    // New contacts get the invitation's label (or "New contact"); known ones and those with a
    // local name already keep theirs.
    EXPECT_EQ(fixtures::read_file(seat.names()),
              "{\n  \"seat-a\": \"Ann\",\n  \"seat-d\": \"New contact\",\n  \"seat-k\": \"Kay\"\n}");
}

TEST(Pairing, SyncReportsAFailedReconciliationAfterWritingTheCache) {
    Seat seat;
    fixtures::write_file(seat.pending(), R"({"owner":"seat-other","rows":[],"schema":1})");
    auto result = pairing::sync(own_id, {{"contacts", json::array({contact("seat-c", "Cee")})}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Invitation history identity mismatch");
    // The cache is written before reconciliation and is not rolled back, so the new contact is
    // available even though sync returned an error.
    EXPECT_EQ(*pairing::names(), (pairing::Names{{"seat-c", "Cee"}}));
}

TEST(Pairing, Messages) {
    // Codes are matched exactly: the upper-case PAIR_SELF gets the general sentence with the code
    // as its details, like the unknown bad_signature. The pair_name text is split after the dash
    // because a hexadecimal escape would otherwise take in the digits 80 that follow it.
    const std::pair<std::string, std::string> sentences[] = {
        {"pair_code_invalid",
         "That pairing code was not found. Copy the code from the other person's Add a person window."},
        {"pair_code_expired",
         "This pairing code expired or was replaced. Ask the other person for a new one."},
        {"pair_code_used", "Someone else already used this pairing code. Ask for a new one."},
        {"pair_self", "This is your own code. Enter the code created on the other person's computer."},
        {"pair_rate_limit",
         "Too many attempts. Wait a minute before retrying. New codes are limited to ten per hour."},
        {"pair_not_owner", "Only the person who created this invitation can cancel it."},
        {"pair_contact_limit",
         "This account has reached its 200 paired-contact limit. Contact your administrator."},
        {"pair_name",
         "Enter your name (1\xe2\x80\x93"
         "80 characters)."},
        {"not_found", "The pairing server needs the Candidate 6 update. Contact your administrator."},
        {"call_id", "The pairing server needs the Candidate 6 update. Contact your administrator."},
        {"PAIR_SELF", "Could not complete pairing. Check your connection and retry. Details: PAIR_SELF"},
        {"bad_signature",
         "Could not complete pairing. Check your connection and retry. Details: bad_signature"},
    };
    for (const auto& [code, sentence] : sentences)
        EXPECT_EQ(pairing::message(setup_client::ApiError(code)), sentence) << code;
    // System errors also get the general sentence, with the failed operation, the system's text
    // and its number as details. 111 is the Linux value of ECONNREFUSED.
    EXPECT_EQ(pairing::message(error::Error::os(ECONNREFUSED, "connect")),
              "Could not complete pairing. Check your connection and retry. Details: connect: "
              "Connection refused (111)");
    // A fixed text that happens to equal a code is not a service error.
    EXPECT_EQ(pairing::message(error::Error::other("pair_self")),
              "Could not complete pairing. Check your connection and retry. Details: pair_self");
}

}  // namespace
