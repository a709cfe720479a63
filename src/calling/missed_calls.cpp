/*
 * Turns the service's JSON replies into a checked call history. Parsing checks the envelope fields
 * first, then each listed call in turn, and the first broken rule discards everything gathered so
 * far under one fixed error text. Small helpers hand back null or an empty optional for an absent
 * or unfit value, and their callers decide what that means. Clearing is confirmed by a separate,
 * much smaller check.
 */
#include "calling/missed_calls.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>

namespace missed_calls {
namespace {

// A JSON number without fraction or exponent that fits in signed 64 bits. nlohmann reads
// such a number as an integer, and a non-negative one beyond the signed range as unsigned.
std::optional<std::int64_t> integer(const nlohmann::json& value) {
    // Asked first because nlohmann's is_number_integer is also true for unsigned values, and
    // reading 2^63 as signed would turn it negative.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// U+0000 to U+001F, U+007F and U+0080 to U+009F; the last are C2 80 to C2 9F in UTF-8.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) return true;
        // C2 85 is refused while C2 A0 passes; a C2 in the last place has no partner byte to look
        // at.
        if (byte == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

// The pointer refers into `object`, so it is good only while that JSON lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool valid_id(const nlohmann::json* id) {
    if (id == nullptr || !id->is_string()) return false;
    const auto& text = id->get_ref<const std::string&>();
    return !text.empty() && text.size() <= max_id_bytes && !has_control_character(text);
}

std::unexpected<error::Error> invalid() {
    return std::unexpected(error::Error::other(std::string(invalid_response)));
}

}  // namespace

error::Result<History> parse(const nlohmann::json& reply, const std::vector<std::string>& contacts) {
    if (!reply.is_object()) return invalid();
    const auto* server_time_value = member(reply, "server_time");
    const auto* retention = member(reply, "retention_seconds");
    const auto* missed = member(reply, "missed");
    const auto* truncated = member(reply, "truncated");
    if (server_time_value == nullptr || retention == nullptr || missed == nullptr) return invalid();
    const auto server_time = integer(*server_time_value);
    // The lower bound keeps the cutoff computed below from going negative.
    if (!server_time || *server_time < retention_seconds) return invalid();
    // An empty optional compares unequal to the number, so a non-integer is refused here too.
    if (integer(*retention) != retention_seconds) return invalid();
    if (!missed->is_array() || missed->size() > max_entries) return invalid();
    if (truncated != nullptr && !truncated->is_boolean()) return invalid();

    const std::unordered_set<std::string> saved(contacts.begin(), contacts.end());
    History history;
    history.truncated = truncated != nullptr && truncated->get<bool>();
    std::unordered_set<std::string> kept_ids;
    for (const auto& element : *missed) {
        const auto* caller = element.is_object() ? member(element, "caller") : nullptr;
        if (caller == nullptr || !caller->is_string()) return invalid();
        const auto& caller_id = caller->get_ref<const std::string&>();
        // Skipped before the id and time are looked at, so a stranger's malformed id does not cost
        // the whole reply; a missing caller does.
        if (!saved.contains(caller_id)) continue;
        const auto* id = member(element, "id");
        const auto* created_value = member(element, "created");
        if (!valid_id(id) || created_value == nullptr) return invalid();
        const auto created = integer(*created_value);
        // Both ends are included: with a server time of 100000, times from 13600 to 100000 pass.
        if (!created || *created < *server_time - retention_seconds || *created > *server_time)
            return invalid();
        const auto& id_text = id->get_ref<const std::string&>();
        // Only kept calls are compared, so an id may repeat among skipped ones.
        if (!kept_ids.insert(id_text).second) return invalid();
        history.entries.push_back({id_text, caller_id, *created});
    }
    std::ranges::sort(history.entries, [](const Entry& a, const Entry& b) {
        if (a.created != b.created) return a.created > b.created;
        return a.id < b.id;
    });
    return history;
}

bool clear_confirmed(const nlohmann::json& reply) {
    if (!reply.is_object()) return false;
    const auto* cleared = member(reply, "cleared");
    return cleared != nullptr && cleared->is_boolean() && cleared->get<bool>();
}

}  // namespace missed_calls
