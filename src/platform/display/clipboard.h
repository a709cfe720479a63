// The desktop clipboard (X11, or Wayland where the session has it), text only. An X11
// selection dies with the process that owns it, so offered text is served by a background
// child that outlives the caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace clipboard {

inline constexpr std::string_view unavailable = "CLIPBOARD_UNAVAILABLE";
inline constexpr std::chrono::minutes serve_limit{10};

// Makes `utf8` the clipboard's text. In a process without windows a background child owns
// it until another program takes the clipboard or `serve_for` passes; a process that runs
// windows owns it itself while it runs. Fails with `owner_failed` when the text could not
// be put on the clipboard.
error::Status offer(std::string_view utf8, std::string_view owner_failed,
                    std::chrono::seconds serve_for = serve_limit);

// The clipboard's text as UTF-16 code units followed by one zero unit; nothing when it
// holds no text.
error::Result<std::optional<std::u16string>> read();

}  // namespace clipboard
