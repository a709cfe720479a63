// The create-once writer for identity files, and the error of a refused service request.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace setup_client {

inline constexpr std::string_view state_directory_missing = "State directory missing";
inline constexpr std::string_view existing_state_differs = "Existing state differs; recovery is required";

// Creates `target` with exactly `bytes`; succeeds without writing when it already holds
// exactly these bytes; fails with existing_state_differs when it holds others.
error::Status publish_new(const std::filesystem::path& target, std::string_view bytes);

// The error of a signed request whose reply status is not 2xx and whose body is JSON:
// the service's "error" code, shown as a sentence for the two codes people must act on.
error::Error ApiError(std::string code);

// The display text that ApiError gives `code`.
std::string api_display_text(std::string_view code);

}  // namespace setup_client
