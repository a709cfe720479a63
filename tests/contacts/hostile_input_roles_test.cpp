// The introduction roles fed hostile files: what reaches the user is one bounded error line
// and nothing is written.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/fixtures.h"
#include "vectors.h"

namespace {

namespace fs = std::filesystem;

// Feeds the executable introduction files that are malformed, very deep or very large, and checks
// that it ends with a short printable error and leaves no contact behind. Seat writes the bytes
// and starts a role on them, as in the console role tests. The last test runs accept through a
// shell that closes one standard stream, then searches the data folder for output that went into a
// file.
const std::string banner = fixtures::banner("stun.test.invalid:19302");

struct Seat {
    Seat() { fixtures::write_file(profile.beta() / "installation-id.txt", "seat-local\n"); }
    fs::path contacts() const { return profile.local_app_data() / "Ferrolin" / "Contacts"; }
    // The name is fixed, so a later call replaces the earlier input. Loops must run a role before
    // they write the next file.
    fs::path file(const std::string& bytes) const {
        fixtures::write_file(profile.root() / "intro.json", bytes);
        return profile.root() / "intro.json";
    }
    fixtures::ProcessResult run(const std::string& role, const fs::path& path) const {
        return fixtures::run(fixtures::quodell(), {role, path.string()},
                             {{"FERROLIN_STUN_HOST", "stun.test.invalid"},
                              {"LOCALAPPDATA", profile.local_app_data().string()},
                              {"FERROLIN_INTRODUCTION_KEY", vectors::public_key_b64()}});
    }

    fixtures::Profile profile;
};

// The baseline that would be accepted as it is, so that a refusal can be put down to what a test
// adds to it.
std::string valid_introduction() {
    vectors::Body body;
    body.from_seat_id = "seat-remote";
    return vectors::sign(body).canonical;
}

const std::string roles[] = {"present", "accept", "decline"};

TEST(HostileInputRoles, AValidIntroductionFollowedByANulIsRefused) {
    Seat seat;
    // The explicit length is needed because a plain literal would end at its leading NUL and
    // append nothing. Five bytes are added: the NUL and "junk".
    auto path = seat.file(valid_introduction() + std::string("\0junk", 5));
    for (const auto& role : roles) {
        auto result = seat.run(role, path);
        EXPECT_EQ(result.exit_status, 1) << role;
        // The parser has read the whole valid value by then and must still refuse what follows it.
        EXPECT_EQ(result.err.rfind("Error: Json { message: \"trailing characters at line ", 0), 0u)
            << role << ": " << result.err;
        EXPECT_EQ(result.out.find("CONTACT_RELATIONSHIP_ESTABLISHED=TRUE"), std::string::npos) << role;
    }
    EXPECT_FALSE(fs::exists(seat.contacts()));
}

TEST(HostileInputRoles, DeepInputsOf64KiBEndInAJsonError) {
    Seat seat;
    // One object piece is 11 characters and opens one level, one array piece is a single bracket.
    // Filled up to 64 KiB, both nest far deeper than the parser permits.
    std::string objects, arrays;
    while (objects.size() < 64 * 1024) objects += "{\"a\":1,\"a\":";
    while (arrays.size() < 64 * 1024) arrays += "[";
    for (const auto& input : {objects, arrays}) {
        auto result = seat.run("present", seat.file(input));
        EXPECT_EQ(result.exit_status, 1) << result.err;
        // The 129th opening is refused. For arrays that is column 129; for objects 128 full pieces
        // come first, so it is column 128 * 11 + 1 = 1409, the same as 129 * 11 - 10.
        EXPECT_EQ(result.err, "Error: Json { message: \"recursion limit exceeded at line 1 column " +
                                  std::to_string(input.starts_with("[") ? 129 : 129 * 11 - 10) + "\" }\n");
    }
    EXPECT_FALSE(fs::exists(seat.contacts()));
}

// Valid UTF-8 without control characters, on one line that ends the output.
void expect_one_clean_line(const std::string& err) {
    // Must come first: for an empty string find returns npos and size() - 1 wraps to the same
    // value, so the next check would pass.
    ASSERT_FALSE(err.empty());
    // If the first newline is also the last byte, there is exactly one line and it is complete.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    for (std::size_t at = 0; at + 1 < err.size(); ++at) {
        auto byte = static_cast<unsigned char>(err[at]);
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << "byte " << int(byte) << " at " << at;
        // U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F. U+0085, for example, is
        // C2 85, so a second byte above 0x9F is no control character.
        if (byte == 0xC2 && at + 1 < err.size()) {
            EXPECT_GT(static_cast<unsigned char>(err[at + 1]), 0x9F) << "a C1 control at " << at;
        }
    }
}

