// The release manifest's checks in order with their texts, and the version rule.
#include "entry/update_release.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The port is part of the host text: download_url carries it into the address unchanged, so an
// address without it would not match.
constexpr std::string_view host = "downloads.test:8443";
const std::string checksum(64, 'a');

// A document that passes the checks as it stands, so a test case breaks just the part it names.
// The linux-x86_64 entry has no url or checksum and a version above the others used here; a parse
// that took the wrong entry would fail the accepted cases. The default 0.6.12 is one step above
// the 0.6.11 that the tests pass as the running version.
json manifest(const std::string& version = "0.6.12") {
    return {{"schema", 1},
            {"channel", "beta"},
            {"releases",
             {{"windows-x86_64",
               {{"version", version},
                {"url", update_release::download_url(host, version)},
                {"sha256", checksum}}},
              {"linux-x86_64", {{"version", "9.9.9"}}}}}};
}

// The document comes in by value, so a change never leaks into the next case. A null given as
// value stays in the document as a key holding null, which is not the same input as the removed
// key that without produces.
std::string with(json document, const json::json_pointer& at, const json& value) {
    document[at] = value;
    return document.dump();
}

// Two changes at once, to see which check comes first.
std::string with(const json::json_pointer& first, const json& first_value, const json::json_pointer& second,
                 const json& second_value) {
    // Each of the two changes would fail a check by itself, so the text that comes back tells
    // which check ran first.
    json document = manifest();
    document[first] = first_value;
    document[second] = second_value;
    return document.dump();
}

// Erasing needs the object that holds the key, hence the step up to the parent; for "/schema" that
// is the whole document. A parent that does not exist makes at() throw, so a mistyped path does
// not pass for a removed key.
std::string without(json document, const json::json_pointer& at) {
    document.at(at.parent_pointer()).erase(at.back());
    return document.dump();
}

TEST(ReleaseVersion, TheRule) {
    const std::pair<std::string_view, update_release::Version> valid[] = {
        {"0.6.11", {0, 6, 11, 0}},
        {"0.6.11.0", {0, 6, 11, 0}},
        {"0.0.0", {0, 0, 0, 0}},
        {"1.2.3.4", {1, 2, 3, 4}},
        {"99999.0.10.99999", {99999, 0, 10, 99999}},
    };
    for (auto [text, numbers] : valid) {
        auto parsed = update_release::version(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, numbers) << text;
    }
    // A lone 0 is a valid number, but a leading zero is refused, as in 01.2.3 and 1.2.00. Signs,
    // spaces, empty parts and letters are refused as well, and so is the last entry, which begins
    // with a digit outside ASCII.
    for (std::string_view text : {"1.2", "1.2.3.4.5", "01.2.3", "1.2.-3", "1.2.3a", "1.2.123456", "", "1..2",
                                  "1.2.3.", ".1.2.3", "1.2.+3", " 1.2.3", "1.2.3 ", "1.2.00", "١.2.3"}) {
        auto parsed = update_release::version(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().text(), "Invalid release version") << text;
    }
}

TEST(ReleaseManifest, NewerOnlyWhenTheNumbersSaySo) {
    const std::pair<std::string, bool> cases[] = {
        {"0.6.11", false}, {"0.6.11.0", false}, {"0.6.9", false}, {"0.5.99", false}, {"0.6.12", true},
        {"0.10.0", true},  {"0.6.11.1", true},  {"1.0.0", true},  {"0.0.0", false},
    };
    for (const auto& [version, newer] : cases) {
        // The result has three outcomes: an error, an empty optional when the release is not
        // newer, and a Release with the manifest's version text and address.
        auto result = update_release::parse(manifest(version).dump(), "0.6.11", host);
        ASSERT_TRUE(result) << version << ": " << result.error().text();
        if (newer)
            EXPECT_EQ(*result,
                      (update_release::Release{version, update_release::download_url(host, version)}));
        else
            EXPECT_EQ(*result, std::nullopt) << version;
    }
    // The other expectations are built with download_url itself and would follow a mistake in it;
    // this literal pins the scheme, the port and the file name.
    EXPECT_EQ(update_release::download_url(host, "0.6.12"),
              "https://downloads.test:8443/FerrolinSetup-0.6.12.exe");
}

