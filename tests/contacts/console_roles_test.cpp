// The "present", "accept" and "decline" roles as a user runs them: the executable on a
// temporary data folder, its output lines, its files and its exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/crypto.h"
#include "support/fixtures.h"
#include "vectors.h"

namespace {

namespace fs = std::filesystem;

// Runs the real executable once per role on a signed introduction file and compares exit status,
// standard output and standard error with exact text. A Seat supplies the data folder and the
// environment; the two introduction helpers supply signed JSON, which Seat::file stores and
// Seat::run hands over by path. An accepted introduction becomes a file under Seat::contacts, so
// the tests read a missing folder there as proof that a role wrote nothing. The expected output
// starts with the banner, which shows the host from FERROLIN_STUN_HOST.
const std::string banner = fixtures::banner("stun.test.invalid:19302");

struct Seat {
    // The id must be on disk before a role runs, because accept reports it as ACCEPTED_BY_SEAT_ID.
    // The file ends in a newline, but the expected output holds the bare id, so the reader has to
    // strip it.
    Seat() { fixtures::write_file(profile.beta() / "installation-id.txt", "seat-local\n"); }
    // Only computes the path. The folder is not created here, which keeps its absence meaningful
    // to the tests.
    fs::path contacts() const { return profile.local_app_data() / "Ferrolin" / "Contacts"; }
    fs::path file(const std::string& name, const std::string& text) const {
        fixtures::write_file(profile.root() / name, text);
        return profile.root() / name;
    }
    // The key is passed through the environment so that introductions from vectors::sign verify in
    // the child process. LOCALAPPDATA points the child at this seat's own folder.
    fixtures::ProcessResult run(const std::string& role, const fs::path& path) const {
        return fixtures::run(fixtures::quodell(), {role, path.string()},
                             {{"FERROLIN_STUN_HOST", "stun.test.invalid"},
                              {"LOCALAPPDATA", profile.local_app_data().string()},
                              {"FERROLIN_INTRODUCTION_KEY", vectors::public_key_b64()}});
    }

    // Members are built before the constructor body runs, so the folder exists when the id file is
    // written.
    fixtures::Profile profile;
};

// Fixed ids let the tests spell out the whole output. Fields not set here keep the defaults of
// Body, among them the expiry that present prints as 4102444800.
vectors::Signed introduction() {
    vectors::Body body;
    body.introduction_id = "intro-7";
    body.from_seat_id = "seat-remote";
    return vectors::sign(body, "issuer-1", "entitlement-9");
}

// The window from 100 to 200 seconds after the start of 1970 is long past on any sane clock. The
// record is still properly signed, so its age is the only reason to refuse it.
std::string expired_introduction() {
    vectors::Body body;
    body.issued_at_unix = 100;
    body.expires_at_unix = 200;
    return vectors::sign(body).canonical;
}

// Compared as a whole, final newline included, so an extra line on standard error fails the test
// too.
const std::string expired_error =
    "Error: Custom { kind: Other, error: \"REMOTE_INTRODUCTION_VERIFY_FAILED:Introduction(Expired)\" }\n";

TEST(ConsoleRoles, PresentDescribesTheIntroductionAndWritesNothing) {
    Seat seat;
    // The signed record is kept because the expected hash further down is taken from the same
    // bytes that go into the file.
    auto vector = introduction();
    auto path = seat.file("intro.json", vector.canonical);
    auto result = seat.run("present", path);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, banner +
                              "ROLE=present\n"
                              "REMOTE_INTRODUCTION_VERIFIED=TRUE\n"
                              "INTRODUCTION_ID=intro-7\n"
                              "INTRODUCING_SEAT_ID=seat-remote\n"
                              "REMOTE_SEAT_ENTITLEMENT_ID=entitlement-9\n"
                              "INTRODUCTION_EXPIRES_AT_UNIX=4102444800\n"
                              "INTRODUCTION_SHA256=" +
                              crypto::hex(crypto::sha256(vector.canonical)) +
                              "\n"
                              "CONTACT_RELATIONSHIP_ESTABLISHED=FALSE\n");
    EXPECT_FALSE(fs::exists(seat.contacts()));
}

