/*
 * Runs each console role as a short chain of calls into the contact modules, printing results as
 * it goes. The first failure ends a role and is returned unchanged, so lines already printed stay
 * and the later success lines are missing. The file and clipboard roles that create an invitation
 * share new_invitation_text. The steps that touch the operator or the hardware are small local
 * functions in two sets, chosen by FERROLIN_TEST_SEAMS, so the roles themselves are the same code
 * in both builds.
 */
#include "app/console_roles.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>

#include "contacts/inbound_introduction.h"
#include "contacts/introduction_client.h"
#include "contacts/invitation_clipboard.h"
#include "contacts/invitation_text.h"
#include "contacts/operator_introduction.h"
#include "platform/camera.h"
#include "platform/display/console_box.h"
#include "platform/display/qr_window.h"
#include "platform/files.h"

namespace console_roles {

namespace {

#ifdef FERROLIN_TEST_SEAMS
// The test build answers the accept question from its environment: "yes", "no" or a number.
int ask(std::string_view, std::string_view) {
    // An unset variable counts as no answer. Text other than "yes" or "no" goes through atoi, so
    // "7" returns 7 and text that does not start with a number returns 0.
    const char* answer = std::getenv("FERROLIN_TEST_ACCEPT_ANSWER");
    if (answer == nullptr) return console_box::unanswered;
    std::string_view text = answer;
    if (text == "yes") return operator_introduction::answer_yes;
    if (text == "no") return operator_introduction::answer_no;
    return std::atoi(answer);
}
// Its camera is the source pipeline the test names, and its scan deadline the test's.
error::Result<std::unique_ptr<camera::Camera>> open_camera() {
    // Without the variable the test build opens the first camera, as the regular build does.
    if (const char* pipeline = std::getenv("FERROLIN_TEST_CAMERA_PIPELINE"))
        return camera::Camera::open_pipeline(pipeline);
    return camera::Camera::open_first();
}
std::chrono::steady_clock::duration scan_limit() {
    // Whole seconds: "2" gives a two-second limit, and text that is not a number gives zero.
    if (const char* seconds = std::getenv("FERROLIN_TEST_SCAN_SECONDS"))
        return std::chrono::seconds(std::atoi(seconds));
    return operator_introduction::scan_limit;
}
// Its QR window closes itself once shown.
error::Status show_qr(const std::filesystem::path& bitmap, int side, const std::function<void()>& shown) {
    // The caller's callback runs before the windows close, so what it does on display still
    // happens while the window is up.
    return qr_window::show(bitmap, side, [&] {
        shown();
        qr_window::close_all();
    });
}
// Its error boxes go to standard error, where the test reads them.
void show_error(bool copy) {
    std::cerr << invitation_clipboard::error_caption << ": "
              << (copy ? invitation_clipboard::copy_error_text : invitation_clipboard::use_error_text) << '\n'
              << std::flush;
}
#else
// This set must keep the same names and signatures as the test set above, because the roles call
// them without knowing which one was built.
int ask(std::string_view caption, std::string_view text) {
    return console_box::ask_yes_no(caption, text);
}
void show_error(bool copy) {
    invitation_clipboard::show_error(copy);
}
error::Result<std::unique_ptr<camera::Camera>> open_camera() {
    return camera::Camera::open_first();
}
std::chrono::steady_clock::duration scan_limit() {
    return operator_introduction::scan_limit;
}
error::Status show_qr(const std::filesystem::path& bitmap, int side, const std::function<void()>& shown) {
    return qr_window::show(bitmap, side, shown);
}
#endif

// The question function travels with the stream, so the contact modules can ask the operator
// without depending on which build this is.
operator_introduction::Console console(std::ostream& out) {
    return {out, ask};
}

// A fresh introduction of this seat, verified as a receiver would, as invitation text.
error::Result<std::string> new_invitation_text() {
    auto persisted = introduction_client::request_secure_introduction();
    if (!persisted) return std::unexpected(persisted.error());
    // The result is used just for its failure: an introduction that does not pass this check never
    // becomes invitation text.
    auto presented = inbound_introduction::present_introduction(persisted->json_path);
    if (!presented) return std::unexpected(presented.error());
    // The text is encoded from the bytes of the stored file, the same file that was just checked,
    // and not from the record in memory.
    auto bytes = files::read(persisted->json_path);
    if (!bytes) return std::unexpected(bytes.error());
    return invitation_text::encode(*bytes);
}

}  // namespace

// Prints nothing, so its stream has no name. The text is complete before the path is touched; a
// failed introduction therefore writes no file.
error::Status create_invitation_file(const std::filesystem::path& path, std::ostream&) {
    auto text = new_invitation_text();
    if (!text) return std::unexpected(text.error());
    return files::write_new_whole(path, *text);
}

error::Status review_invitation_file(const std::filesystem::path& path, std::ostream& out) {
    return invitation_clipboard::review_file(path, console(out));
}

error::Status copy_invitation(std::ostream&) {
    auto text = new_invitation_text();
    // Folds both failures, making the text and writing it to the clipboard, into one status, so a
    // single error box covers either. The explicit error::Status gives both arms of the
    // conditional the same type.
    error::Status copied =
        text ? invitation_clipboard::write_text(*text) : error::Status(std::unexpected(text.error()));
    if (!copied) show_error(true);
    return copied;
}

// The false picks the error text for using an invitation instead of copying one. The box comes in
// addition to the returned status, which the caller still needs for the exit code.
error::Status paste_invitation(std::ostream& out) {
    auto pasted = invitation_clipboard::paste_invitation(console(out));
    if (!pasted) show_error(false);
    return pasted;
}

error::Status add_ferrolin(std::ostream& out) {
    // Flushed before the request, so a program reading the output sees that the role has started
    // even while the request is under way.
    out << "ROLE=add-ferrolin\nADD_FERROLIN=START\n" << std::flush;
    auto persisted = introduction_client::request_secure_introduction();
    if (!persisted) return std::unexpected(persisted.error());
    // The outer introduction is the record that also carries entitlement and issuer ids; the inner
    // one holds the introduction's own id, seat and expiry.
    const auto& introduction = persisted->introduction.introduction;
    out << "INTRODUCTION_ID=" << introduction.introduction_id << '\n'
        << "FROM_SEAT_ID=" << introduction.from_seat_id << '\n'
        << "INTRODUCTION_EXPIRES_AT_UNIX=" << introduction.expires_at_unix << '\n'
        << std::flush;
    // The ids are already flushed at this point, so a reader has them before the QR code is
    // displayed. If displaying fails, neither PASS line below is printed.
    if (auto shown = operator_introduction::display_qr_native(persisted->json_path, console(out), show_qr);
        !shown)
        return shown;
    out << "FERROLIN_QR_DISPLAYED=PASS\nADD_FERROLIN=PASS\n" << std::flush;
    return {};
}

error::Status scan_ferrolin(std::ostream& out) {
    out << "ROLE=scan-ferrolin\n" << std::flush;
    // Passes open_camera as a function, leaving it to the scan when to open the camera, whereas
    // the time limit is worked out here, before the scan starts.
    return operator_introduction::scan_ferrolin(console(out), open_camera, scan_limit());
}

// Makes the same request as add_ferrolin but opens no window: it reports where the JSON and the QR
// image were stored. A failed request leaves just the ROLE line.
error::Status introduction(std::ostream& out) {
    out << "ROLE=introduction\n" << std::flush;
    auto persisted = introduction_client::request_secure_introduction();
    if (!persisted) return std::unexpected(persisted.error());
    const auto& record = persisted->introduction;
    out << "INTRODUCTION_ID=" << record.introduction.introduction_id << '\n'
        << "FROM_SEAT_ID=" << record.introduction.from_seat_id << '\n'
        << "SEAT_ENTITLEMENT_ID=" << record.seat_entitlement_id << '\n'
        << "INTRODUCTION_EXPIRES_AT_UNIX=" << record.introduction.expires_at_unix << '\n'
        << "OLVANE_ISSUER_ID=" << record.olvane_issuer_id << '\n'
        << "INTRODUCTION_JSON_PATH=" << persisted->json_path.string() << '\n'
        << "INTRODUCTION_QR_PATH=" << persisted->svg_path.string() << '\n'
        << "SIGNED_INTRODUCTION_PERSISTED=PASS\n"
        << "FERROLIN_QR_GENERATED=PASS\n"
        << "OLVANE_NETWORK_INTRODUCTION_CLIENT=PASS\n"
        << std::flush;
    return {};
}

// Unlike the other roles that print a ROLE line, this one prints it after the check, so a failure
// leaves the output empty. The TRUE and FALSE values are fixed text that is reached on success
// alone.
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
    // These names refer into accepted, so it must stay alive until the lines are written.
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

// The verified and declined lines are fixed text too: they rest on decline_introduction having
// succeeded, and a failure leaves just the ROLE line.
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

// Keeps the mapping from failures to codes in one place, beside the error texts in
// invitation_clipboard.
int invitation_exit_code(const error::Error& failure) {
    return invitation_clipboard::error_code(failure);
}

}  // namespace console_roles
