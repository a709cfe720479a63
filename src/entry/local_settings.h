// The atomic-replace writer for settings and contact files.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace local_settings {

inline constexpr std::string_view settings_directory_unavailable = "Settings directory unavailable";

// Makes `target` hold exactly `bytes`; a reader sees the old file or the new one, never a mix.
error::Status write(const std::filesystem::path& target, std::string_view bytes);

}  // namespace local_settings
