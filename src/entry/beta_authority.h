// Where the seat's state lives, and the seat's installation id.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace beta_authority {

inline constexpr std::string_view localappdata_not_available = "LOCALAPPDATA_NOT_AVAILABLE";
inline constexpr std::string_view installation_id_empty = "INSTALLATION_ID_EMPTY";
// Identity files are a few dozen bytes; a larger one is read no further ("FILE_TOO_LARGE").
inline constexpr std::size_t identity_file_cap_bytes = 64 * 1024;

// The "Beta" folder of the data directory; its parent holds Voice, Contacts and
// Introductions. Path arithmetic only: nothing is checked or created.
error::Result<std::filesystem::path> authority_directory();

error::Result<std::filesystem::path> installation_id_path();

// The installation id: the file's text trimmed of Unicode white space. Read afresh on
// every call, so an id another process publishes shows up at once.
error::Result<std::string> load_installation_id();

// Trims Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// True when `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

}  // namespace beta_authority
