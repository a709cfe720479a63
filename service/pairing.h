// The pairing routes: a seat makes a code that a person can type, another seat reviews and
// accepts it once, and from then on each lists the other among its paired contacts under
// the name the other gave. Runs inside the request's transaction like the call routes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "service/calls.h"
#include "service/store.h"

namespace service_pairing {

inline constexpr std::size_t code_symbols = 12;
inline constexpr int codes_per_hour_max = 10;
// Code lookups that find nothing the seat may use, within the window, before every further
// lookup of that seat is refused until the window has passed.
inline constexpr int failures_max = 5;
inline constexpr std::int64_t failure_window_seconds = 60;
inline constexpr int contacts_max = 200;

struct Outcome {
    service_calls::Reply reply;
    // A refusal that must still be committed: it counts a failed lookup.
    bool commit = false;
};

bool known_route(std::string_view route);
// Routes whose success makes, uses or ends a code: committed with a sync to the disk.
bool changes_pairings(std::string_view route);

// `seat` is the verified installation id of the sender, `now` the server's unix time.
Outcome handle(service_store::Session& session, const service_calls::Times& times, std::string_view route,
               const std::string& seat, const nlohmann::json& body, std::int64_t now);

// A fresh code from the system's random source: twelve symbols of a 32-letter alphabet
// without I, L, O and U, in three groups of four ("7K3M-Q9TX-2HBD"); empty only when the
// random source failed.
std::string make_code();

// The twelve symbols of a code as a person may type or paste it: any letter case, with or
// without the hyphens and spaces, O read as zero and I or L as one. Nothing when it is not
// a code at all.
std::optional<std::string> canonical_code(std::string_view typed);

}  // namespace service_pairing
