// File operations the writers and readers build on: synced writes, create-once links,
// atomic renames and capped reads. Folders we create are 0700 and files 0600, because a
// Linux home is readable by others where a Windows profile is not.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace files {

inline constexpr std::size_t unlimited = static_cast<std::size_t>(-1);
inline constexpr std::string_view too_large = "FILE_TOO_LARGE";
inline constexpr std::string_view not_a_regular_file = "NOT_A_REGULAR_FILE";

// Creates `folder` and its missing ancestors (mode 0700 for the ones created).
error::Status create_directories(const std::filesystem::path& folder);

// Creates `path` (fails if it exists), writes all of `bytes`, fsyncs and closes it.
error::Status write_new_synced(const std::filesystem::path& path, std::string_view bytes);

// The same, but a failure after the file was created removes it again, so a failed write
// never leaves a partial file under a name that create-new writers would then refuse.
error::Status write_new_whole(const std::filesystem::path& path, std::string_view bytes);

// A second name for `existing`; fails with kind already_exists when `target` exists. Once the
// name exists the link has happened: syncing the folder afterwards is only attempted.
error::Status link(const std::filesystem::path& existing, const std::filesystem::path& target);

// The create-once writer every state file that is never replaced goes through: `bytes` go
// to a hidden temporary file beside `target` (temporary_beside), synced, then linked into
// place, and the temporary is removed on every path. Fails with kind already_exists when
// `target` exists (its bytes untouched); a failed write leaves nothing under `target`.
// Temporaries that crashed writes left in the folder for longer than `stale_temporary_age`
// are removed first. The folder must exist.
error::Status publish_once(const std::filesystem::path& target, std::string_view bytes);
inline constexpr std::chrono::hours stale_temporary_age{1};

// Replaces `target` with `source` in one step, then syncs the folder so the move is on disk.
error::Status replace(const std::filesystem::path& source, const std::filesystem::path& target);

// Removes a file, ignoring every outcome.
void remove_quietly(const std::filesystem::path& path);

// Reads a whole regular file. More than `cap` bytes fail with "FILE_TOO_LARGE"; a path
// that is not a regular file (a FIFO would block) fails with "NOT_A_REGULAR_FILE".
error::Result<std::string> read(const std::filesystem::path& path, std::size_t cap = unlimited);

// Reads a regular file of fewer than `limit` bytes without following a final symbolic
// link: a link or any other kind of file gives not_a_regular_file, a size of `limit` or
// more (before or while reading) too_large.
error::Result<std::string> read_below(const std::filesystem::path& path, std::size_t limit);

// True for a name of ASCII letters, digits, "-" and "_" only, not empty: safe as a file name.
bool safe_name(std::string_view name);

// True when something exists at `path` (any metadata failure counts as absent).
bool exists(const std::filesystem::path& path);

// The temporary name beside a target: "." + its file name + "." + uuid + ".tmp". The leading
// dot hides it from the folder listings that read state files (they skip such names).
std::filesystem::path temporary_beside(const std::filesystem::path& target, std::string_view uuid);

// True for a file name that temporary_beside makes (or any hidden name ending in ".tmp").
bool is_temporary_name(std::string_view file_name);

// Removes the temporaries in `folder` last modified more than `age` ago; every failure is
// ignored (a crashed writer's leftovers are only clutter).
void remove_stale_temporaries(const std::filesystem::path& folder, std::chrono::seconds age);

}  // namespace files
