// Reading a JSON state file that may not exist yet.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/error.h"

namespace json_file {

// The parsed file; nothing when it does not exist. Read and parse errors are returned.
error::Result<std::optional<nlohmann::json>> read_if_present(const std::filesystem::path& path);

}  // namespace json_file
