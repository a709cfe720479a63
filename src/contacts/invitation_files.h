// Invitation files: saving invitation text atomically, and the one file dropped on a window.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "platform/error.h"

namespace invitation_files {

inline constexpr std::string_view file_path_invalid = "FILE_PATH_INVALID";
inline constexpr std::string_view default_name = "Ferrolin-invitation.ferrolin";
inline constexpr std::string_view extension = ".ferrolin";

// Replaces `path` with `text` (UTF-8, exactly as passed) once the text decodes as an
// invitation; the folder must exist. A failure leaves the target untouched.
error::Status save(const std::filesystem::path& path, std::string_view text);

// The one file of a drop: more or fewer than one gives "DROP_ONE_INVITATION".
error::Result<std::filesystem::path> dropped_file(std::span<const std::filesystem::path> dropped);

}  // namespace invitation_files
