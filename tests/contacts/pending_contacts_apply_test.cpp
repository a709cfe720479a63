// pending_contacts::apply on its own, one case per branch: what the file holds afterwards,
// and for the branches that must not write, the very same file (its bytes and its inode).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "contacts/pending_contacts.h"
#include "seat_files.h"

namespace {

using nlohmann::json;

// Runs pending_contacts::apply against a small table of replies and checks both its result and
// what it did to the pending file. Each case starts from a fresh seat with the same three rows,
// notes the file's bytes and inode, applies one reply to one code and compares. The bytes show
// whether the content changed, and the inode shows whether the file was replaced at all.
ino_t inode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_ino;
}

// The invitation id and label are derived from the code, so P1 becomes inv-P1 and "Label P1". By
// default seat-old is already known, which keeps an acceptance by it from creating a contact name.
json row(const std::string& code, const std::string& state, json known_peers = json::array({"seat-old"})) {
    return {{"code", code},
            {"expires", 9},
            {"invitation_id", "inv-" + code},
            {"known_peers", known_peers},
            {"label", "Label " + code},
            {"state", state}};
}

// With unchanged, the file is written again with equal bytes and gets a new inode; with none, it
// must still be the same file.
enum class Write { none, unchanged, changed };

struct Case {
    const char* branch;
    std::string code;
    json reply;
    std::string error;  // empty: success
    Write write;
    // Compared in the changed cases alone; the others leave it null.
    json expected_row;  // the row of `code` afterwards, when written
};

TEST(PendingContactsApply, EachBranchWritesWhatItShould) {
    json accepted_row = row("ACC", "accepted");
    accepted_row["peer"] = "seat-old";
    // Its known_peers is text instead of a list. The row is present in every case, so the
    // successes for P1 also show that a damaged row does not block another code.
    json broken = row("BAD", "pending", "not an array");
    json accepted_now = row("P1", "accepted");
    accepted_now["peer"] = "seat-old";
    // An accepted row is final: a later expired reply succeeds without writing. An unknown code is
    // no error either, but the file is still rewritten.
    const Case cases[] = {
        {"expired", "P1", {{"accepted", false}, {"expired", true}}, "", Write::changed, row("P1", "expired")},
        {"neither accepted nor expired", "P1", {{"accepted", false}}, "", Write::unchanged, {}},
        {"accepted without a text peer",
         "P1",
         {{"accepted", true}, {"peer", 7}},
         "Server update required to finish this invitation",
         Write::none,
         {}},
        {"known_peers not an array",
         "BAD",
         {{"accepted", true}, {"peer", "seat-new"}},
         "Invalid invitation history",
         Write::none,
         {}},
        {"a code not in the file",
         "NOPE",
         {{"accepted", true}, {"peer", "seat-old"}},
         "",
         Write::unchanged,
         {}},
        {"an accepted row", "ACC", {{"accepted", false}, {"expired", true}}, "", Write::none, {}},
        {"accepted by a known peer",
         "P1",
         {{"accepted", true}, {"peer", "seat-old"}},
         "",
         Write::changed,
         accepted_now},
    };
    for (const auto& c : cases) {
        seat_files::Seat seat;
        const json rows = json::array({row("P1", "pending"), broken, accepted_row});
        seat.write_rows(rows);
        const std::string before = fixtures::read_file(seat.pending());
        const ino_t inode = inode_of(seat.pending());

        auto applied = pending_contacts::apply(c.code, c.reply);
        if (c.error.empty()) {
            EXPECT_TRUE(applied) << c.branch << ": " << applied.error().text();
        } else {
            // Fatal, because the error text may be read only from a failed result.
            ASSERT_FALSE(applied) << c.branch;
            EXPECT_EQ(applied.error().text(), c.error) << c.branch;
        }
        const std::string after = fixtures::read_file(seat.pending());
        switch (c.write) {
            case Write::none:
                EXPECT_EQ(after, before) << c.branch;
                EXPECT_EQ(inode_of(seat.pending()), inode) << c.branch << ": the file was written";
                break;
            case Write::unchanged:
                EXPECT_EQ(after, before) << c.branch;
                EXPECT_NE(inode_of(seat.pending()), inode) << c.branch << ": the file is rewritten unchanged";
                break;
            case Write::changed: {
                // Starts from all the original rows and replaces the one with this code, so a
                // change to a neighbouring row fails the comparison too.
                json expected = rows;
                for (auto& r : expected)
                    if (r["code"] == c.code) r = c.expected_row;
                EXPECT_EQ(seat.pending_file()["rows"], expected) << c.branch;
                break;
            }
        }
        EXPECT_FALSE(std::filesystem::exists(seat.names()))
            << c.branch << ": no contact name for a known peer";
    }
}

}  // namespace
