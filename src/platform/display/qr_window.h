// The window that shows an introduction's QR code until the user closes it.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/error.h"

namespace qr_window {

inline constexpr std::string_view title = "Ferrolin - Scan this QR";
inline constexpr std::string_view no_display = "DISPLAY_NOT_AVAILABLE";
inline constexpr std::string_view load_failed = "QR_BITMAP_LOAD_FAILED";

// Opens a window of (side + 32) x (side + 72) pixels with the bitmap file centred in it,
// calls `shown` once it is on screen and returns when the user has closed it.
error::Status show(const std::filesystem::path& bitmap, int side, const std::function<void()>& shown);

// Closes every open QR window as its close box would, once the event loop runs.
void close_all();

}  // namespace qr_window
