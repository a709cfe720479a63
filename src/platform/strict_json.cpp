#include "platform/strict_json.h"

#include <set>

namespace strict_json {

namespace {

// Objects deeper than this hold no record, so their keys are not tracked.
constexpr std::size_t record_depths = 2;

struct Frame {
    bool object = false;
    std::set<std::string> keys;  // only for the objects at the record depths
    std::string key;             // only for the root: names the object at depth 1
    std::size_t index = 0;
};

struct TooDeep {};

// Tracks the containers while nlohmann parses: refuses nesting past `max_depth` and notes
// the repeated keys of the objects at the record depths. Every event costs a constant, so
// the whole parse stays linear in its input.
class DuplicateFinder {
  public:
    explicit DuplicateFinder(std::vector<Duplicate>& out) : out_(out) {}

    bool on_event(nlohmann::json::parse_event_t event, const nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
            case Event::object_start:
            case Event::array_start:
                if (stack_.size() >= max_depth) throw TooDeep{};
                stack_.emplace_back().object = event == Event::object_start;
                break;
            case Event::key:
                on_key(parsed.get_ref<const std::string&>());
                break;
            case Event::value:
                next_element();
                break;
            case Event::object_end:
            case Event::array_end:
                stack_.pop_back();
                next_element();
                break;
        }
        return true;
    }

  private:
    void on_key(const std::string& key) {
        const std::size_t depth = stack_.size() - 1;
        if (depth >= record_depths) return;
        Frame& top = stack_.back();
        if (depth == 0) top.key = key;
        if (!top.keys.insert(key).second) out_.push_back({path_of_top(), key});
    }
    void next_element() {
        if (!stack_.empty() && !stack_.back().object) ++stack_.back().index;
    }
    Path path_of_top() const {
        if (stack_.size() < 2) return {};
        const Frame& root = stack_.front();
        return {root.object ? "k:" + root.key : "i:" + std::to_string(root.index)};
    }

    std::vector<Frame> stack_;
    std::vector<Duplicate>& out_;
};

// The first `chars` characters of UTF-8 `text` (a byte that starts no character counts as one).
std::string_view first_chars(std::string_view text, std::size_t chars) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < chars && at < text.size(); ++n) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

// nlohmann's messages end with a token of the input ("last read: '...'", or "number overflow
// parsing '...'"), which can be a whole string or a number of any length: keep its first
// characters only.
std::string cut_quotation(std::string message) {
    std::size_t open = std::string::npos;
    for (std::string_view marker : {std::string_view("last read: '"), std::string_view("parsing '")}) {
        open = message.find(marker);
        if (open != std::string::npos) {
            open += marker.size();
            break;
        }
    }
    if (open == std::string::npos) return message;
    auto close = message.rfind('\'');
    if (close == std::string::npos || close < open) return message;
    std::string_view token = std::string_view(message).substr(open, close - open);
    auto kept = first_chars(token, max_quoted_chars);
    if (kept.size() == token.size()) return message;
    return message.substr(0, open) + std::string(kept) + "..." + message.substr(close);
}

struct Position {
    std::size_t line = 1;
    std::size_t column = 1;
};

Position position_of(std::string_view text, std::size_t offset) {
    Position at;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++at.line;
            at.column = 1;
        } else {
            ++at.column;
        }
    }
    return at;
}

// Where the container opens that nests one level past `max_depth`: the parser stopped there,
// so everything before it is well-formed and a scan that skips strings finds it.
std::size_t offset_past_depth(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return text.size();
}

std::string at_position(std::string_view what, std::string_view text, std::size_t offset) {
    auto at = position_of(text, offset);
    return std::string(what) + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

std::unexpected<error::Error> json_error(std::string text) {
    return std::unexpected(error::Error::json(std::move(text)));
}

// nlohmann skips a leading UTF-8 byte-order mark without a word; it is not JSON text.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
constexpr std::string_view byte_order_mark_refused = "expected value at line 1 column 1: byte-order mark";
constexpr std::string_view recursion_limit_exceeded = "recursion limit exceeded";
constexpr std::string_view trailing_characters = "trailing characters";

}  // namespace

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
            return "string " +
                   nlohmann::json(first_chars(value.get_ref<const std::string&>(), max_quoted_chars)).dump();
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

error::Result<Document> parse(std::string_view text) {
    if (text.starts_with(byte_order_mark)) return json_error(std::string(byte_order_mark_refused));
    Document document;
    DuplicateFinder finder(document.duplicates);
    try {
        document.root = nlohmann::json::parse(
            text.begin(), text.end(),
            [&finder](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                return finder.on_event(event, parsed);
            });
    } catch (const TooDeep&) {
        return json_error(at_position(recursion_limit_exceeded, text, offset_past_depth(text)));
    } catch (const nlohmann::json::exception& e) {
        return json_error(cut_quotation(e.what()));
    }
    // nlohmann takes a NUL byte between tokens for the end of the input; inside a string it
    // refuses one. So a NUL that is left after a successful parse follows the value.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return json_error(at_position(trailing_characters, text, nul));
    return document;
}

error::Status refuse_duplicates(const Document& document, const Path& object,
                                std::span<const std::string_view> keys) {
    for (const auto& duplicate : document.duplicates) {
        if (duplicate.object != object) continue;
        for (auto key : keys)
            if (duplicate.key == key) return json_error("duplicate field `" + duplicate.key + "`");
    }
    return {};
}

error::Result<Record> Record::open(const Document& document, const nlohmann::json& value, Path path,
                                   std::string_view shape, std::span<const std::string_view> fields) {
    Record record;
    record.path_ = std::move(path);
    record.fields_ = fields;
    std::string expected = "struct " + std::string(shape);
    if (value.is_array()) {
        record.array_ = true;
        if (value.size() != fields.size())
            return json_error("invalid length " + std::to_string(value.size()) + ", expected " + expected +
                              " with " + std::to_string(fields.size()) + " elements");
        for (const auto& element : value) record.values_.push_back(&element);
        return record;
    }
    if (!value.is_object()) return json_error("invalid type: " + describe(value) + ", expected " + expected);
    if (auto unique = refuse_duplicates(document, record.path_, fields); !unique)
        return std::unexpected(unique.error());
    for (auto field : fields) {
        auto found = value.find(field);
        if (found == value.end()) return json_error("missing field `" + std::string(field) + "`");
        record.values_.push_back(&*found);
    }
    return record;
}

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
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // "-0" arrives as a signed zero; any other signed integer is negative.
    if (v.is_number_integer()) {
        if (v.get<std::int64_t>() == 0) return 0;
        return json_error("invalid value: " + describe(v) + ", expected u64");
    }
    return json_error("invalid type: " + describe(v) + ", expected u64");
}

}  // namespace strict_json
