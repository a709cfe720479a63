// The pending-invitation store on a real temporary data folder: adding rows, the file's
// rules, applying the service's verdicts, deleting after a revocation, the summary, and two
// processes adding at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "contacts/pairing.h"
#include "contacts/pending_contacts.h"
#include "contacts/seat_files.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using seat_files::own_id;
using seat_files::Seat;

// Folds success and failure into one comparable string, so a single EXPECT_EQ covers both: success
// reads "ok" and a refusal reads as its exact error text.
std::string text_of(const error::Status& status) {
    return status ? "ok" : status.error().text();
}

// A row as the file stores it, with the invitation id derived from the code: "C1" gives "inv-C1".
// The label is a JSON value, not a string, so that a test can store a wrong type such as the
// number 7.
json row(const std::string& code, const std::string& state, json label = "Ann") {
    return {
        {"code", code},   {"expires", 0},  {"invitation_id", "inv-" + code}, {"known_peers", json::array()},
        {"label", label}, {"state", state}};
}

// Tells whether the file was written between two moments. A write that puts a new file in place of
// the old one changes the inode number even when the bytes are the same, which comparing the text
// would miss. A path that cannot be read gives 0.
ino_t inode(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(PendingContacts, AddWritesOneCompactSortedRowWithTheKnownPeers) {
    Seat seat;
    // Fills the paired-contacts cache first, because the row that add writes carries the peers
    // known at that moment; seat-b has to turn up in known_peers below.
    ASSERT_TRUE(pairing::sync(own_id, {{"contacts", json::array({{{"peer", "seat-b"}, {"name", "Bee"}}})}}));
    ASSERT_TRUE(pending_contacts::add(" Ann ", "ABCD-EFGH-JKMN", 1767225600, "inv-1"));
    // Compared byte for byte: the keys are in alphabetical order at both levels, there is no white
    // space between tokens, and the label keeps the spaces around it.
    EXPECT_EQ(fixtures::read_file(seat.pending()),
              R"({"owner":"seat-me","rows":[{"code":"ABCD-EFGH-JKMN","expires":1767225600,)"
              R"("invitation_id":"inv-1","known_peers":["seat-b"],"label":" Ann ","state":"pending"}],)"
              R"("schema":1})");
    struct stat info {};
    ASSERT_EQ(::stat(seat.pending().c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The same code again writes nothing.
    auto written = inode(seat.pending());
    // The label, expiry and invitation id all differ from the stored row, yet the call succeeds:
    // the code alone decides that a row is a duplicate, and the first row wins.
    ASSERT_TRUE(pending_contacts::add("Other", "ABCD-EFGH-JKMN", 5, "inv-9"));
    EXPECT_EQ(inode(seat.pending()), written);
    EXPECT_EQ(seat.pending_file()["rows"].size(), 1u);
}

TEST(PendingContacts, AddRefusesBadLabelsAndEmptyFieldsWithoutWriting) {
    Seat seat;
    std::string eighty(80, 'a');
    // The length is counted in characters and before any trimming. A space and 79 letters make 80
    // and pass, 80 letters and a space make 81 and fail, and 78 letters with two two-byte
    // characters are 82 bytes but still 80 characters. Blank labels, control characters (the tab,
    // and U+009F written as C2 9F) and bytes that are not UTF-8 (FF) are refused with the same
    // message.
    const std::pair<std::string, std::string> labels[] = {
        {eighty, "ok"},
        {" " + std::string(79, 'b'), "ok"},
        {std::string(78, 'c') + "\xc3\xa9\xc3\xa9", "ok"},  // two-byte characters count once
        {eighty + " ",
         "Enter a new contact name (1\xe2\x80\x93"
         "80 characters)"},
        {std::string(81, ' '),
         "Enter a new contact name (1\xe2\x80\x93"
         "80 characters)"},
        {"   ",
         "Enter a new contact name (1\xe2\x80\x93"
         "80 characters)"},
        {"",
         "Enter a new contact name (1\xe2\x80\x93"
         "80 characters)"},
        {"Ann\tLee",
         "Enter a new contact name (1\xe2\x80\x93"
         "80 characters)"},
        {"Ann\xc2\x9f",
         "Enter a new contact name (1\xe2\x80\x93"
         "80 characters)"},
        {"Ann\xff",
         "Enter a new contact name (1\xe2\x80\x93"
         "80 characters)"},
    };
    int n = 0;
    // Each label gets a code of its own, C1 to C10. With a shared code, every add after the first
    // stored row would count as a duplicate and could not show whether its label was accepted.
    for (const auto& [label, expected] : labels)
        EXPECT_EQ(text_of(pending_contacts::add(label, "C" + std::to_string(++n), 0, "inv")), expected)
            << label;
    // Just the three labels marked "ok" have left a row.
    EXPECT_EQ(seat.pending_file()["rows"].size(), 3u);

    // With the file gone, the last check can show that a refused add does not even create it.
    fs::remove(seat.pending());
    // An empty code, and below it an empty invitation id, are refused with the label's message
    // although the label itself is good.
    EXPECT_EQ(text_of(pending_contacts::add("Ann", "", 0, "inv")),
              "Enter a new contact name (1\xe2\x80\x93"
              "80 characters)");
    EXPECT_EQ(text_of(pending_contacts::add("Ann", "C", 0, "")),
              "Enter a new contact name (1\xe2\x80\x93"
              "80 characters)");
    EXPECT_FALSE(fs::exists(seat.pending()));
}

TEST(PendingContacts, TheTwoHundredAndFirstRowIsRefused) {
    Seat seat;
    json rows = json::array();
    // 199 rows, 100 expired and 99 accepted and none pending: finished invitations count towards
    // the limit too. C-last is then row 200 and fits, and C-over would be row 201.
    for (int i = 0; i < 199; ++i)
        rows.push_back(row("C" + std::to_string(i), i % 2 ? "accepted" : "expired"));
    seat.write_rows(rows);
    ASSERT_TRUE(pending_contacts::add("Ann", "C-last", 0, "inv"));
    auto before = fixtures::read_file(seat.pending());
    EXPECT_EQ(text_of(pending_contacts::add("Ann", "C-over", 0, "inv")), "Invitation history limit reached");
    EXPECT_EQ(fixtures::read_file(seat.pending()), before);
    // A code already stored is still a success at the limit.
    EXPECT_TRUE(pending_contacts::add("Ann", "C-last", 0, "inv"));
}

TEST(PendingContacts, AFileOfAnotherSeatOrSchemaIsRefusedWhole) {
    Seat seat;
    // The identity check is strict about types: schema must be the integer 1, so "1" and 1.0 fail
    // just as 2 does. A missing owner and a top level that is no object are identity errors as
    // well; rows of the wrong type get their own message once the identity has matched.
    const std::pair<std::string, std::string> files[] = {
        {R"({"owner":"seat-other","rows":[],"schema":1})", "Invitation history identity mismatch"},
        {R"({"owner":"seat-me","rows":[],"schema":2})", "Invitation history identity mismatch"},
        {R"({"owner":"seat-me","rows":[],"schema":"1"})", "Invitation history identity mismatch"},
        {R"({"owner":"seat-me","rows":[],"schema":1.0})", "Invitation history identity mismatch"},
        {R"({"rows":[],"schema":1})", "Invitation history identity mismatch"},
        {R"([])", "Invitation history identity mismatch"},
        {R"({"owner":"seat-me","rows":{},"schema":1})", "Invalid invitation history"},
    };
    // Every operation gets arguments it would accept on a good file, so the error can come from
    // the file alone. The bytes are compared at the end, because a write by any of the five would
    // destroy a history that belongs to someone else.
    for (const auto& [text, error] : files) {
        fixtures::write_file(seat.pending(), text);
        EXPECT_EQ(pending_contacts::load().error().text(), error) << text;
        EXPECT_EQ(text_of(pending_contacts::add("Ann", "C1", 0, "inv")), error) << text;
        EXPECT_EQ(text_of(pending_contacts::apply("C1", {{"expired", true}})), error) << text;
        EXPECT_EQ(
            text_of(pending_contacts::forget_after_revoke("C1", {{"inactive", true}, {"accepted", false}})),
            error)
            << text;
        EXPECT_EQ(pending_contacts::summary().error().text(), error) << text;
        EXPECT_EQ(fixtures::read_file(seat.pending()), text);
    }
    // What the strict reader refuses is a JSON error, and the file stays as it is.
    const std::string unreadable[] = {
        "\xef\xbb\xbf"
        R"({"owner":"seat-me","rows":[],"schema":1})",
        R"({"owner":"seat-me","rows":[],"schema":1} {})",
        R"({"owner":"seat-other","owner":"seat-me","rows":[],"schema":1})",
    };
    // In turn: a byte order mark, a second value after the first, and a repeated owner key. A
    // lenient parser that keeps the last of two equal keys would take the third file for this
    // seat's own.
    for (const auto& text : unreadable) {
        fixtures::write_file(seat.pending(), text);
        EXPECT_EQ(pending_contacts::load().error().kind(), error::Kind::json) << text;
        EXPECT_FALSE(pending_contacts::add("Ann", "C1", 0, "inv")) << text;
        EXPECT_EQ(fixtures::read_file(seat.pending()), text);
    }
}

TEST(PendingContacts, StatesOnlyMoveForward) {
    Seat seat;
    seat.write_rows(json::array({row("C1", "pending"), row("C2", "accepted")}));
    // Not accepted but expired: the pending row moves to expired.
    ASSERT_TRUE(pending_contacts::apply("C1", {{"accepted", false}, {"expired", true}}));
    EXPECT_EQ(seat.pending_file()["rows"][0]["state"], "expired");
    // A later verdict that is neither accepted nor expired does not take the row back to pending.
    ASSERT_TRUE(pending_contacts::apply("C1", {{"accepted", false}, {"expired", false}}));
    EXPECT_EQ(seat.pending_file()["rows"][0]["state"], "expired");

    // An acceptance has to name the peer. Without one the call fails, and the next call still
    // finds the row and completes it.
    EXPECT_EQ(text_of(pending_contacts::apply("C1", {{"accepted", true}})),
              "Server update required to finish this invitation");
    // Expired is not final: an acceptance that arrives afterwards still wins, and the peer is
    // stored in the row.
    ASSERT_TRUE(pending_contacts::apply("C1", {{"accepted", true}, {"peer", "seat-b"}}));
    EXPECT_EQ(seat.pending_file()["rows"][0]["state"], "accepted");
    EXPECT_EQ(seat.pending_file()["rows"][0]["peer"], "seat-b");

    // An accepted row never changes, and nothing is written for it.
    auto written = inode(seat.pending());
    // C2 is offered an expiry and C1 a different peer. Both calls succeed, but neither verdict
    // reaches the file, so seat-b stays C1's peer.
    ASSERT_TRUE(pending_contacts::apply("C2", {{"accepted", false}, {"expired", true}}));
    ASSERT_TRUE(pending_contacts::apply("C1", {{"accepted", true}, {"peer", "seat-x"}}));
    EXPECT_EQ(inode(seat.pending()), written);
    EXPECT_EQ(seat.pending_file()["rows"][0]["peer"], "seat-b");
    // A code the file does not hold rewrites it unchanged.
    auto bytes = fixtures::read_file(seat.pending());
    // Unlike the accepted rows above, an unknown code does lead to a write: the inode changes
    // while the bytes stay equal.
    ASSERT_TRUE(pending_contacts::apply("C9", {{"expired", true}}));
    EXPECT_NE(inode(seat.pending()), written);
    EXPECT_EQ(fixtures::read_file(seat.pending()), bytes);
}

TEST(PendingContacts, ForgetAfterRevokeNeedsTheServicesConfirmation) {
    Seat seat;
    // C1 is stored twice, in different states and on both sides of C2, to show that a deletion
    // goes by code and takes all matching rows, not just the first.
    seat.write_rows(json::array({row("C1", "pending"), row("C2", "accepted"), row("C1", "expired")}));
    auto bytes = fixtures::read_file(seat.pending());
    // A confirmation needs inactive to be true and accepted to be present as a boolean. The list
    // breaks one condition at a time: keys missing, inactive false, a string in place of either
    // boolean, and a reply that is no object.
    const json unconfirmed[] = {
        json::object(),
        {{"inactive", true}},
        {{"inactive", false}, {"accepted", false}},
        {{"inactive", "true"}, {"accepted", false}},
        {{"inactive", true}, {"accepted", "no"}},
        json::array(),
    };
    for (const auto& reply : unconfirmed) {
        EXPECT_EQ(text_of(pending_contacts::forget_after_revoke("C1", reply)),
                  "Server did not confirm invitation deletion; entry retained")
            << reply.dump();
    }
    // The reply is a full confirmation here, so the refusal is due to the empty code alone.
    EXPECT_EQ(text_of(pending_contacts::forget_after_revoke("", {{"inactive", true}, {"accepted", true}})),
              "No invitation selected");
    EXPECT_EQ(fixtures::read_file(seat.pending()), bytes);

    ASSERT_TRUE(pending_contacts::forget_after_revoke("C1", {{"inactive", true}, {"accepted", false}}));
    EXPECT_EQ(seat.pending_file()["rows"], json::array({row("C2", "accepted")}));
    auto written = inode(seat.pending());
    // Accepted may be true as well as false in a confirmation: its type matters, not its value.
    // The call succeeds although no C1 row is left.
    ASSERT_TRUE(pending_contacts::forget_after_revoke("C1", {{"inactive", true}, {"accepted", true}}));
    EXPECT_EQ(inode(seat.pending()), written);  // nothing left to remove: no write
}

TEST(PendingContacts, SummaryListsWhatIsNotAccepted) {
    Seat seat;
    // No history file exists yet, which counts as an empty history and not as an error.
    EXPECT_EQ(*pending_contacts::summary(), "");
    seat.write_rows(json::array({row("C1", "pending", "Ann"),
                                 row("C2", "accepted", "Bee"),
                                 row("C3", "expired", 7),
                                 row("C4", "odd", "Dee"),
                                 {{"code", "C5"}, {"label", "Eve"}},
                                 "not a row"}));
    // Only C2, the accepted row, is missing. A label that is not a string (the 7 of C3) and a row
    // that is no object are shown as "Contact", and an unknown or absent state reads as pending.
    // CR LF stands between the lines, with none after the last.
    EXPECT_EQ(*pending_contacts::summary(),
              "Ann \xe2\x80\x94 Invitation pending\r\n"
              "Contact \xe2\x80\x94 Invitation expired\r\n"
              "Dee \xe2\x80\x94 Invitation pending\r\n"
              "Eve \xe2\x80\x94 Invitation pending\r\n"
              "Contact \xe2\x80\x94 Invitation pending");
    seat.write_rows(json::array({row("C2", "accepted")}));
    EXPECT_EQ(*pending_contacts::summary(), "");
}

// Adds `count` rows with codes "<prefix>-<n>".
bool add_rows(const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
        auto added = pending_contacts::add("Ann", prefix + "-" + std::to_string(i), i, "inv-" + prefix);
        // Stops at the first failure; a child process passes it on as exit code 1.
        if (!added) return false;
    }
    return true;
}

TEST(PendingContacts, TwoProcessesAndAThreadAddingAtOnceLoseNoRow) {
    Seat seat;
    // The parent has its lock descriptor open before the children exist: each child must
    // open its own, or the three would share one lock and overwrite each other's rows.
    ASSERT_TRUE(pending_contacts::add("Ann", "first", 0, "inv"));
    // Four writers with 40 rows each, two children, a thread and the parent, plus the row "first":
    // 161 rows in the end.
    constexpr int per_writer = 40;
    pid_t children[2] = {};
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        // _exit ends the child without running destructors or exit handlers, so its copy of the
        // Seat and of the test runner cleans nothing up while the parent still works in the
        // folder.
        if (children[c] == 0) ::_exit(add_rows("child" + std::to_string(c), per_writer) ? 0 : 1);
    }
    // The thread starts after both forks. A fork copies only the calling thread, so a lock held by
    // another thread at that moment would stay locked in the child for good.
    auto in_thread = std::async(std::launch::async, [] { return add_rows("thread", per_writer); });
    bool parent_ok = add_rows("parent", per_writer);
    for (pid_t child : children) {
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_TRUE(parent_ok);
    // get() waits for the thread, and the children have been waited for above, so the file is read
    // after all four writers are done.
    EXPECT_TRUE(in_thread.get());
    auto rows = seat.pending_file()["rows"];
    ASSERT_EQ(rows.size(), 1u + 4 * per_writer);
    // The row count alone would not notice one row stored twice in place of a lost one; as many
    // distinct codes as rows rules that out.
    std::set<std::string> codes;
    for (const auto& r : rows) codes.insert(r["code"].get<std::string>());
    EXPECT_EQ(codes.size(), rows.size());
}

}  // namespace
