/*
 * Replaces a file in one step by writing a synced temporary beside it and then moving that over
 * the target.
 */
#include "entry/local_settings.h"

#include "platform/files.h"
#include "platform/random.h"

namespace local_settings {

error::Status write(const std::filesystem::path& target, std::string_view bytes) {
    // Refuses a target without a file name, such as a bare root or a path ending in a slash,
    // before any directory is made.
    if (target.filename().empty() || (target.has_root_path() && target == target.root_path()))
        return error::fail(std::string(settings_directory_unavailable));
    if (auto made = files::create_directories(target.parent_path()); !made) return made;

    // The temporary sits in the target's own folder because a rename is atomic only within one
    // file system. The random name keeps two writers apart.
    auto temporary = files::temporary_beside(target, random_source::uuid_v4());
    error::Status result = files::write_new_synced(temporary, bytes);
    if (result) result = files::replace(temporary, target);
    // Cleans up after a failed write or replace; the first error is still the one returned.
    if (!result) files::remove_quietly(temporary);
    return result;
}

}  // namespace local_settings
