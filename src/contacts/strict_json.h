// The strict reading that signed records and contact files share: the whole input is one
// JSON value, a record is an object with its listed keys (each named once) or an array of
// its values in order, and integers are refused where text is asked and the reverse.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace strict_json {

// Where a value sits in the document: one step per level, "k:<key>" or "i:<index>".
using Path = std::vector<std::string>;

struct Duplicate {
    Path object;  // the object that names `key` more than once
    std::string key;
};

struct Document {
    nlohmann::json root;
    // nlohmann keeps the last of repeated keys silently, so the parser notes each repeat.
    std::vector<Duplicate> duplicates;
};

// Parses `text` as exactly one JSON value followed by nothing but white space.
error::Result<Document> parse(std::string_view text);

// One struct of a document: `fields` are its keys in declaration order.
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
