// The per-user folder that holds the "Ferrolin" data directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error.h"

namespace local_app_data {

// LOCALAPPDATA when set and not empty (the tests point it at a temporary folder), else
// $XDG_DATA_HOME, else $HOME/.local/share; none of them set gives nothing. An empty
// LOCALAPPDATA counts as unset: a relative data directory would follow the current folder.
std::optional<std::filesystem::path> folder();

// folder() joined with "Ferrolin".
std::optional<std::filesystem::path> data_directory();

inline constexpr std::string_view runtime_folder_prefix = "Runtime folder ";

// A per-user runtime folder for sockets and lock files: $XDG_RUNTIME_DIR/ferrolin, else
// /tmp/ferrolin-<uid>; created with mode 0700 on first use. A folder that is not this user's
// alone is refused with a text that names it and what is wrong (its owner, its mode), because
// under the shared temporary folder anyone may have made it first.
error::Result<std::filesystem::path> runtime_folder();

}  // namespace local_app_data
