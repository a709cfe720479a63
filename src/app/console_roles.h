// The console roles: invitation and introduction tasks run once from the command line,
// reporting KEY=VALUE lines on standard output.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>

#include "platform/error.h"

namespace console_roles {

// Each role writes its result lines to `out`.
error::Status create_invitation_file(const std::filesystem::path& path, std::ostream& out);
error::Status review_invitation_file(const std::filesystem::path& path, std::ostream& out);
error::Status copy_invitation(std::ostream& out);
error::Status paste_invitation(std::ostream& out);
error::Status add_ferrolin(std::ostream& out);
error::Status scan_ferrolin(std::ostream& out);
error::Status introduction(std::ostream& out);
error::Status present(const std::filesystem::path& path, std::ostream& out);
error::Status accept(const std::filesystem::path& path, std::ostream& out);
error::Status decline(const std::filesystem::path& path, std::ostream& out);

// The exit code (20 to 32) of a failed invitation-file role.
int invitation_exit_code(const error::Error& failure);

}  // namespace console_roles
