#include "app/console_roles.h"

#include <ostream>
#include <string>

#include "contacts/inbound_introduction.h"

namespace console_roles {

namespace {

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
error::Status present(const std::filesystem::path& path, std::ostream& out) {
    auto presented = inbound_introduction::present_introduction(path);
    if (!presented) return std::unexpected(presented.error());
    const auto& record = presented->introduction;
    out << "ROLE=present\n"
        << "REMOTE_INTRODUCTION_VERIFIED=TRUE\n"
        << "INTRODUCTION_ID=" << record.introduction.introduction_id << '\n'
        << "INTRODUCING_SEAT_ID=" << record.introduction.from_seat_id << '\n'
        << "REMOTE_SEAT_ENTITLEMENT_ID=" << record.seat_entitlement_id << '\n'
        << "INTRODUCTION_EXPIRES_AT_UNIX=" << record.introduction.expires_at_unix << '\n'
        << "INTRODUCTION_SHA256=" << presented->sha256 << '\n'
        << "CONTACT_RELATIONSHIP_ESTABLISHED=FALSE\n"
        << std::flush;
    return {};
}

error::Status accept(const std::filesystem::path& path, std::ostream& out) {
    out << "ROLE=accept\n" << std::flush;
    auto accepted = inbound_introduction::accept_introduction(path);
    if (!accepted) return std::unexpected(accepted.error());
    const auto& [relationship, file] = *accepted;
    out << "CONTACT_ID=" << relationship.contact_id << '\n'
        << "ACCEPTED_BY_SEAT_ID=" << relationship.accepted_by_seat_id << '\n'
        << "INTRODUCING_SEAT_ID=" << relationship.introducing_seat_id << '\n'
        << "SOURCE_INTRODUCTION_ID=" << relationship.source_introduction_id << '\n'
        << "RELATIONSHIP_PATH=" << file.string() << '\n'
        << "CONTACT_RELATIONSHIP_ESTABLISHED=TRUE\n"
        << std::flush;
    return {};
}

error::Status decline(const std::filesystem::path& path, std::ostream& out) {
    out << "ROLE=decline\n" << std::flush;
    auto declined = inbound_introduction::decline_introduction(path);
    if (!declined) return std::unexpected(declined.error());
    const auto& introduction = declined->introduction.introduction;
    out << "INTRODUCTION_ID=" << introduction.introduction_id << '\n'
        << "INTRODUCING_SEAT_ID=" << introduction.from_seat_id << '\n'
        << "REMOTE_INTRODUCTION_VERIFIED=TRUE\n"
        << "CONTACT_RELATIONSHIP_ESTABLISHED=FALSE\n"
        << "INTRODUCTION_DECLINED=TRUE\n"
        << std::flush;
    return {};
}

// Until the invitation error table exists every failure maps to the generic code.
int invitation_exit_code(const error::Error&) {
    return 32;
}

}  // namespace console_roles
