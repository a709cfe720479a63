// The executable as a user starts it: banner, usage text, argument errors and exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.h"

namespace {

const std::string banner = fixtures::banner("stun.test.invalid:19302");

const std::string usage =
    "USAGE:\n"
    "  ferrolin-quodell.exe add-ferrolin\n"
    "  ferrolin-quodell.exe scan-ferrolin\n"
    "  ferrolin-quodell.exe introduction\n"
    "  ferrolin-quodell.exe present <INTRODUCTION_JSON>\n"
    "  ferrolin-quodell.exe accept <INTRODUCTION_JSON>\n"
    "  ferrolin-quodell.exe decline <INTRODUCTION_JSON>\n";

std::string error_line(const std::string& text) {
    return "Error: Custom { kind: Other, error: \"" + text + "\" }\n";
}

// Without a display the window roles end at once with their one line: on a developer's
// desktop they would otherwise open real windows and wait for someone to close them.
fixtures::ProcessResult quodell(const std::vector<std::string>& arguments) {
    fixtures::Profile profile;
    return fixtures::run(fixtures::quodell(), arguments,
                         {{"FERROLIN_STUN_HOST", "stun.test.invalid"},
                          {"DISPLAY", ""},
                          {"WAYLAND_DISPLAY", ""},
                          {"QT_QPA_PLATFORM", ""}});
}

TEST(EntryRoles, UnknownWordsPrintBannerThenUsage) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{""}, {"--VISUAL-REVIEW"}, {"bogus"}, {"present-x"}, {"\xff\xfe"}}) {
        auto result = quodell(args);
        EXPECT_EQ(result.out, banner) << args[0];
        EXPECT_EQ(result.err, usage + error_line("ROLE_REQUIRED")) << args[0];
        EXPECT_EQ(result.exit_status, 1) << args[0];
    }
}

TEST(EntryRoles, ArgumentErrorsComeBeforeTheRole) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"present"}, "INTRODUCTION_FILE_REQUIRED"},
        {{"ACCEPT", "a.json", "b.json"}, "TOO_MANY_ARGUMENTS"},
        {{"decline"}, "INTRODUCTION_FILE_REQUIRED"},
        {{"create-invitation-file"}, "INVITATION_FILE_REQUIRED"},
        {{"review-invitation-file", "a", "b"}, "TOO_MANY_ARGUMENTS"},
        {{"copy-invitation", "x"}, "TOO_MANY_ARGUMENTS"},
        {{"paste-invitation", ""}, "TOO_MANY_ARGUMENTS"},
        {{"add-ferrolin", "x"}, "TOO_MANY_ARGUMENTS"},
        {{"scan-ferrolin", "x"}, "TOO_MANY_ARGUMENTS"},
        {{"Introduction", "x"}, "TOO_MANY_ARGUMENTS"},
    };
    for (const auto& c : cases) {
        auto result = quodell(c.args);
        EXPECT_EQ(result.out, banner) << c.args[0];
        EXPECT_EQ(result.err, error_line(c.error)) << c.args[0];
        // The invitation-file roles' own argument errors are ordinary failures, not invitation codes.
        EXPECT_EQ(result.exit_status, 1) << c.args[0];
    }
}

// A failing invitation-file role leaves with its invitation code and no "Error: " line: here
// a seat without an installation id and a file that does not exist, both "everything else".
TEST(EntryRoles, InvitationFileRolesExitWithTheirOwnCode) {
    fixtures::TempDir dir;
    for (const char* role : {"create-invitation-file", "Review-Invitation-File"}) {
        auto result = quodell({role, (dir.path() / "missing" / "invitation.txt").string()});
        EXPECT_EQ(result.out, banner) << role;
        EXPECT_EQ(result.err, "") << role;
        EXPECT_EQ(result.exit_status, 32) << role;
    }
}

TEST(EntryRoles, WindowRolesPrintTheBannerOnlyWhenNamed) {
    auto bare = quodell({});
    EXPECT_EQ(bare.out, "");
    auto review = quodell({"--visual-review", "audio"});
    EXPECT_EQ(review.out, "");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"VoIcE-uI"},
                                                 {"voice-ui", "extra", "words"},
                                                 {"CONTACTS-UI"},
                                                 {"legacy-contacts-ui"}}) {
        auto named = quodell(args);
        EXPECT_EQ(named.out, banner) << args[0];
        // No argument check applies: whatever the window does, it is never a usage error.
        EXPECT_EQ(named.err.find("USAGE:"), std::string::npos) << args[0];
        EXPECT_EQ(named.err.find("TOO_MANY_ARGUMENTS"), std::string::npos) << args[0];
    }
}

}  // namespace
