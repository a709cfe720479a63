// The paired-contacts cache: the service's latest list of seats this seat was paired with,
// checked on the way in and out, and the sentences for failed pairing actions.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace pairing {

inline constexpr std::string_view cache_schema = "ferrolin-paired-contacts-v1";
inline constexpr std::size_t contacts_max = 200;

inline constexpr std::string_view invalid_contact_response = "Invalid contact response";
inline constexpr std::string_view too_many_paired_contacts = "Too many paired contacts";
inline constexpr std::string_view invalid_paired_contact = "Invalid paired contact";
inline constexpr std::string_view duplicate_paired_contact = "Duplicate paired contact";
inline constexpr std::string_view contact_cache_identity_mismatch = "Contact cache identity mismatch";
inline constexpr std::string_view could_not_complete_pairing =
    "Could not complete pairing. Check your connection and retry. Details: ";

// Seat id -> the service's display name, sorted by seat id.
using Names = std::map<std::string, std::string>;

error::Result<std::filesystem::path> path();

// Validates the service's "contacts" array for the seat `owner`.
error::Result<Names> checked(const nlohmann::json& contacts, std::string_view owner);

// Stores the "contacts" of a service reply (a /v2/poll reply, or a pairing route's) when it
// has one, rewriting the file only when its bytes change, then lets the pending-invitation
// store mark the invitations that the list shows accepted.
error::Status sync(std::string_view owner, const nlohmann::json& reply);

// The cached names; no file means none.
error::Result<Names> names();

// The sentence shown for a failed pairing action.
std::string message(const error::Error& failure);

}  // namespace pairing
