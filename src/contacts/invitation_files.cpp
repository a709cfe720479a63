/*
 * Handles the paths of invitation files: asking the user for one, writing one and taking one from
 * a drop. Paths from the dialog and from a drop pass the same test for empty or overlong values.
 * Saving checks the text first and then swaps a finished temporary file into place, so the target
 * is not seen half written.
 */
#include "contacts/invitation_files.h"

#include "contacts/invitation_clipboard.h"
#include "contacts/invitation_text.h"
#include "platform/display/message_box.h"
#include "platform/files.h"
#include "platform/random.h"

namespace invitation_files {

namespace {

// Compared with the length of the native path, which counts bytes on POSIX systems and UTF-16
// units on Windows.
constexpr std::size_t path_max_units = 32767;

}  // namespace

error::Result<std::optional<std::filesystem::path>> choose(QWidget* owner, bool save) {
    const message_box::FileRequest request{
        .mode = save ? message_box::FileMode::save : message_box::FileMode::open,
        .caption = std::string(save ? save_title : open_title),
        .start = save ? std::filesystem::path(default_name) : std::filesystem::path(),
        .filter = std::string(dialog_filter),
        .default_suffix = std::string(extension.substr(1)),
    };
    auto chosen = message_box::active().choose_file(owner, request);
    // Cancelling is a success with an empty optional, so callers must test for it separately from
    // an error.
    if (!chosen) return std::optional<std::filesystem::path>();
    if (chosen->empty() || chosen->native().size() > path_max_units)
        return error::fail(std::string(file_path_invalid));
    // "invite" becomes "invite.ferrolin" while "invite.txt" stays. When opening, the name must
    // stay as chosen, since it refers to an existing file.
    if (save && !chosen->has_extension()) chosen->replace_extension(extension);
    return chosen;
}

error::Status save(const std::filesystem::path& path, std::string_view text) {
    if (auto decoded = invitation_text::decode(text); !decoded) return std::unexpected(decoded.error());
    // A bare file name has an empty parent path and is refused, even though it could name a file
    // in the working directory.
    auto folder = path.parent_path();
    if (folder.empty() || !path.has_filename()) return error::fail(std::string(file_path_invalid));
    // Placed in the target's own folder so that the replacement stays within one file system; the
    // random part keeps simultaneous saves apart.
    auto temporary = folder / (".ferrolin-" + random_source::uuid_v4() + ".tmp");
    error::Status result = files::write_new_synced(temporary, text);
    if (result) result = files::replace(temporary, path);
    // Cleans up after a failure of either step; `result` still holds the error that caused it.
    if (!result) files::remove_quietly(temporary);
    return result;
}

error::Result<std::filesystem::path> dropped_file(std::span<const std::filesystem::path> dropped) {
    if (dropped.size() != 1) return error::fail(std::string(invitation_clipboard::drop_one_invitation));
    const auto& path = dropped.front();
    if (path.empty() || path.native().size() > path_max_units)
        return error::fail(std::string(file_path_invalid));
    return path;
}

}  // namespace invitation_files
