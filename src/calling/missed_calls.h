// The missed-call history the calling service keeps for this seat: strict checks of its
// replies, so that a reply that breaks any rule is rejected whole and never half shown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace missed_calls {

inline constexpr std::string_view invalid_response = "Invalid missed-call history response";

// The service keeps a day of missed calls and sends at most this many.
inline constexpr std::int64_t retention_seconds = 86400;
inline constexpr std::size_t max_entries = 100;
inline constexpr std::size_t max_id_bytes = 64;

struct Entry {
    std::string id;
    std::string caller;        // a saved contact's seat id
    std::int64_t created = 0;  // unix seconds of the service's clock

    bool operator==(const Entry&) const = default;
};

struct History {
    std::vector<Entry> entries;  // newest first
    bool truncated = false;
};

// Checks a /v2/missed reply and keeps the calls from `contacts` (saved contacts' seat ids),
// newest first; equal times are ordered by id. Fails with invalid_response.
error::Result<History> parse(const nlohmann::json& reply, const std::vector<std::string>& contacts);

// True exactly when the /v2/missed/clear reply's "cleared" is the boolean true.
bool clear_confirmed(const nlohmann::json& reply);

}  // namespace missed_calls
