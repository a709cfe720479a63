// Storing an issued introduction: the reply byte for byte, its QR drawing line by line, and
// what is refused before anything is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "contacts/introduction_client.h"
#include "support/fixtures.h"
#include "vectors.h"

namespace {

namespace fs = std::filesystem;

olvane_introduction::OlvaneAuthorizedIntroduction record_of(const std::string& text) {
    return olvane_introduction::parse(text).value();
}

// Cuts at each line feed and drops it. After the last cut, start is one past the final feed, so it
// equals the size when nothing trails; "a\nb" gives one line and start 2 against size 3, which is
// reported.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "every line ends with a line feed";
    return lines;
}

TEST(IntroductionDrawing, IsFiveLinesWithOneSquarePerDarkModule) {
    // 57 modules: version 10.
    auto symbol = qr_code::encode(std::string(200, 'x')).value();
    ASSERT_EQ(symbol.size, 57);
    auto lines = lines_of(introduction_client::svg(symbol));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], R"(<?xml version="1.0" encoding="UTF-8"?>)");
    // The view box is 65 wide: 57 modules and a margin of 4 on either side.
    EXPECT_EQ(lines[1],
              R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 65 65" width="768" height="768" )"
              R"(shape-rendering="crispEdges">)");
    EXPECT_EQ(lines[2], R"(<rect width="100%" height="100%" fill="white"/>)");
    // The margin also shifts the path, so the module in the top left corner is drawn at 4,4. It
    // and its neighbour are dark as part of the corner finder pattern.
    EXPECT_TRUE(lines[3].starts_with(R"(<path d="M4,4h1v1h-1zM5,4h1v1h-1z)")) << lines[3].substr(0, 60);
    EXPECT_TRUE(lines[3].ends_with(R"(" fill="black"/>)"));
    EXPECT_EQ(lines[4], "</svg>");
    std::size_t squares = 0;
    for (std::size_t at = 0; (at = lines[3].find("h1v1h-1z", at)) != std::string::npos; ++at) ++squares;
    std::size_t dark = 0;
    for (bool module : symbol.modules) dark += module;
    EXPECT_EQ(squares, dark);
}

TEST(IntroductionStore, KeepsTheReplyExactlyAndRefusesASecondCopy) {
    fixtures::Profile profile;
    vectors::Body body;
    body.introduction_id = "intro-Ab_9";
    const std::string reply = vectors::sign(body).reordered;
    auto stored = introduction_client::persist_verified_introduction(reply, record_of(reply));
    ASSERT_TRUE(stored) << stored.error().text();
    const fs::path outbound = profile.local_app_data() / "Ferrolin" / "Introductions" / "Outbound";
    EXPECT_EQ(stored->json_path, outbound / "intro-Ab_9.json");
    EXPECT_EQ(stored->svg_path, outbound / "intro-Ab_9.svg");
    EXPECT_EQ(fixtures::read_file(stored->json_path), reply);
    // The drawing encodes the whole reply text, the same bytes as the .json file.
    EXPECT_EQ(fixtures::read_file(stored->svg_path), introduction_client::svg(*qr_code::encode(reply)));

    // The second call fails on the existing name and must leave the first copy as it was.
    auto again = introduction_client::persist_verified_introduction(reply, record_of(reply));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), error::Kind::already_exists);
    EXPECT_EQ(fixtures::read_file(stored->json_path), reply);
}

TEST(IntroductionStore, RefusesIdsThatAreNotFileNamesBeforeWriting) {
    fixtures::Profile profile;
    for (std::string id : {"a.b", "../x", "a/b", "caf\xC3\xA9", ""}) {
        vectors::Body body;
        // The empty entry is signed as a single space, so that round tests a blank id.
        body.introduction_id = id.empty() ? " " : id;
        const std::string reply = vectors::sign(body).canonical;
        auto stored = introduction_client::persist_verified_introduction(reply, record_of(reply));
        ASSERT_FALSE(stored) << id;
        EXPECT_EQ(stored.error().text(), "INTRODUCTION_ID_NOT_FILENAME_SAFE") << id;
    }
    // Looking for the parent folder shows that the id is checked before even the folders are
    // created.
    EXPECT_FALSE(fs::exists(profile.local_app_data() / "Ferrolin" / "Introductions"));
}

TEST(IntroductionStore, AReplyTooLongForAQrCodeKeepsOnlyTheReplyFile) {
    fixtures::Profile profile;
    vectors::Body body;
    body.nonce = std::string(2400, 'n');
    const std::string reply = vectors::sign(body).canonical;
    auto stored = introduction_client::persist_verified_introduction(reply, record_of(reply));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().text(), "INTRODUCTION_QR_PAYLOAD_TOO_LARGE");
    const fs::path outbound = profile.local_app_data() / "Ferrolin" / "Introductions" / "Outbound";
    // The reply is written before its drawing is attempted, so the failure leaves the .json file
    // behind. intro-0001 is the id a body has when none is set.
    EXPECT_TRUE(fs::exists(outbound / "intro-0001.json"));
    EXPECT_FALSE(fs::exists(outbound / "intro-0001.svg"));
}

}  // namespace