TEST(HostileInputRoles, TheErrorLineIsEscapedAndBounded) {
    Seat seat;
    // The long inputs are 1,048,566 and 1,048,568 bytes. They stay just below 1 MiB, so they reach
    // the parser and are not turned away for their size.
    const std::string inputs[] = {
        // DEL, U+0085 and ill-formed UTF-8 inside a string: the parser quotes what it read.
        "{\"a\":\"x\x7f\xC2\x85\xFF\xC3(\"}",
        "{\"a\":\"\x7f\xC2\x85\x01\"}",
        "{\"a\":\"" + std::string(1024 * 1024 - 16, 'm'),
        "{\"a\":\"" + std::string(1024 * 1024 - 16, 'm') + "\"}",
    };
    for (const auto& input : inputs) {
        auto result = seat.run("present", seat.file(input));
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err.rfind("Error: Json { message: \"", 0), 0u) << result.err.substr(0, 300);
        // The bound holds for the inputs of nearly 1 MiB as well, so the message cannot quote the
        // whole string.
        EXPECT_LT(result.err.size(), 1000u);
        expect_one_clean_line(result.err);
    }
    auto result = seat.run("present", seat.file(inputs[0]));
    // DEL and U+0085 appear as written-out escapes, and the ill-formed byte after them as U+FFFD,
    // which is EF BF BD.
    EXPECT_NE(result.err.find("\\u{7f}\\u{85}\xEF\xBF\xBD"), std::string::npos) << result.err;
}

// Each standard stream closed in turn ("n>&-"): the files the roles open receive nothing of
// their output, and the roles still end as they would.
TEST(HostileInputRoles, ClosedStandardStreamsReceiveNothingOfTheFilesOpened) {
    // An open takes the lowest free descriptor. With stream 1 closed, a file opened by the role
    // could become descriptor 1 and receive the printed lines.
    for (int stream = 0; stream <= 2; ++stream) {
        // A fresh seat for each stream, since the first accept must find no relationship yet.
        Seat seat;
        const std::string text = valid_introduction();
        auto path = seat.file(text);
        auto run = [&] {
            // The arguments after the script become $0 and $1, here the executable and the file.
            // With exec the shell is replaced, so the exit status is the role's own.
            return fixtures::run("/bin/sh",
                                 {"-c", "exec \"$0\" accept \"$1\" " + std::to_string(stream) + ">&-",
                                  fixtures::quodell().string(), path.string()},
                                 {{"FERROLIN_STUN_HOST", "stun.test.invalid"},
                                  {"LOCALAPPDATA", seat.profile.local_app_data().string()},
                                  {"FERROLIN_INTRODUCTION_KEY", vectors::public_key_b64()}});
        };
        auto first = run();
        EXPECT_EQ(first.exit_status, 0) << stream << ": " << first.err;
        // The repeat fails on the existing relationship, so error output is produced as well as
        // normal output.
        auto second = run();
        EXPECT_EQ(second.exit_status, 1) << stream;
        // A closed stream has nothing to compare, so its text is checked only in the other rounds.
        if (stream != 2) {
            EXPECT_EQ(second.err.rfind("Error: Os { code: 17", 0), 0u) << second.err;
        }
        if (stream != 1) {
            EXPECT_EQ(second.out, banner + "ROLE=accept\n");
        }

        EXPECT_EQ(fixtures::read_file(path), text);
        ASSERT_TRUE(fs::exists(seat.contacts())) << stream;
        // Covers the whole data folder, since misdirected output could land in whichever file was
        // open.
        for (const auto& entry : fs::recursive_directory_iterator(seat.profile.root())) {
            if (!entry.is_regular_file()) continue;
            auto bytes = fixtures::read_file(entry.path());
            EXPECT_EQ(bytes.find("Error:"), std::string::npos) << entry.path();
            EXPECT_EQ(bytes.find("ROLE="), std::string::npos) << entry.path();
        }
    }
}

}  // namespace
