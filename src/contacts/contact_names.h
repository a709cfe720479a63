// The local names this seat's user gives other seats, kept in one small file.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace contact_names {

inline constexpr std::string_view unnamed_contact = "Unnamed contact";
inline constexpr std::string_view name_invalid = "Enter a contact name of 1\u201380 characters.";

// Seat id -> name, ordered by the seat id's bytes.
using Names = std::map<std::string, std::string>;

// Voice/contact-names.json of the data directory, or "Settings directory unavailable".
error::Result<std::filesystem::path> path();

// The names in the file; no file means none. Takes no lock.
error::Result<Names> local_names();

// The names to show: the service's names of the paired contacts with every local name put
// over them. Takes no lock.
error::Result<Names> load();

// The name to show for `peer`: its entry as stored when that holds more than white space,
// else "Unnamed contact".
std::string display(const Names& names, std::string_view peer);

// The user's rename: stores `name` trimmed of white space for `peer` under the store lock.
error::Status set(std::string_view peer, std::string_view name);

// Gives `peer` the name exactly as passed unless it already has a local name. Takes the
// store lock, which the calling thread may already hold.
error::Status set_if_absent(std::string_view peer, std::string_view name);

}  // namespace contact_names
