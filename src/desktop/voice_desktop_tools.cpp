// The calling window's other actions: the contacts window, renaming a contact, the
// diagnostics box, the release check with Download update and Later, and companion video.
#include <filesystem>
#include <string>
#include <system_error>

#include "audio/video_companion.h"
#include "contacts/contact_names.h"
#include "desktop/voice_desktop.h"
#include "platform/child_process.h"
#include "platform/unicode_text.h"

namespace voice_desktop {

namespace {

constexpr std::string_view contacts_role = "contacts-ui";
constexpr std::string_view contacts_not_opened = "Could not open Contacts.";
constexpr std::string_view rename_question_start = "Rename ";
constexpr std::string_view rename_question_middle = " to ";
constexpr std::string_view rename_question_end = "?";
constexpr std::string_view name_unchanged = "Name unchanged. Use Add contact / invite to add someone new.";
constexpr std::string_view name_saved = "Contact name saved";
constexpr std::string_view rename_again = "Contact or call state changed. Please try the rename again.";
constexpr std::string_view build_label = "Build: ";
constexpr std::string_view ring_error_label = "Ringing: ";
constexpr std::string_view checking_for_updates = "Checking for updates…";
constexpr std::string_view download_opened = "Download opened in your browser. Install when you are ready.";
constexpr std::string_view browser_not_opened = "Could not open the browser. Try Download update again.";

// The contacts window: `program`, or this executable when empty, with its one role word.
error::Result<child_process::Child> start_contacts_window(const std::filesystem::path& program) {
    // A given path is wrapped as a successful Result so that it passes through the same check as
    // own_program(), the one of the two that can fail.
    auto executable =
        program.empty() ? child_process::own_program() : error::Result<std::filesystem::path>(program);
    if (!executable) return std::unexpected(executable.error());
    return child_process::spawn({.program = *executable,
                                 .arguments = {std::string(contacts_role)},
                                 .environment = child_process::environment()});
}

// The diagnostics box: the status and the peer, the ring output's failure when there is one
// (the notice line sends the user here for it and nothing else shows it), then the build.
std::string diagnostics_text(const voice_call::View& view) {
    std::string text = view.status + "\n" + view.detail + "\n\n";
    if (!view.ring_error.empty()) text += std::string(ring_error_label) + view.ring_error + "\n\n";
    return text + std::string(build_label) + std::string(version);
}

}  // namespace

// Each press starts another process and adds its pid, whether or not an earlier contacts window is
// still open. A failed start shows the error's text and leaves the list as it was.
void State::open_contacts_window() {
    auto child = start_contacts_window(contacts_program);
    if (!child) {
        brand::alert(hwnd, std::string(contacts_not_opened) + "\n\n" + child.error().text());
        return;
    }
    // The window runs on its own; the tick reaps it once it has closed.
    contacts_windows.push_back(child->pid);
}

// Takes the pids that open_contacts_window() collected. An ended child stays a zombie until its
// parent waits for it, so this has to run repeatedly for as long as the list may hold pids.
void State::reap_contacts_windows() {
    child_process::reap_ended(contacts_windows);
}

// Works in two steps: the checks here run at once, while the contact file is written only in the
// answer to the question box. It returns After::refresh when no contact is selected or the name is
// the same, and After::stays once a box is up.
std::optional<After> State::rename() {
    const std::optional<std::string> seat = current();
    if (!seat) return After::refresh;
    const std::string typed = brand::value(h(id::name_field));
    // Trimming comes before the validity check and the comparison, so a name typed with spaces
    // around it is judged, compared and saved without them.
    const std::string name(unicode_text::trim_white_space(typed));
    if (!unicode_text::valid_name(name)) {
        brand::alert(hwnd, std::string(contact_names::name_invalid));
        return After::stays;
    }
    const std::string old_name = contact_names::display(names, *seat);
    if (name == old_name) {
        brand::text(h(id::rename), rename_caption);
        action_notice = std::string(name_unchanged);
        return After::refresh;
    }
    std::string question = std::string(rename_question_start) + old_name +
                           std::string(rename_question_middle) + name + std::string(rename_question_end);
    // The box opens after this handler; the tick goes on meanwhile, so Yes checks again.
    ask(hwnd, std::move(question), std::string(rename_caption), [this, seat = *seat, name](bool yes) {
        if (!yes) return;
        const voice_call::View copy = view->copy();
        // Comparing the optional with the seat is false when nothing is selected any more. If the
        // question was about one contact and another is selected when Yes arrives, nothing is
        // written and the notice asks for a new try.
        if (copy.calling_enabled && !copy.busy && !copy.incoming && current() == seat) {
            brand::text(h(id::rename), rename_caption);
            if (auto saved = contact_names::set(seat, name); !saved) {
                // After a failed save the names are not reloaded and the earlier notice stays, so
                // the window goes on showing the old name.
                brand::alert(hwnd, saved.error().text());
            } else {
                action_notice = std::string(name_saved);
                reload();
            }
        } else {
            action_notice = std::string(rename_again);
        }
        // rename() returned long before, so its result can't bring the new notice on screen; the
        // answer has to refresh the window itself. No has left above without a refresh because
        // nothing changed.
        update();
    });
    return After::stays;
}

// Lets one check run at a time: `checking` stays set until update() has taken the result, and a
// press in between does nothing. `manual` is kept in manual_check because after_release_check()
// needs it when the result arrives.
void State::check_updates(bool manual) {
    if (visual_review || checking) return;
    checking = true;
    manual_check = manual;
    // The earlier offer goes first, so Download update has nothing to open while the new check
    // runs.
    update_notice.release.reset();
    update_notice.text = manual ? std::string(checking_for_updates) : std::string();
    update_check.emplace(update_network::start());
}

// Returns nullopt for a control that is not handled here, so the caller can tell that from a
// handled press. Cases that break end in After::refresh; rename() picks its own answer because it
// may leave a box open.
std::optional<After> State::tool_button(int control) {
    switch (control) {
        case id::contacts_window:
            open_contacts_window();
            break;
        case id::rename:
            return rename();
        case id::diagnostics:
            brand::alert(hwnd, diagnostics_text(view->copy()));
            break;
        case id::check_updates:
            check_updates(true);
            break;
        case id::download_update: {
            const voice_call::View copy = view->copy();
            // The state is read again at the press, since a call may have begun after the button
            // was last drawn. During a call, or while one rings, the offer is kept and no browser
            // opens.
            if (copy.busy || copy.incoming || !update_notice.release) break;
            const update_release::Release release = *update_notice.release;
            if (update_network::open(release)) {
                update_notice.release.reset();
                update_notice.text = std::string(download_opened);
            } else {
                // The release is kept on this path, so the button can be pressed again; after a
                // success it is cleared and the offer ends.
                update_notice.text = std::string(browser_not_opened);
            }
            break;
        }
        case id::later:
            update_notice.release.reset();
            update_notice.text.clear();
            break;
        case id::video:
            // In visual review the press is accepted but no companion program starts.
            if (visual_review) break;
            if (auto launched = video_companion::launch(view, commands); !launched)
                brand::alert(hwnd, launched.error().text());
            break;
        default:
            return std::nullopt;
    }
    return After::refresh;
}

}  // namespace voice_desktop
