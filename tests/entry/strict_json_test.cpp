// The one strict JSON reader: its rule on trailing bytes, byte-order marks, nesting and
// repeated keys, its cost on hostile input, and json_file reading through it.
#include "platform/strict_json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/json_file.h"
#include "support/fixtures.h"

namespace {

using namespace std::chrono_literals;

std::string repeat(std::string_view part, std::size_t times) {
    std::string out;
    out.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

std::string nested_arrays(std::size_t depth) {
    return repeat("[", depth) + repeat("]", depth);
}

// Each level names "a" twice, the second time opening the next level: a repeated key at
// every depth.
std::string nested_repeated_objects(std::size_t depth) {
    return repeat("{\"a\":1,\"a\":", depth) + "1" + repeat("}", depth);
}

// Returns the error text, or "parsed" on success, so that both outcomes can be compared as
// strings. It also checks that each failure has the json kind.
std::string parse_error(std::string_view text) {
    auto document = strict_json::parse(text);
    if (document) return "parsed";
    EXPECT_EQ(document.error().kind(), error::Kind::json) << document.error().text();
    return document.error().text();
}

TEST(StrictJson, HostileInputsOf64KiBFailFast) {
    // One level of the repeated object opens with 11 bytes, {"a":1,"a":, and closes with one more.
    // 65536 / 11 gives 5957 levels and 71485 bytes; the arrays give 32768 * 2 = 65536.
    const std::string inputs[] = {nested_repeated_objects(64 * 1024 / 11), nested_arrays(32 * 1024)};
    for (const auto& input : inputs) {
        ASSERT_GE(input.size(), 64'000u);
        auto started = std::chrono::steady_clock::now();
        // rfind with position 0 tests for a prefix. The column is left open because it differs
        // between the two inputs.
        EXPECT_EQ(parse_error(input).rfind("recursion limit exceeded at line 1 column ", 0), 0u);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
    }
}

TEST(StrictJson, NestingStopsAt128Levels) {
    EXPECT_EQ(parse_error(nested_arrays(128)), "parsed");
    // The column is that of the bracket that goes too deep, here the 129th.
    EXPECT_EQ(parse_error(nested_arrays(129)), "recursion limit exceeded at line 1 column 129");
    // Brackets inside strings do not nest, the root counts as a level, the position counts lines.
    std::string deep = "{\"[{\":\n" + repeat("[", 128) + "{}" + repeat("]", 128) + "}";
    // The root object is level 1, so 127 brackets on the second line reach level 128 and the one
    // at column 128 is level 129. The brackets inside the key do not count, and the newline
    // restarts the column.
    EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 2 column 128");
}

TEST(StrictJson, NothingMayFollowTheValue) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string("{}\0junk", 7), "trailing characters at line 1 column 3"},
        {std::string("{\"a\":1}\n\0", 9), "trailing characters at line 2 column 1"},
        {std::string("7\0", 2), "trailing characters at line 1 column 2"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1: byte-order mark"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(parse_error(text), error);
    // A NUL inside a string or before the value is nlohmann's own error.
    EXPECT_NE(parse_error(std::string("\"a\0b\"", 5)), "parsed");
    EXPECT_NE(parse_error(std::string("\0{}", 3)), "parsed");
    EXPECT_NE(parse_error("{} x"), "parsed");
    // Blanks, line ends and tabs around the value are the only thing accepted there.
    EXPECT_EQ(parse_error(" {} \r\n\t"), "parsed");
}

TEST(StrictJson, QuotationsOfTheInputAreCut) {
    // The string is never closed, so the parser's message would quote a megabyte of input if it
    // were not cut.
    std::string open_string = "\"" + std::string(1024 * 1024, 'x');
    auto text = parse_error(open_string);
    EXPECT_LT(text.size(), 400u) << text.size();
    // The cut leaves 200 characters of the quoted input: the opening quote and 199 x's, then the
    // dots.
    EXPECT_NE(text.find("'\"" + std::string(199, 'x') + "...'"), std::string::npos) << text;
    // A number too large for 64 bits is quoted by its parser too.
    text = parse_error("[" + std::string(100'000, '1') + "]");
    EXPECT_LT(text.size(), 400u) << text.size();
    EXPECT_NE(text.find("'" + std::string(200, '1') + "...'"), std::string::npos) << text;

    auto document = strict_json::parse("\"" + std::string(1000, 'y') + "\"");
    ASSERT_TRUE(document);
    constexpr std::string_view fields[] = {"a"};
    // Here the text is valid JSON and the error comes from opening a string as a record. This
    // message also keeps 200 characters, but ends without dots.
    auto record = strict_json::Record::open(*document, document->root, {}, "Shape", fields);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().text(),
              "invalid type: string \"" + std::string(200, 'y') + "\", expected struct Shape");
}

TEST(StrictJson, OnlyListedKeysOfRecordsAreRefusedTwice) {
    constexpr std::string_view outer[] = {"body", "sig"};
    constexpr std::string_view inner[] = {"id"};
    // Opens the outer record, then the one in its first field. value(0) and path(0) go by the
    // order of the listed names, so 0 is body. Returns the first error text met, or "ok".
    auto open = [&](std::string_view text) -> std::string {
        auto document = strict_json::parse(text);
        if (!document) return document.error().text();
        auto root = strict_json::Record::open(*document, document->root, {}, "Outer", outer);
        if (!root) return root.error().text();
        auto body = strict_json::Record::open(*document, root->value(0), root->path(0), "Inner", inner);
        if (!body) return body.error().text();
        return "ok";
    };
    // parse takes only the text and cannot know which keys are listed, so the refusals come from
    // Record::open. A record may also be written as an array in field order, and a repeated key in
    // a record nested in it is still found.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"body":{"id":1},"sig":2})", "ok"},
        {R"({"body":{"id":1},"sig":2,"sig":3})", "duplicate field `sig`"},
        {R"({"body":{"id":1,"id":2},"sig":2})", "duplicate field `id`"},
        {R"([{"id":1,"id":2},2])", "duplicate field `id`"},
        // Repeated keys the records do not list, inside an ignored key, or deeper are accepted.
        {R"({"body":{"id":1,"x":1,"x":2},"sig":2,"y":0,"y":1})", "ok"},
        {R"({"body":{"id":1},"sig":2,"extra":{"id":1,"id":2}})", "ok"},
        {R"({"body":{"id":{"k":1,"k":2}},"sig":[{"k":1,"k":2}]})", "ok"},
    };
    for (auto [text, result] : cases) EXPECT_EQ(open(text), result) << text;
}

TEST(StrictJson, RepeatedKeysBelowTheRecordsAreNotTracked) {
    // Deep objects holding thousands of repeats: no record lives there, so nothing is noted
    // (a path per repeat would cost depth times the input).
    std::string deep =
        repeat("{\"n\":", 120) + "{" + repeat("\"k\":1,", 10000) + "\"k\":1}" + repeat("}", 120);
    // The depth is 120 wrappers plus the inner object, 121 levels and so within the limit of 128;
    // the parse succeeds although "k" stands there 10001 times.
    auto document = strict_json::parse(deep);
    ASSERT_TRUE(document) << document.error().text();
    EXPECT_TRUE(document->duplicates.empty());

    auto wide = strict_json::parse(R"({"r":{"k":0,"k":1},"r":0,"s":[{"x":{"k":0,"k":1}}]})");
    ASSERT_TRUE(wide);
    // Three objects repeat a key, but the one under "s" lies three steps below the root and is not
    // noted.
    ASSERT_EQ(wide->duplicates.size(), 2u);
    // Entries come in the order in which the repeats are met: the second "k" inside the first "r"
    // precedes the second "r". A step through a key is written "k:" and the name.
    EXPECT_EQ(wide->duplicates[0].object, strict_json::Path{"k:r"});
    EXPECT_EQ(wide->duplicates[0].key, "k");
    // The empty path is the root object.
    EXPECT_EQ(wide->duplicates[1].object, strict_json::Path{});
    EXPECT_EQ(wide->duplicates[1].key, "r");
}

TEST(JsonFile, ReadsThroughTheStrictReader) {
    fixtures::TempDir dir;
    auto file = dir.path() / "state.json";
    constexpr std::string_view keys[] = {"owner", "rows"};
    // Rewrites the file for each case and gives back either the error text or the value as compact
    // JSON.
    auto read = [&](const std::string& bytes, std::size_t cap = json_file::default_max_bytes) -> std::string {
        fixtures::write_file(file, bytes);
        auto value = json_file::read_if_present(file, keys, cap);
        if (!value) return value.error().text();
        return (*value)->dump();
    };
    // For keys that are not listed the last value wins, at the top level and below. dump() sorts
    // the keys, so "other" comes first.
    EXPECT_EQ(read(R"({"owner":"a","rows":[{"x":1,"x":2}],"other":1,"other":2})"),
              R"({"other":2,"owner":"a","rows":[{"x":2}]})");
    EXPECT_EQ(read(R"({"owner":"a","owner":"b"})"), "duplicate field `owner`");
    EXPECT_EQ(read("\xEF\xBB\xBF{}"), "expected value at line 1 column 1: byte-order mark");
    // 14 bytes: the empty object, the NUL and an 11-byte object. The reader must report the NUL
    // and not stop there as at the end of a string.
    EXPECT_EQ(read(std::string("{}\0{\"owner\":1}", 14)), "trailing characters at line 1 column 3");
    // 102 bytes exceed the cap of 100; the next case has exactly 100 and passes, so the cap itself
    // is allowed.
    EXPECT_EQ(read(std::string(100, ' ') + "{}", 100), "FILE_TOO_LARGE");
    EXPECT_EQ(read(std::string(98, ' ') + "{}", 100), "{}");

    // A missing file is a success with an empty optional, which callers can tell apart from a file
    // that could not be read or parsed.
    auto missing = json_file::read_if_present(dir.path() / "missing.json");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

}  // namespace
