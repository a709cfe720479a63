/*
 * Checks how the installation id is located, read and trimmed, from the choice of data folder down
 * to single bytes. The id cases write installation-id.txt into a fixture profile and load it back,
 * while the folder cases vary environment variables and look at the returned path or error. Both
 * meet in the loader, which passes on the error text when no data folder can be found.
 */
#include "entry/beta_authority.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace {

TEST(BetaAuthority, InstallationIdIsTrimmedOfUnicodeWhiteSpace) {
    fixtures::Profile profile;
    const std::pair<std::string, std::string> cases[] = {
        {"install-1234\r\n", "install-1234"},         {"  install-1234 \t", "install-1234"},
        {"\xe3\x80\x80id\xc2\xa0\xe2\x80\xa8", "id"},  // ideographic space, no-break space, line separator
        {"no-prefix-at-all\n", "no-prefix-at-all"},   {"a b\n", "a b"},
    };
    for (const auto& [text, id] : cases) {
        fixtures::write_file(profile.beta() / "installation-id.txt", text);
        auto loaded = beta_authority::load_installation_id();
        ASSERT_TRUE(loaded) << text;
        EXPECT_EQ(*loaded, id);
    }
}

TEST(BetaAuthority, EmptyMissingAndInvalidIds) {
    fixtures::Profile profile;
    auto missing = beta_authority::load_installation_id();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), error::Kind::not_found);

    // Blank content has an error of its own, apart from the not_found of a missing file, and text
    // that trims to nothing counts as empty.
    for (const char* blank : {"", "\n", " \r\n\t"}) {
        fixtures::write_file(profile.beta() / "installation-id.txt", blank);
        auto loaded = beta_authority::load_installation_id();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text(), "INSTALLATION_ID_EMPTY");
    }
    // In UTF-8 the byte C3 needs a continuation byte after it, and 28 is a plain parenthesis, so
    // the load must fail rather than return a damaged id.
    fixtures::write_file(profile.beta() / "installation-id.txt", "install-\xc3\x28");
    EXPECT_FALSE(beta_authority::load_installation_id());
}

TEST(BetaAuthority, NoDataFolderAnywhereGivesItsText) {
    fixtures::ScopedEnv a("LOCALAPPDATA", std::nullopt), b("XDG_DATA_HOME", std::nullopt),
        c("HOME", std::nullopt);
    for (auto result : {beta_authority::authority_directory(), beta_authority::installation_id_path()}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "LOCALAPPDATA_NOT_AVAILABLE");
    }
    EXPECT_EQ(beta_authority::load_installation_id().error().text(), "LOCALAPPDATA_NOT_AVAILABLE");
}

TEST(BetaAuthority, EmptyLocalAppDataFallsBackRatherThanUsingTheCurrentFolder) {
    fixtures::TempDir home;
    // An empty LOCALAPPDATA counts as unset. Joined as it stands, it would give the relative path
    // Ferrolin/Beta.
    fixtures::ScopedEnv a("LOCALAPPDATA", ""), b("XDG_DATA_HOME", std::nullopt),
        c("HOME", home.path().string());
    auto folder = beta_authority::authority_directory();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, home.path() / ".local" / "share" / "Ferrolin" / "Beta");
}

TEST(BetaAuthority, DirectoryIsPathArithmeticOnly) {
    fixtures::Profile profile;
    auto folder = beta_authority::authority_directory();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, profile.local_app_data() / "Ferrolin" / "Beta");
    EXPECT_FALSE(std::filesystem::exists(*folder));
}

}  // namespace

namespace {

TEST(BetaAuthority, TrimmingNeverReadsPastTruncatedSequences) {
    // An incomplete sequence is kept as it is, while real white space beside it still goes: a
    // space followed by a lone C2 becomes just C2.
    const std::pair<std::string, std::string> cases[] = {
        {"id\xe3\x80", "id\xe3\x80"},  // a three-byte sequence cut short at the end
        {"\xe3 id", "\xe3 id"},
        {" \xc2", "\xc2"},
        {"\xe3\x80\x80", ""},  // a whole ideographic space
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(beta_authority::trim_white_space(text), trimmed);
}

}  // namespace
