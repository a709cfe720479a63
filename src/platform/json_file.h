// Reading a JSON state file that may not exist yet, through the strict reader (strict_json):
// one value and nothing after it, no byte-order mark, bounded nesting, a size cap per file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace json_file {

// Generous for every state file of a seat (pending invitations, paired contacts, names).
inline constexpr std::size_t default_max_bytes = 4 * 1024 * 1024;

// The parsed file; nothing when it does not exist. Read and parse errors are returned; a
// file larger than `max_bytes` fails with "FILE_TOO_LARGE". `keys` are the root object's
// listed keys: one of them given twice is "duplicate field `<key>`".
error::Result<std::optional<nlohmann::json>> read_if_present(const std::filesystem::path& path,
                                                             std::span<const std::string_view> keys = {},
                                                             std::size_t max_bytes = default_max_bytes);

}  // namespace json_file
