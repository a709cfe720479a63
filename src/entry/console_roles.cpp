/*
 * Refuses every console role with an error that names the role. The paths and output streams are
 * ignored: no file is opened and nothing is printed, so the returned error is the only sign of the
 * refusal. invitation_exit_code() then gives the same exit code for any error.
 */
#include "entry/console_roles.h"

#include <ostream>
#include <string>

namespace console_roles {

namespace {

// Builds the shared message: "present" becomes "present is not available in this build". The
// result converts to a failed error::Status in each caller.
std::unexpected<error::Error> not_built(const char* role) {
    return error::fail(std::string(role) + " is not available in this build");
}

}  // namespace

error::Status create_invitation_file(const std::filesystem::path&, std::ostream&) {
    return not_built("create-invitation-file");
}
error::Status review_invitation_file(const std::filesystem::path&, std::ostream&) {
    return not_built("review-invitation-file");
}
error::Status copy_invitation(std::ostream&) {
    return not_built("copy-invitation");
}
error::Status paste_invitation(std::ostream&) {
    return not_built("paste-invitation");
}
error::Status add_ferrolin(std::ostream&) {
    return not_built("add-ferrolin");
}
error::Status scan_ferrolin(std::ostream&) {
    return not_built("scan-ferrolin");
}
error::Status introduction(std::ostream&) {
    return not_built("introduction");
}
error::Status present(const std::filesystem::path&, std::ostream&) {
    return not_built("present");
}
error::Status accept(const std::filesystem::path&, std::ostream&) {
    return not_built("accept");
}
error::Status decline(const std::filesystem::path&, std::ostream&) {
    return not_built("decline");
}

// Until the invitation error table exists every failure maps to the generic code.
int invitation_exit_code(const error::Error&) {
    // The error is not looked at, so a caller can't tell failures apart by exit code.
    return 32;
}

}  // namespace console_roles
