// Invitation text: a signed introduction's bytes as one pasteable line, "FERROLIN-INVITATION-V1:"
// and padded standard Base64, and invitation files in the encodings editors save.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace invitation_text {

inline constexpr std::string_view prefix = "FERROLIN-INVITATION-V1:";
inline constexpr std::size_t payload_max_bytes = 65536;
inline constexpr std::size_t text_max_bytes = 90000;
// Files of this size or more are refused before they are read.
inline constexpr std::size_t file_limit_bytes = 180003;

inline constexpr std::string_view too_large = "INVITATION_TOO_LARGE";
inline constexpr std::string_view empty = "INVITATION_EMPTY";
inline constexpr std::string_view not_an_invitation = "NOT_AN_FERROLIN_INVITATION";
inline constexpr std::string_view encoding_invalid = "INVITATION_ENCODING_INVALID";
inline constexpr std::string_view size_invalid = "INVITATION_SIZE_INVALID";
inline constexpr std::string_view not_a_file = "INVITATION_NOT_A_FILE";
inline constexpr std::string_view file_encoding = "INVITATION_FILE_ENCODING";

error::Result<std::string> encode(std::string_view payload);
// `text` is UTF-8. Returns the payload bytes.
error::Result<std::string> decode(std::string_view text);
// The file's invitation text, trimmed and without byte-order marks, once it decodes.
error::Result<std::string> read_file(const std::filesystem::path& path);

// White space, then every leading U+FEFF, then white space again: how read text is cleaned.
std::string_view clean(std::string_view text);
// UTF-16 code units to UTF-8; nothing when a surrogate is unpaired.
std::optional<std::string> utf16_to_utf8(std::u16string_view units);

}  // namespace invitation_text
