/*
 * Compares the JSON files that a call leaves in the Diagnostics folder with their exact expected
 * text, inside a profile made for the test. A call id becomes part of the file name, so an id that
 * could not be a plain name must produce no file. The exit and result records are written by the
 * call itself, while the counters can also be written by an object that holds the shared counts
 * and saves them when it is destroyed. A missing or unusable data folder must leave the caller
 * undisturbed, which is why the tests judge by what is on disk.
 */
#include "calling/voice_call_diagnostics.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so files from one test do not show up in
// another's listing.
class Diagnostics : public ::testing::Test {
  protected:
    fixtures::Profile profile_;
    fs::path folder() const { return profile_.voice() / "Diagnostics"; }
    std::string file(const std::string& name) const { return fixtures::read_file(folder() / name); }
    // An absent folder gives an empty list, which lets a test ask whether nothing was written. The
    // names are sorted because directory iteration has no fixed order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        if (fs::exists(folder()))
            for (const auto& entry : fs::directory_iterator(folder())) out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Diagnostics, ExitRecordIsPrettyWithSortedKeys) {
    // An absent error appears as null and the key stays. The whole-text comparison also pins the
    // two-space indent and the missing newline at the end.
    voice_call::write_call_exit("c-17", "hangup_command", std::nullopt, "Connected");
    EXPECT_EQ(file("c-17-exit.json"),
              "{\n"
              "  \"audio_recording_saved\": false,\n"
              "  \"build\": \"0.6.11\",\n"
              "  \"call_id\": \"c-17\",\n"
              "  \"connection_state\": \"Connected\",\n"
              "  \"error\": null,\n"
              "  \"exit_kind\": \"hangup_command\"\n"
              "}");
    // A later call end with the same id replaces the file.
    voice_call::write_call_exit("c-17", "local_error", "Call connection timed out", "New");
    EXPECT_NE(file("c-17-exit.json").find("\"error\": \"Call connection timed out\""), std::string::npos);
    EXPECT_EQ(names(), std::vector<std::string>{"c-17-exit.json"});
}

TEST_F(Diagnostics, ResultAndCountersFiles) {
    voice_call::write_call_result("c-2", "declined", "");
    EXPECT_EQ(file("c-2-result.json"),
              "{\n"
              "  \"audio_recording_saved\": false,\n"
              "  \"build\": \"0.6.11\",\n"
              "  \"call_id\": \"c-2\",\n"
              "  \"reason\": \"\",\n"
              "  \"state\": \"declined\"\n"
              "}");
    // Ten different small values, so two swapped counters would show up in the text.
    voice_call::Counts counts;
    counts.sent = 1;
    counts.received = 2;
    counts.decoded_samples = 3;
    counts.nonzero_samples = 4;
    counts.concealed = 5;
    counts.duplicates_or_late = 6;
    counts.capture_expired = 7;
    counts.send_expired = 8;
    counts.send_cancelled = 9;
    counts.max_capture_age_ms = 10;
    // The largest 64-bit unsigned value has to come out digit for digit; a signed or
    // floating-point conversion on the way would change it.
    counts.max_send_wait_ms = 18446744073709551615u;
    voice_call::write_diagnostic("c-2", counts);
    EXPECT_EQ(file("c-2.json"),
              "{\n"
              "  \"audio_recording_saved\": false,\n"
              "  \"build\": \"0.6.11\",\n"
              "  \"call_id\": \"c-2\",\n"
              "  \"counters\": {\n"
              "    \"capture_expired\": 7,\n"
              "    \"concealed\": 5,\n"
              "    \"decoded_samples\": 3,\n"
              "    \"duplicates_or_late\": 6,\n"
              "    \"max_capture_age_ms\": 10,\n"
              "    \"max_send_wait_ms\": 18446744073709551615,\n"
              "    \"nonzero_samples\": 4,\n"
              "    \"received\": 2,\n"
              "    \"send_cancelled\": 9,\n"
              "    \"send_expired\": 8,\n"
              "    \"sent\": 1\n"
              "  },\n"
              "  \"owner_observed_speech\": \"NOT_RECORDED\"\n"
              "}");
}

TEST_F(Diagnostics, IdsThatAreNoPlainNameGetNoFile) {
    // Covers the empty id, the two directory names, path separators, characters Windows does not
    // allow in file names, and control characters.
    const std::string_view refused[] = {"",    ".",    "..",   "a\\b",  "a/b",     "../x",
                                        "a:b", "a\"b", "a<b",  "a>b",   "a|b",     "a?b",
                                        "a*b", "a\nb", "\x01", "a\x7f", "\xc2\x85"};
    for (auto id : refused) {
        EXPECT_FALSE(voice_call::plain_call_id(id)) << id;
        voice_call::write_call_exit(id, "local_error", "x", "New");
        voice_call::write_call_result(id, "failed", "");
        voice_call::write_diagnostic(id, {});
    }
    EXPECT_EQ(names(), std::vector<std::string>{});
    // Joined to the folder, "../x" would have put its exit record one level up, where listing the
    // Diagnostics folder would not find it.
    EXPECT_FALSE(fs::exists(profile_.voice() / "x-exit.json"));
    // Dots, spaces and letters outside ASCII are fine in a name. Three dots pass, as just one or
    // two have a special meaning.
    for (std::string_view id : {"...", "a.b", "call 1", "été", "7f3c2a10-aaaa"})
        EXPECT_TRUE(voice_call::plain_call_id(id)) << id;
}

TEST_F(Diagnostics, DiagnosticWritesTheCountsAsTheyAreWhenReleased) {
    auto counts = std::make_shared<voice_call::SharedCounts>();
    {
        voice_call::Diagnostic diagnostic("c-3", counts);
        counts->update([](voice_call::Counts& c) { c.sent = 41; });
        counts->update([](voice_call::Counts& c) { ++c.sent; });
        // The file must not exist while the object lives, since the counts may still change.
        EXPECT_EQ(names(), std::vector<std::string>{});
    }
    // 41 was set and then raised by one, both after the object was built, so 42 shows that the
    // counts are read at the end and not copied at the start.
    EXPECT_NE(file("c-3.json").find("\"sent\": 42"), std::string::npos);
}

TEST(DiagnosticsWithoutFolder, NothingIsWrittenAndNothingFails) {
    fixtures::TempDir dir;
    const auto blocker = dir.path() / "file";
    fixtures::write_file(blocker, "not a folder");
    // No data folder at all, then one whose path runs through a file.
    for (bool unset : {true, false}) {
        // In the second round the variable names a regular file, so a folder path can be formed
        // but no folder can be created below it.
        fixtures::ScopedEnv local("LOCALAPPDATA", unset ? std::nullopt : std::optional<std::string>(blocker));
        fixtures::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
        fixtures::ScopedEnv home("HOME", std::nullopt);
        EXPECT_EQ(voice_call::diagnostics_folder().has_value(), !unset);
        voice_call::write_call_exit("c-4", "quit_command", std::nullopt, "Closed");
        // The unnamed object is destroyed at the end of this statement, so its attempt to write
        // happens right here.
        voice_call::Diagnostic("c-4", std::make_shared<voice_call::SharedCounts>());
    }
    EXPECT_EQ(fixtures::read_file(blocker), "not a folder");
}

}  // namespace
