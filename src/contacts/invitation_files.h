// Invitation files: saving invitation text atomically, and the one file dropped on a window.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "platform/error.h"

class QWidget;

namespace invitation_files {

inline constexpr std::string_view file_path_invalid = "FILE_PATH_INVALID";
inline constexpr std::string_view default_name = "Ferrolin-invitation.ferrolin";
inline constexpr std::string_view extension = ".ferrolin";
inline constexpr std::string_view open_title = "Open invitation";
inline constexpr std::string_view save_title = "Save invitation to send";
inline constexpr std::string_view dialog_filter = "Ferrolin invitation (*.ferrolin *.txt);;All files (*)";

// The open dialog, or the save dialog (suggesting the default name, adding ".ferrolin" to
// a name without an extension): the chosen path, or nothing when the user cancelled.
error::Result<std::optional<std::filesystem::path>> choose(QWidget* owner, bool save);

// Replaces `path` with `text` (UTF-8, exactly as passed) once the text decodes as an
// invitation; the folder must exist. A failure leaves the target untouched.
error::Status save(const std::filesystem::path& path, std::string_view text);

// The one file of a drop: more or fewer than one gives "DROP_ONE_INVITATION".
error::Result<std::filesystem::path> dropped_file(std::span<const std::filesystem::path> dropped);

}  // namespace invitation_files