TEST(ReleaseManifest, EveryCheckInOrderWithItsText) {
    using P = json::json_pointer;
    // Paths into the document of manifest(), shared by the cases below; entry is the object that
    // holds the other three release fields.
    const P schema("/schema"), channel("/channel"), entry("/releases/windows-x86_64");
    const P version("/releases/windows-x86_64/version"), url("/releases/windows-x86_64/url"),
        sha("/releases/windows-x86_64/sha256");
    const std::string expected_url = update_release::download_url(host, "0.6.12");
    // JSON allows white space after the value, so the padding changes the size and nothing else.
    // One more space, as in the first case below, then fails for its size alone.
    const std::string padded_exact = [] {
        std::string body = manifest().dump();
        return body + std::string(65536 - body.size(), ' ');
    }();
    // The rows follow the order of the checks: size, syntax, schema and channel, version, address,
    // checksum. A row with one change proves the text; only a row with two faults proves the
    // order. Schema 1.0 is refused although it equals 1 as a number, because its type is not an
    // integer. The row with the byte order mark matters because nlohmann's parser skips such a
    // mark when left to itself.
    const std::pair<std::string, std::string_view> cases[] = {
        {padded_exact + " ", "Release information is too large"},
        {"", "Invalid release information"},
        {"{\"schema\": 1", "Invalid release information"},
        {"\xEF\xBB\xBF" + manifest().dump(), "Invalid release information"},
        {manifest().dump() + " x", "Invalid release information"},
        {"{\"schema\": \"\xff\"}", "Invalid release information"},
        {with(manifest(), schema, 2), "Unsupported release information"},
        {with(manifest(), schema, "1"), "Unsupported release information"},
        {with(manifest(), schema, 1.0), "Unsupported release information"},
        {with(manifest(), schema, -1), "Unsupported release information"},
        {without(manifest(), schema), "Unsupported release information"},
        {"[1]", "Unsupported release information"},
        {with(manifest(), channel, "Beta"), "Unsupported release information"},
        {without(manifest(), channel), "Unsupported release information"},
        {with(schema, 2, version, 7), "Unsupported release information"},  // schema before the version
        {with(manifest(), version, 7), "Missing release version"},
        {without(manifest(), version), "Missing release version"},
        {without(manifest(), entry), "Missing release version"},
        {with(manifest(), P("/releases"), "windows"), "Missing release version"},
        {with(manifest(), entry, json::array()), "Missing release version"},
        {with(manifest(), version, "0.6"), "Invalid release version"},
        {with(version, "0.6", url, nullptr), "Invalid release version"},  // the version before the url
        {with(url, "x", sha, nullptr), "Unexpected download address"},    // the url before the checksum
        {without(manifest(), url), "Missing download address"},
        {with(manifest(), url, 1), "Missing download address"},
        {with(manifest(), url, "HTTPS://downloads.test:8443/FerrolinSetup-0.6.12.exe"),
         "Unexpected download address"},
        {with(manifest(), url, expected_url + "/"), "Unexpected download address"},
        {with(manifest(), url, "https://downloads.test:8443/ferrolinsetup-0.6.12.exe"),
         "Unexpected download address"},
        {with(manifest(), url, "http://downloads.test:8443/FerrolinSetup-0.6.12.exe"),
         "Unexpected download address"},
        {with(manifest(), url, "https://evil.test/FerrolinSetup-0.6.12.exe"), "Unexpected download address"},
        {without(manifest(), sha), "Missing release checksum"},
        {with(manifest(), sha, json::array()), "Missing release checksum"},
        {with(manifest(), sha, std::string(64, 'A')), "Invalid release checksum"},
        {with(manifest(), sha, std::string(63, 'a')), "Invalid release checksum"},
        {with(manifest(), sha, std::string(65, 'a')), "Invalid release checksum"},
        {with(manifest(), sha, std::string(63, 'a') + "g"), "Invalid release checksum"},
        // Validation precedes the comparison: an older release with a bad checksum still fails.
        {with(manifest("0.6.9"), sha, "ABC"), "Invalid release checksum"},
    };
    // The first body is over 65536 bytes long, so failure messages show just its first 200.
    for (const auto& [body, text] : cases) {
        auto result = update_release::parse(body, "0.6.11", host);
        ASSERT_FALSE(result) << body.substr(0, 200);
        EXPECT_EQ(result.error().text(), text) << body.substr(0, 200);
    }

    // Exactly the cap is parsed; other keys at every level are ignored.
    ASSERT_EQ(padded_exact.size(), 65536u);
    // value() gives the optional, and its being true means that 0.6.12 was offered as newer than
    // 0.6.11, not merely that parsing went well.
    EXPECT_TRUE(update_release::parse(padded_exact, "0.6.11", host).value());
    json extra = manifest();
    extra["note"] = {1, 2};
    extra["releases"]["windows-x86_64"]["size"] = 123;
    EXPECT_TRUE(update_release::parse(extra.dump(), "0.6.11", host).value());
    // A broken running version is the error.
    EXPECT_EQ(update_release::parse(manifest().dump(), "0.6", host).error().text(),
              "Invalid release version");
}

}  // namespace