TEST(ConsoleRoles, AcceptWritesTheRelationshipAndReportsIt) {
    Seat seat;
    auto path = seat.file("intro.json", introduction().canonical);
    // The role is given in capitals on purpose: it must be recognised and still be reported as
    // ROLE=accept.
    auto result = seat.run("ACCEPT", path);
    // The expected id comes from the vectors helper and the two seat ids, not from the program's
    // output.
    std::string id = vectors::contact_id("seat-local", "seat-remote");
    auto relationship = seat.contacts() / (id + ".json");
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, banner +
                              "ROLE=accept\n"
                              "CONTACT_ID=" +
                              id +
                              "\n"
                              "ACCEPTED_BY_SEAT_ID=seat-local\n"
                              "INTRODUCING_SEAT_ID=seat-remote\n"
                              "SOURCE_INTRODUCTION_ID=intro-7\n"
                              "RELATIONSHIP_PATH=" +
                              relationship.string() +
                              "\n"
                              "CONTACT_RELATIONSHIP_ESTABLISHED=TRUE\n");
    EXPECT_TRUE(fs::is_regular_file(relationship));

    // The file name depends only on the two seat ids, so a repeat leads to the same path and must
    // fail instead of replacing the relationship.
    auto again = seat.run("accept", path);
    EXPECT_EQ(again.exit_status, 1);
    // The role line is printed before the work starts, so it stays in the output of a failed
    // accept.
    EXPECT_EQ(again.out, banner + "ROLE=accept\n");
    EXPECT_EQ(again.err, "Error: Os { code: 17, kind: AlreadyExists, message: \"File exists (17)\" }\n");
}

TEST(ConsoleRoles, DeclineReportsInItsOwnOrderAndWritesNothing) {
    Seat seat;
    auto path = seat.file("intro.json", introduction().canonical);
    auto result = seat.run("decline", path);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // Unlike present, decline prints the two ids before the verification line, so the order of
    // these lines is part of the check.
    EXPECT_EQ(result.out, banner +
                              "ROLE=decline\n"
                              "INTRODUCTION_ID=intro-7\n"
                              "INTRODUCING_SEAT_ID=seat-remote\n"
                              "REMOTE_INTRODUCTION_VERIFIED=TRUE\n"
                              "CONTACT_RELATIONSHIP_ESTABLISHED=FALSE\n"
                              "INTRODUCTION_DECLINED=TRUE\n");
    EXPECT_FALSE(fs::exists(seat.contacts()));
    // Declining leaves the received file where the user put it.
    EXPECT_TRUE(fs::exists(path));
}

TEST(ConsoleRoles, FailedVerificationEndsEachRoleWhereItStands) {
    Seat seat;
    auto path = seat.file("old.json", expired_introduction());
    // Each case pairs a role with what it has printed after the banner by the time verification
    // fails.
    const std::pair<std::string, std::string> cases[] = {
        {"present", ""},  // present verifies before it prints anything
        {"accept", "ROLE=accept\n"},
        {"decline", "ROLE=decline\n"},
    };
    for (const auto& [role, lines] : cases) {
        auto result = seat.run(role, path);
        EXPECT_EQ(result.exit_status, 1) << role;
        EXPECT_EQ(result.out, banner + lines) << role;
        EXPECT_EQ(result.err, expired_error) << role;
    }
    EXPECT_FALSE(fs::exists(seat.contacts()));
}

TEST(ConsoleRoles, FilesThatCannotBeIntroductionsAreRefused) {
    Seat seat;
    auto self = introduction().canonical;
    // The big file is 1,048,577 bytes, one over 1 MiB. It holds only spaces and would fail as JSON
    // as well, so the expected error also shows that size is checked before parsing.
    const std::pair<fs::path, std::string> cases[] = {
        {seat.profile.root() / "missing.json",
         "Error: Os { code: 2, kind: NotFound, message: \"No such file or directory (2)\" }\n"},
        {seat.profile.root(), "Error: Custom { kind: Other, error: \"NOT_A_REGULAR_FILE\" }\n"},
        {seat.file("big.json", std::string(1024 * 1024 + 1, ' ')),
         "Error: Custom { kind: Other, error: \"FILE_TOO_LARGE\" }\n"},
    };
    for (const auto& [path, error] : cases) {
        auto result = seat.run("present", path);
        EXPECT_EQ(result.exit_status, 1) << path;
        EXPECT_EQ(result.out, banner) << path;
        EXPECT_EQ(result.err, error) << path;
    }
    auto text = seat.run("present", seat.file("text.json", "not json"));
    EXPECT_EQ(text.exit_status, 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the message is the parser's wording and is left open.
    EXPECT_EQ(text.err.rfind("Error: Json { message: ", 0), 0u) << text.err;
}

TEST(ConsoleRoles, AcceptingOwnIntroductionIsRefused) {
    Seat seat;
    vectors::Body body;
    // The same id as in installation-id.txt. The signature is valid, so only the comparison of the
    // two seats can refuse it.
    body.from_seat_id = "seat-local";
    auto result = seat.run("accept", seat.file("self.json", vectors::sign(body).canonical));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, banner + "ROLE=accept\n");
    EXPECT_EQ(result.err, "Error: Custom { kind: Other, error: \"SELF_CONTACT_NOT_PERMITTED\" }\n");
    // The refusal has to come before the folder is created.
    EXPECT_FALSE(fs::exists(seat.contacts()));
}

}  // namespace
