// The local names this seat's user gives other seats, kept in one small file.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace contact_names {

// Seat id -> name, ordered by the seat id's bytes.
using Names = std::map<std::string, std::string>;

// Voice/contact-names.json of the data directory, or "Settings directory unavailable".
error::Result<std::filesystem::path> path();

// The names in the file; no file means none. Takes no lock.
error::Result<Names> local_names();

// Gives `peer` the name exactly as passed unless it already has a local name. Takes the
// store lock, which the calling thread may already hold.
error::Status set_if_absent(std::string_view peer, std::string_view name);

}  // namespace contact_names
