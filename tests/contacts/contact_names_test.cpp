// Contact names on a real temporary data folder: the merged names, the name shown, the
// user's rename and the quiet naming of a newly accepted contact.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "contacts/contact_names.h"
#include "contacts/pairing.h"
#include "contacts/seat_files.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using seat_files::own_id;
using seat_files::Seat;
// Exercises the contact name store in-process on a temporary data folder. Names the user sets live
// in one JSON file, names from the service arrive through pairing::sync, and load merges the two
// with the local ones on top. The tests check the file's exact bytes after a write and its
// unchanged bytes after a refusal, and hold the store's lock from another process to see which
// check comes first. The literal below is split after the en dash because a hex escape would
// otherwise swallow the digits 80.
const std::string name_invalid =
    "Enter a contact name of 1\xe2\x80\x93"
    "80 characters.";

// Folds success and failure into one string, so a table can list "ok" beside error texts.
std::string text_of(const error::Status& status) {
    return status ? "ok" : status.error().text();
}

// Identifies the file behind a path, or gives 0 if stat fails. If a path is switched to a new file
// the number changes, even when the text is equal.
ino_t inode(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(ContactNames, PathNeedsTheDataFolder) {
    // All three variables must go, since the data folder could otherwise still be derived from one
    // that is left. They return to their old values at the end of the test.
    fixtures::ScopedEnv gone("LOCALAPPDATA", std::nullopt);
    fixtures::ScopedEnv no_home("HOME", std::nullopt);
    fixtures::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(contact_names::path().error().text(), "Settings directory unavailable");
    EXPECT_EQ(text_of(contact_names::set("seat-a", "Ann")), "Settings directory unavailable");
}

TEST(ContactNames, DisplayShowsAStoredNameAsIsOrUnnamedContact) {
    // Spaces are ignored only when deciding whether a name is blank: seat-a keeps its outer
    // spaces, while seat-b and seat-c count as unnamed.
    const contact_names::Names names = {{"seat-a", "  Ann  "}, {"seat-b", "   "}, {"seat-c", "\xe3\x80\x80"}};
    EXPECT_EQ(contact_names::display(names, "seat-a"), "  Ann  ");
    EXPECT_EQ(contact_names::display(names, "seat-b"), "Unnamed contact");
    EXPECT_EQ(contact_names::display(names, "seat-c"), "Unnamed contact");  // U+3000 is white space
    EXPECT_EQ(contact_names::display(names, "seat-z"), "Unnamed contact");
    EXPECT_EQ(contact_names::display({}, ""), "Unnamed contact");
}

TEST(ContactNames, SetTrimsValidatesAndReplaces) {
    Seat seat;
    ASSERT_TRUE(contact_names::set("seat-b", "  Ann  "));
    EXPECT_EQ(fixtures::read_file(seat.names()), "{\n  \"seat-b\": \"Ann\"\n}");
    ASSERT_TRUE(contact_names::set("seat-a", "Zed"));
    ASSERT_TRUE(contact_names::set("seat-b", "Annie"));
    // Keys are written in sorted order, so seat-a comes first although it was added later, and
    // setting seat-b again replaces its value.
    EXPECT_EQ(fixtures::read_file(seat.names()), "{\n  \"seat-a\": \"Zed\",\n  \"seat-b\": \"Annie\"\n}");
    struct stat info {};
    ASSERT_EQ(::stat(seat.names().c_str(), &info), 0);
    // The mask drops the file type bits. What remains must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Eighty accented letters take 160 bytes, so accepting them shows that the limit counts
    // characters, not bytes. One more letter makes 81 and is refused.
    std::string eighty_accents;
    for (int i = 0; i < 80; ++i) eighty_accents += "\xc3\xa9";
    const std::pair<std::string, std::string> cases[] = {
        {std::string(80, 'n'), "ok"},
        {"   " + std::string(80, 'n') + "\xe2\x80\x83", "ok"},  // surrounding space is trimmed first
        {eighty_accents, "ok"},
        {std::string(81, 'n'), name_invalid},
        {eighty_accents + "\xc3\xa9", name_invalid},
        {"", name_invalid},
        {" \t ", name_invalid},
        {"Ann\tLee", name_invalid},
        {"Ann\xc2\x85Lee", name_invalid},  // U+0085 inside the name
        {"Ann\x7f", name_invalid},
        {"Ann\xc0\xaf", name_invalid},  // not UTF-8
    };
    for (const auto& [name, expected] : cases) {
        // Read anew in each round, because the accepted names earlier in the table change the
        // file.
        auto before = fixtures::read_file(seat.names());
        EXPECT_EQ(text_of(contact_names::set("seat-c", name)), expected) << name;
        if (expected != "ok") {
            EXPECT_EQ(fixtures::read_file(seat.names()), before) << name;
        }
    }
    // The seat id is stored as passed.
    ASSERT_TRUE(contact_names::set("any id at all", "X"));
    EXPECT_EQ((*contact_names::local_names())["any id at all"], "X");
}

TEST(ContactNames, SetIfAbsentWritesOnlyForASeatWithoutALocalName) {
    Seat seat;
    // Gives seat-s a name from the service only, which must not count as present when
    // set_if_absent looks for a local one.
    ASSERT_TRUE(
        pairing::sync(own_id, {{"contacts", json::array({{{"peer", "seat-s"}, {"name", "Service"}}})}}));
    ASSERT_TRUE(contact_names::set("seat-a", "Ann"));
    auto written = inode(seat.names());
    ASSERT_TRUE(contact_names::set_if_absent("seat-a", "Other"));
    // An equal inode shows that the file was not even replaced by an identical copy.
    EXPECT_EQ(inode(seat.names()), written);
    // A service name is no local name; the name goes in exactly as passed.
    ASSERT_TRUE(contact_names::set_if_absent("seat-s", " New\tone "));
    // The tab survives here, whereas set refuses a name with a tab inside.
    EXPECT_EQ(*contact_names::local_names(),
              (contact_names::Names{{"seat-a", "Ann"}, {"seat-s", " New\tone "}}));
}

TEST(ContactNames, LoadPutsLocalNamesOverTheServicesNames) {
    Seat seat;
    // With no files yet, the result is an empty map and not an error.
    EXPECT_EQ(*contact_names::load(), contact_names::Names{});
    ASSERT_TRUE(
        pairing::sync(own_id, {{"contacts", json::array({{{"peer", "seat-a"}, {"name", "Service A"}},
                                                         {{"peer", "seat-b"}, {"name", "Service B"}}})}}));
    ASSERT_TRUE(contact_names::set("seat-b", "Bee"));
    ASSERT_TRUE(contact_names::set("seat-c", "Cee"));
    // One seat for each case: seat-a has only a service name, seat-b has both and keeps the local
    // one, and seat-c has only a local name.
    EXPECT_EQ(*contact_names::load(),
              (contact_names::Names{{"seat-a", "Service A"}, {"seat-b", "Bee"}, {"seat-c", "Cee"}}));
}

TEST(ContactNames, ABadFileFailsEveryReadAndBlocksWrites) {
    Seat seat;
    const char* files[] = {"[]", R"({"seat-a": 5})", R"({"seat-a": null})", "{", "\xef\xbb\xbf{}", "{} x"};
    for (const char* text : files) {
        fixtures::write_file(seat.names(), text);
        EXPECT_FALSE(contact_names::local_names()) << text;
        EXPECT_FALSE(contact_names::load()) << text;
        // A write has to keep the other stored names, so a file that cannot be read must stop it.
        // Starting afresh would lose them.
        EXPECT_FALSE(contact_names::set("seat-b", "Bee")) << text;
        EXPECT_FALSE(contact_names::set_if_absent("seat-b", "Bee")) << text;
        EXPECT_EQ(fixtures::read_file(seat.names()), text);
    }
    // The names file is made valid again, so that only the owner in the contact cache, which is
    // another seat, can make load fail.
    fixtures::write_file(seat.names(), "{}");
    fixtures::write_file(seat.profile.voice() / "paired-contacts.json",
                         R"({"contacts":[],"owner":"seat-other","schema":"ferrolin-paired-contacts-v1"})");
    EXPECT_EQ(contact_names::load().error().text(), "Contact cache identity mismatch");
}

TEST(ContactNames, SetWaitsForTheStoreLockBeforeLookingAtTheName) {
    Seat seat;
    ASSERT_TRUE(contact_names::set("seat-a", "Ann"));  // creates the lock file
    // A separate process takes the lock exclusively and keeps it for the eight seconds that sleep
    // runs.
    auto holder = std::async(std::launch::async, [&] {
        return fixtures::run("/usr/bin/flock", {"-x", seat.lock_file().string(), "sleep", "8"}, {}, 30);
    });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // With -n the probe gives up at once if the lock is taken, so exit status 0 means the holder
    // does not have it yet. Without this wait, the calls below could run before the lock is held.
    while (fixtures::run("/usr/bin/flock", {"-n", seat.lock_file().string(), "true"}).exit_status == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // The empty name is invalid too, so getting the busy error shows that the lock is taken before
    // the name is checked. Both calls must give up while the holder still sleeps.
    EXPECT_EQ(text_of(contact_names::set("seat-a", "")), "Invitation storage busy; retry");
    EXPECT_EQ(text_of(contact_names::set_if_absent("seat-b", "Bee")), "Invitation storage busy; retry");
    EXPECT_EQ(holder.get().exit_status, 0);
    // The holder has ended, so the same call now gets the lock and reaches the name check.
    EXPECT_EQ(text_of(contact_names::set("seat-a", "")), name_invalid);
}

}  // namespace
