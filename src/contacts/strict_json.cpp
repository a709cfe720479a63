/*
 * Parses JSON and reads records from it with stricter rules than nlohmann applies by itself. The
 * parsed tree keeps one value per key, so a callback notes repeated keys during the parse, each
 * with the path of its object. Opening a record compares its own path with those notes, then
 * collects the fields in a fixed order for reading by index. The record holds pointers into the
 * tree, so the tree must stay alive and unchanged while the record is in use.
 */
#include "contacts/strict_json.h"

#include <set>

namespace strict_json {

namespace {

// One object or array that is still open. An object uses keys for the names seen so far and key
// for the latest one; an array uses index for the elements already finished, which is also the
// position of the current one.
struct Frame {
    bool object = false;
    std::set<std::string> keys;
    std::string key;
    std::size_t index = 0;
};

// Tracks the position of every object while nlohmann parses, to note repeated keys.
class DuplicateFinder {
  public:
    // Keeps a reference, so the vector must outlive the finder.
    explicit DuplicateFinder(std::vector<Duplicate>& out) : out_(out) {}

    bool on_event(nlohmann::json::parse_event_t event, const nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
            case Event::object_start:
                stack_.emplace_back().object = true;
                break;
            case Event::array_start:
                stack_.emplace_back();
                break;
            case Event::key: {
                Frame& top = stack_.back();
                top.key = parsed.get<std::string>();
                // insert fails on a name this object already has. Each further repeat is noted
                // again, so a key that occurs three times gives two entries.
                if (!top.keys.insert(top.key).second) out_.push_back({enclosing_path(), top.key});
                break;
            }
            case Event::value:
                next_element();
                break;
            case Event::object_end:
            case Event::array_end:
                // The closed frame goes first, so that the finished container is counted in its
                // parent. After the outermost one the stack is empty and nothing is counted.
                stack_.pop_back();
                next_element();
                break;
        }
        // True tells nlohmann to keep the value; the finder observes and filters nothing out.
        return true;
    }

  private:
    void next_element() {
        if (!stack_.empty() && !stack_.back().object) ++stack_.back().index;
    }
    Path enclosing_path() const {
        Path path;
        // Leaves out the innermost frame, since its key is the repeated one and not part of the
        // way to it. In {"a":[{},{"b":1,"b":2}]} the second "b" gives k:a, i:1, because the empty
        // object has already raised the index to 1. The prefixes keep a key "1" apart from
        // position 1, and a repeat in the root object has an empty path.
        for (std::size_t i = 0; i + 1 < stack_.size(); ++i)
            path.push_back(stack_[i].object ? "k:" + stack_[i].key : "i:" + std::to_string(stack_[i].index));
        return path;
    }

    std::vector<Frame> stack_;
    std::vector<Duplicate>& out_;
};

// Words a value for error texts. Scalars include their content, such as integer `5`, while arrays
// and objects give only their kind, which keeps the message short.
std::string describe(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case nlohmann::json::value_t::string:
            return "string " + value.dump();
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::unexpected<error::Error> json_error(std::string text) {
    return std::unexpected(error::Error::json(std::move(text)));
}

// nlohmann skips a leading UTF-8 byte-order mark without a word; it is not JSON text.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
constexpr std::string_view byte_order_mark_refused = "expected value at line 1 column 1: byte-order mark";

}  // namespace

error::Result<Document> parse(std::string_view text) {
    if (text.starts_with(byte_order_mark)) return json_error(std::string(byte_order_mark_refused));
    Document document;
    DuplicateFinder finder(document.duplicates);
    try {
        // The lambda holds the finder by reference because nlohmann may copy the callback, and the
        // stack of open frames must stay one and the same.
        document.root = nlohmann::json::parse(
            text.begin(), text.end(),
            [&finder](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                return finder.on_event(event, parsed);
            });
    } catch (const nlohmann::json::exception& e) {
        return json_error(e.what());
    }
    return document;
}

// The path must be the true position of the value in the document; with another one, repeated keys
// in this object would go unnoticed. Members not listed in fields are ignored, repeated or not.
error::Result<Record> Record::open(const Document& document, const nlohmann::json& value, Path path,
                                   std::string_view shape, std::span<const std::string_view> fields) {
    Record record;
    record.path_ = std::move(path);
    record.fields_ = fields;
    std::string expected = "struct " + std::string(shape);
    if (value.is_array()) {
        record.array_ = true;
        // The array form has no names, so the exact length is the only check that each position
        // means the intended field.
        if (value.size() != fields.size())
            return json_error("invalid length " + std::to_string(value.size()) + ", expected " + expected +
                              " with " + std::to_string(fields.size()) + " elements");
        for (const auto& element : value) record.values_.push_back(&element);
        return record;
    }
    if (!value.is_object()) return json_error("invalid type: " + describe(value) + ", expected " + expected);
    // Runs before the search for missing fields, so an object with both problems reports the
    // duplicate.
    for (const auto& duplicate : document.duplicates) {
        if (duplicate.object != record.path_) continue;
        for (auto field : fields)
            if (duplicate.key == field) return json_error("duplicate field `" + duplicate.key + "`");
    }
    for (auto field : fields) {
        auto found = value.find(field);
        if (found == value.end()) return json_error("missing field `" + std::string(field) + "`");
        // Added in the order of fields, not of the text, so an index means the same field in both
        // forms.
        record.values_.push_back(&*found);
    }
    return record;
}

// Uses the same k: and i: steps as the duplicate finder, so the result can serve as the path for
// opening a nested record. Field 2 of an array record at k:a is k:a, i:2.
Path Record::path(std::size_t field) const {
    Path out = path_;
    out.push_back(array_ ? "i:" + std::to_string(field) : "k:" + std::string(fields_[field]));
    return out;
}

error::Result<std::string> Record::text(std::size_t field) const {
    const auto& v = value(field);
    if (!v.is_string()) return json_error("invalid type: " + describe(v) + ", expected a string");
    return v.get<std::string>();
}

error::Result<std::uint64_t> Record::unsigned64(std::size_t field) const {
    const auto& v = value(field);
    // nlohmann stores non-negative integers as unsigned. One too large for 64 bits becomes
    // floating point and ends, like 1.0, in the type error at the bottom.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // "-0" arrives as a signed zero; any other signed integer is negative.
    if (v.is_number_integer()) {
        if (v.get<std::int64_t>() == 0) return 0;
        // A negative number is the right type but out of range, hence "invalid value": -5 gives
        // "invalid value: integer `-5`, expected u64".
        return json_error("invalid value: " + describe(v) + ", expected u64");
    }
    return json_error("invalid type: " + describe(v) + ", expected u64");
}

}  // namespace strict_json
