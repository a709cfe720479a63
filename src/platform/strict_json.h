// The one strict JSON reader of the program: every file and every reply is read through
// `parse`, so they all follow one rule.
//
// - The input is exactly one JSON value followed by nothing but white space; a NUL byte and
//   whatever follows it count as text after the value.
// - A leading UTF-8 byte-order mark is refused.
// - Containers nest at most `max_depth` levels deep; deeper input is a parse error.
// - Repeated keys are noted for the objects at depth 0 (the root) and 1 (a value of the
//   root): records live there. A record refuses its own listed keys given twice
//   (`Record::open`, `refuse_duplicates`); repeated keys elsewhere (inside a key the reader
//   ignores, or deeper) are accepted, and nlohmann keeps the last of them.
// - The cost is linear in the input; callers cap the input itself (see json_file).
//
// Every failure is an error of kind json whose text is shown to people. A parser message that
// quotes the input is cut to `max_quoted_chars` characters of it.
//
// Typical use:
//     auto document = strict_json::parse(text);
//     if (!document) return std::unexpected(document.error());
//     auto record = strict_json::Record::open(*document, document->root, {}, "Shape", fields);
//     auto name = record->text(0);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace strict_json {

inline constexpr std::size_t max_depth = 128;
inline constexpr std::size_t max_quoted_chars = 200;

// Where a value sits in the document: one step per level, "k:<key>" or "i:<index>".
using Path = std::vector<std::string>;

struct Duplicate {
    Path object;  // the object (at depth 0 or 1) that names `key` more than once
    std::string key;
};

struct Document {
    nlohmann::json root;
    // nlohmann keeps the last of repeated keys silently, so the parser notes each repeat.
    std::vector<Duplicate> duplicates;
};

// A value as an error names it: its kind, and for a scalar the value itself (a string cut
// to `max_quoted_chars` characters), never a whole container.
std::string describe(const nlohmann::json& value);

// Parses `text` under the rules above.
error::Result<Document> parse(std::string_view text);

// "duplicate field `<key>`" when one of `keys` is repeated in the object at `object`
// (depth 0 or 1; the root is the empty path).
error::Status refuse_duplicates(const Document& document, const Path& object,
                                std::span<const std::string_view> keys);

// One struct of a document: `fields` are its keys in declaration order. The object form
// needs every field (other keys are ignored, a field given twice is refused); the array
// form holds exactly the fields' values in order.
class Record {
  public:
    static error::Result<Record> open(const Document& document, const nlohmann::json& value, Path path,
                                      std::string_view shape, std::span<const std::string_view> fields);

    const nlohmann::json& value(std::size_t field) const { return *values_[field]; }
    Path path(std::size_t field) const;
    error::Result<std::string> text(std::size_t field) const;
    error::Result<std::uint64_t> unsigned64(std::size_t field) const;

  private:
    Record() = default;
    Path path_;
    bool array_ = false;
    std::span<const std::string_view> fields_;
    std::vector<const nlohmann::json*> values_;
};

}  // namespace strict_json
