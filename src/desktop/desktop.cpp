/*
 * Builds a fixed-size window from a table of controls and turns clicks, timer ticks, drops and
 * close requests into messages for one function, window_proc, which passes them on to the window's
 * State. State allows one action child at a time: start prepares a job file where the role needs
 * one and spawns the child, tick polls it, and finish or cancel clears child and job again. The
 * text box, hidden from the user, holds the current invitation, and update derives from it and
 * from child which buttons are enabled. The State can vanish while the window still exists, so
 * code that runs after a nested event loop or a close must check it for null.
 */
#include "desktop/desktop.h"

#include <signal.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include "contacts/contact_names.h"
#include "contacts/inbound_introduction.h"
#include "contacts/invitation_clipboard.h"
#include "contacts/invitation_files.h"
#include "contacts/invitation_text.h"
#include "desktop/brand.h"
#include "entry/beta_authority.h"
#include "platform/child_process.h"
#include "platform/display/display.h"
#include "platform/display/message_box.h"
#include "platform/files.h"
#include "platform/local_app_data.h"
#include "platform/random.h"

namespace desktop {

namespace {

namespace fs = std::filesystem;

// Longest accepted seat id in bytes, inclusive: 160 passes, 161 does not.
constexpr std::size_t seat_id_max = 160;
constexpr std::string_view relationship_extension = ".json";
// The stock GUI font of the plain controls: 8 points at 96 dpi, never scaled.
constexpr int gui_font_px = 11;

// The id decides how a row is wired up: positive ids become object names and button keys, 0 is a
// label nobody looks up, and -1 marks the one label that becomes the status line. The edit row is
// a 1 by 1 placeholder because the box is hidden after creation. The array size must follow the
// number of rows: a size left too large would add empty labels.
constexpr std::array<ControlRow, 18> control_rows{{
    {Kind::label, 0, "FERROLIN", 24, 14, 700, 22},
    {Kind::label, 0, "Saved contacts", 24, 80, 700, 20},
    {Kind::list, id::contacts_list, "", 24, 104, 700, 102},
    {Kind::label, 0, "Contact invitations add people you can call.", 24, 214, 700, 24},
    {Kind::label, 0, "Invite someone: create an invitation, save it, and send the file in your message.", 24,
     248, 700, 24},
    {Kind::button, id::create, "Create &invitation", 24, 280, 210, 34},
    {Kind::button, id::save, "Save invitation...", 246, 280, 210, 34},
    {Kind::label, 0, "Received an invitation? Save the attachment, open it here, then review it.", 24, 326,
     700, 24},
    {Kind::button, id::open, "&Open invitation...", 24, 358, 210, 34},
    {Kind::button, id::review, "Review and accept", 246, 358, 210, 34},
    {Kind::edit, id::invitation_box, "", 0, 0, 1, 1},
    {Kind::button, id::show_qr, "Show &QR", 24, 410, 150, 32},
    {Kind::button, id::scan_qr, "&Scan QR", 184, 410, 130, 32},
    {Kind::button, id::cancel, "&Cancel action", 324, 410, 150, 32},
    {Kind::label, -1, status::initial, 24, 454, 700, 64},
    {Kind::button, id::refresh, "&Refresh contacts", 24, 546, 180, 34},
    {Kind::button, id::voice, "Voice calling", 220, 546, 220, 34},
    {Kind::button, id::help, "&Help", 594, 546, 130, 34},
}};

// Codes reach this table by two routes: errors raised in this process, through
// invitation_clipboard::error_code, and the exit codes of action children. Both must therefore use
// the same numbering.
constexpr std::array<std::pair<int, std::string_view>, 12> problem_texts{{
    {20, "The invitation box is empty. Paste invitation text or open an invitation file."},
    {21,
     "This is not invitation text. It must begin FERROLIN-INVITATION-V1:. QR images cannot be imported "
     "here."},
    {22,
     "The invitation text is damaged or the file is not text. Ask the sender to save and send an .ferrolin "
     "file."},
    {23, "The invitation is empty or too large. Open a single invitation file from the sender."},
    {24, "This invitation has expired. Ask the sender to create a new invitation."},
    {25, "This invitation belongs to this PC. Use an invitation created on the other PC."},
    {26,
     "The invitation failed signature or validity checks. Ask the sender for a fresh invitation; check this "
     "PC's date and time."},
    {27, "The clipboard contains no text. Copy invitation text, or open the saved invitation file."},
    {28, "Another app is using the clipboard. Try again, or use Open invitation."},
    {29, "Drop one invitation file at a time."},
    {30, "A record already exists. Refresh saved contacts before retrying."},
    {31, "Windows denied file access. Choose a folder you can read or write."},
}};

// The length is passed along because a string_view need not end in a null byte.
QString qt_text(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

bool valid_seat_id(std::string_view id) {
    return id.size() <= seat_id_max && files::safe_name(id);
}

// The other seat of a relationship file, or nothing when the entry may not be used.
std::optional<std::string> other_seat(const fs::path& path, std::string_view own_id) {
    struct stat info {};
    // lstat describes the entry itself, so a symbolic link shows up as a link here and fails the
    // regular file test below.
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    // A link is never followed: it could point anywhere, also at a record of another profile.
    if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > relationship_file_limit_bytes)
        return std::nullopt;
    // The read has its own bound of 65537 bytes, since the file may change after lstat reported
    // its size.
    auto text = files::read_below(path, relationship_file_limit_bytes + 1);
    if (!text) return std::nullopt;
    auto record = inbound_introduction::parse_relationship(*text);
    if (!record || record->schema != inbound_introduction::relationship_schema_v2) return std::nullopt;
    // With equal ids the comparison below would report the profile's own seat as its contact.
    if (record->seat_a_id == record->seat_b_id) return std::nullopt;
    std::string other;
    // The record does not say which side is local, so both are compared. For own id "A", a record
    // A/B yields B, a record B/A yields B too, and a record B/C is refused.
    if (record->seat_a_id == own_id)
        other = record->seat_b_id;
    else if (record->seat_b_id == own_id)
        other = record->seat_a_id;
    else
        return std::nullopt;
    // The id comes from file content, so it must pass the length and name check before a caller
    // gets it.
    if (!valid_seat_id(other)) return std::nullopt;
    return other;
}

// The folder's entries in byte order of their names: a directory listing has no order of
// its own, and the entry limit must always cut the same list.
error::Result<std::vector<fs::path>> sorted_entries(const fs::path& folder, bool& entry_failed) {
    std::error_code failure;
    fs::directory_iterator it(folder, failure);
    if (failure) return error::fail(error::Error::os(failure.value(), folder.string()));
    std::vector<fs::path> entries;
    for (const fs::directory_iterator end; it != end; it.increment(failure)) {
        if (failure) {
            entry_failed = true;
            break;
        }
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    return entries;
}

}  // namespace

std::string_view problem_text(int code) {
    // A code outside the table, such as 1 or the -1 that tick passes for a child ended by a
    // signal, falls through to the generic sentence.
    for (const auto& [known, text] : problem_texts)
        if (known == code) return text;
    return generic_failure;
}

std::span<const ControlRow> control_table() {
    return control_rows;
}

// Creates the widget as a child of parent, which then owns it. The concrete class follows from
// row.kind alone, and the Window constructor relies on that when it downcasts the result.
QWidget* control(QWidget* parent, const ControlRow& row, const QFont& font) {
    QWidget* widget = nullptr;
    switch (row.kind) {
        case Kind::label: {
            auto* label = new QLabel(qt_text(row.text), parent);
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            // Only labels taller than 30 pixels wrap: the 64 pixel status line does, while the
            // headings and hints of 20 to 24 pixels stay on one line.
            label->setWordWrap(row.height > 30);
            widget = label;
            break;
        }
        case Kind::list:
            widget = new QListWidget(parent);
            break;
        case Kind::button:
            widget = new QPushButton(qt_text(row.text), parent);
            break;
        case Kind::edit: {
            auto* edit = new QPlainTextEdit(parent);
            edit->setLineWrapMode(QPlainTextEdit::NoWrap);
            widget = edit;
            break;
        }
    }
    // State::h finds controls by this name. Rows with id 0 or -1 get none, so they cannot be found
    // that way.
    if (row.id > 0) widget->setObjectName(QString::number(row.id));
    widget->setFont(font);
    widget->setGeometry(row.x, row.y, row.width, row.height);
    return widget;
}

// Widgets other than labels and buttons are left unchanged, and so is a null pointer, because
// qobject_cast returns null for it.
void text(QWidget* control, std::string_view text) {
    if (auto* label = qobject_cast<QLabel*>(control))
        label->setText(qt_text(text));
    else if (auto* button = qobject_cast<QPushButton*>(control))
        button->setText(qt_text(text));
}

void alert(QWidget* owner) {
    message_box::alert(owner, std::string(help_text));
}

// Turns the folder into a list of seat ids without failing as a whole: a bad .json record only
// sets incomplete, and the good ones are still returned. With a good a.json, a b.txt and a damaged
// c.json the result is one seat and incomplete set.
Contacts list_contacts(const fs::path& folder, std::string_view own_id) {
    Contacts contacts;
    std::error_code failure;
    if (!fs::exists(fs::symlink_status(folder, failure))) {
        // A folder that does not exist yet simply means no contacts. Any other failure to look at
        // it means contacts may exist unseen, so the list is marked incomplete.
        contacts.incomplete = failure && failure != std::errc::no_such_file_or_directory;
        return contacts;
    }
    auto entries = sorted_entries(folder, contacts.incomplete);
    if (!entries) {
        contacts.incomplete = true;
        return contacts;
    }
    // The limit counts entries of every name, before the extension filter, so files other than
    // records use it up too.
    if (entries->size() > contacts_entry_limit) entries->resize(contacts_entry_limit);
    for (const auto& entry : *entries) {
        if (entry.extension().native() != relationship_extension) continue;
        if (auto other = other_seat(entry, own_id))
            contacts.seat_ids.push_back(*other);
        else
            contacts.incomplete = true;
    }
    std::sort(contacts.seat_ids.begin(), contacts.seat_ids.end());
    // std::unique drops only neighbouring duplicates and so depends on the sort above. Two records
    // that name the same seat become one contact.
    contacts.seat_ids.erase(std::unique(contacts.seat_ids.begin(), contacts.seat_ids.end()),
                            contacts.seat_ids.end());
    return contacts;
}

// ---- State ----------------------------------------------------------------------------------

State::State(Window& window, Options options) : window_(window), options_(std::move(options)) {}

State::~State() {
    // A state that goes with its child still running (the process is ending) stops it first,
    // so no child and no job file outlive the window.
    if (child) cancel();
    // Voice windows may outlive this one. They are neither stopped nor waited for; those that have
    // already ended are collected here.
    for (pid_t pid : launched_) (void)child_process::try_wait(pid);
}

// Returns null when no direct child of the window carries this id as its object name.
QWidget* State::h(int control_id) const {
    return window_.findChild<QWidget*>(QString::number(control_id), Qt::FindDirectChildrenOnly);
}

void State::show(std::string_view line) {
    text(status_line, line);
}

error::Result<fs::path> State::program() const {
    if (!options_.program.empty()) return options_.program;
    return child_process::own_program();
}

// Turns an error into its numeric code and then into a sentence, so the user sees the same wording
// whether this process or a child met the problem.
void State::problem(const error::Error& error) {
    show(problem_text(invitation_clipboard::error_code(error)));
}

// Reserves a path under a random name, so that jobs do not share a file. With content the file is
// written at once for the child to read; without it only the path is returned, and finish later
// looks there for the invitation of a create action.
error::Result<fs::path> State::prepare_job_file(std::optional<std::string_view> content) {
    auto base = local_app_data::folder();
    if (!base) return error::fail(std::string(local_app_data_unavailable));
    const fs::path folder = *base / "Ferrolin" / "Introductions" / "DesktopJobs";
    if (auto made = files::create_directories(folder); !made) return std::unexpected(made.error());
    fs::path path = folder / (random_source::uuid_v4() + std::string(job_extension));
    if (!content) return path;
    // Created new with mode 0600; a failed write removes the file again.
    if (auto written = files::write_new_whole(path, *content); !written)
        return std::unexpected(written.error());
    return path;
}

// Does nothing when no job is set, so finish and cancel call it for actions without a job file as
// well.
void State::forget_job() {
    if (job) files::remove_quietly(*job);
    job.reset();
}

// Takes an action from idle to running. Until the spawn succeeds no member records the action, so
// an early return leaves the state idle; problems found on the way go to the status line.
void State::start(std::string_view action_role) {
    if (child) {
        update();
        return;
    }
    // Holds one of three results: an error, no path for the QR roles that need no job file, or the
    // path to hand to the child.
    error::Result<std::optional<fs::path>> prepared = std::optional<fs::path>();
    if (action_role == role_review) {
        // The text is decoded here before a file is written or a child started, so damaged text is
        // reported at once. The decoded value is dropped: the job file receives the original text.
        auto text = editor_text();
        if (text) {
            if (auto decoded = invitation_text::decode(*text); !decoded)
                text = std::unexpected(decoded.error());
        }
        if (!text) {
            problem(text.error());
            return;
        }
        auto path = prepare_job_file(*text);
        prepared = path ? error::Result<std::optional<fs::path>>(*path) : std::unexpected(path.error());
    } else if (action_role == role_create) {
        auto path = prepare_job_file(std::nullopt);
        prepared = path ? error::Result<std::optional<fs::path>>(*path) : std::unexpected(path.error());
    }
    if (!prepared) {
        problem(prepared.error());
        return;
    }
    const std::optional<fs::path> job_path = *prepared;

    child_process::Options spawn{.environment = child_process::environment()};
    // The role comes first and the job path, if there is one, second; for a review that is
    // "review-invitation-file" followed by the path of the .ferrolin file.
    spawn.arguments.emplace_back(action_role);
    if (job_path) spawn.arguments.push_back(job_path->string());
    auto executable = program();
    // The comma expression sets spawn.program before spawn reads it. If the executable is unknown,
    // nothing is spawned and that error takes the place of the spawn error.
    auto started = executable ? (spawn.program = *executable, child_process::spawn(spawn))
                              : error::Result<child_process::Child>(std::unexpected(executable.error()));
    if (!started) {
        // The job member is not set yet, so forget_job would not find this file; it has to be
        // removed through the local path.
        if (job_path) files::remove_quietly(*job_path);
        problem(started.error());
        update();
        return;
    }
    // From here on running() is true, and tick or cancel is responsible for the child and its job
    // file.
    child = started->pid;
    job = job_path;
    role = std::string(action_role);
    if (action_role == role_scan_qr)
        show(status::scanning);
    else if (action_role == role_create)
        show(status::creating);
    else if (action_role == role_review)
        show(status::verifying);
    else
        show(status::showing_qr);
    update();
}

// Also succeeds when nothing is running. On failure child and job stay set, so the user can try
// again and a close request is refused.
bool State::cancel() {
    if (child) {
        // Polls before signalling: a child that has already ended is collected here, and its
        // process id, which the system may reuse afterwards, is not signalled.
        auto polled = child_process::try_wait(*child);
        if (!polled || !*polled) {
            // ESRCH means the process no longer exists, which is what cancel wants, so it does not
            // count as a failure.
            if (::kill(*child, SIGTERM) != 0 && errno != ESRCH) {
                show(status::not_stopped);
                return false;
            }
            child_process::stop(*child, 0,
                                child_process::Clock::now() + std::chrono::milliseconds(cancel_grace_ms));
        }
        child.reset();
    }
    // The job file goes only after the child has been dealt with, as the child may use it while it
    // runs.
    forget_job();
    update();
    return true;
}

// Handles the end of an action that tick has noticed. For a successful create the child's output
// is moved into the text box; for other roles only the status line tells the result.
void State::finish(int exit_code) {
    // Cleared first because load_text and refresh call update, which would otherwise still treat
    // the action as running and keep the buttons disabled.
    child.reset();
    if (exit_code == 0 && role == role_create) {
        // Must be read before forget_job below deletes the file.
        auto text = job ? invitation_text::read_file(*job)
                        : error::Result<std::string>(error::fail(std::string(output_missing)));
        if (text) {
            load_text(*text);
            // load_text has just shown its own sentence for a loaded invitation, so this one has
            // to come after it.
            show(status::created);
        } else {
            problem(text.error());
        }
    } else if (exit_code == 0) {
        show(status::finished);
    } else {
        // Exit codes 20 to 31 select their own sentence; an exit code of 1, for example, gives the
        // generic one.
        show(problem_text(exit_code));
    }
    forget_job();
    // The child may have saved a contact, so the list is read again whatever the exit code was.
    refresh();
    update();
}

void State::tick() {
    // Runs before the check for an action, so that ended voice windows are collected while the
    // window is idle as well.
    child_process::reap_ended(launched_);
    if (!child) {
        update();
        return;
    }
    auto polled = child_process::try_wait(*child);
    // The child is kept when polling fails: its fate is unknown, and Cancel stays enabled so the
    // user can end it.
    if (!polled) {
        show(status::poll_failed);
        update();
        return;
    }
    if (!*polled) {
        update();
        return;
    }
    // A child ended by a signal has no exit code: its status is no invitation code.
    const auto& outcome = **polled;
    finish(outcome.kind == child_process::Outcome::Kind::exited ? outcome.code : -1);
}

// Starts the voice window beside the action mechanism: child stays empty, so other actions remain
// available and tick reports no result. Only the process id is kept, for reaping.
void State::voice_calling() {
    auto executable = program();
    if (!executable) {
        show(status::voice_failed);
        return;
    }
    child_process::Options spawn{.program = *executable,
                                 .arguments = {std::string(role_voice)},
                                 .environment = child_process::environment()};
    auto started = child_process::spawn(spawn);
    if (!started) {
        show(status::voice_failed);
        return;
    }
    launched_.push_back(started->pid);
}

// Recomputes the buttons from scratch, so it may be called at any time and any number of times. It
// needs the button map and the text box that the Window constructor fills in.
void State::update() {
    const bool idle = !child;
    bool decodes = false;
    if (idle) {
        // The box is read only when idle. During an action decodes stays false, which disables
        // Save and Review.
        auto text = editor_text();
        decodes = text && invitation_text::decode(*text).has_value();
    }
    // Refresh, Help and Voice calling are not switched here. They stay clickable during an action,
    // and command decides what such a click does.
    for (int control_id : {id::show_qr, id::scan_qr, id::create, id::open})
        buttons.at(control_id)->setEnabled(idle);
    buttons.at(id::cancel)->setEnabled(!idle);
    buttons.at(id::save)->setEnabled(decodes);
    buttons.at(id::review)->setEnabled(decodes);
}

// Rebuilds the list from disk. Both the contacts folder and this installation's own id are needed,
// as the id tells which side of a record is the other person; without either the list stays empty.
void State::refresh() {
    contacts_list->clear();
    auto folder = inbound_introduction::contacts_directory();
    auto own = beta_authority::load_installation_id();
    if (folder && own) {
        const Contacts contacts = list_contacts(*folder, *own);
        const auto names = contact_names::load();
        for (const auto& seat : contacts.seat_ids) {
            // If the names cannot be loaded, each seat still gets a row, under the name for
            // unnamed contacts.
            const std::string name =
                names ? contact_names::display(*names, seat) : std::string(contact_names::unnamed_contact);
            contacts_list->addItem(qt_text(name));
        }
        if (contacts.seat_ids.empty()) contacts_list->addItem(qt_text(status::no_contacts));
        if (contacts.incomplete) contacts_list->addItem(qt_text(status::incomplete));
    }
    update();
}

void State::load_file(const fs::path& path) {
    // A dropped file arrives here without passing the running check in command, so the check is
    // needed here too. It keeps the box unchanged during an action.
    if (child) {
        show(status::busy);
        return;
    }
    auto text = invitation_text::read_file(path);
    if (!text) {
        problem(text.error());
        return;
    }
    load_text(*text);
}

void State::load_text(std::string_view text) {
    invitation_box->setPlainText(qt_text(text));
    show(status::loaded);
    // Must come before setFocus: Qt gives no focus to a disabled button, and Review is enabled
    // here only once the new text decodes.
    update();
    buttons.at(id::review)->setFocus(Qt::OtherFocusReason);
}

error::Result<std::string> State::editor_text() const {
    const QString text = invitation_box->toPlainText();
    // Counts UTF-16 units, not bytes or characters: 90000 units pass and 90001 fail. A character
    // outside the basic plane counts as two.
    if (text.size() > invitation_box_limit_units) return error::fail(std::string(invitation_text::too_large));
    auto utf8 = invitation_text::utf16_to_utf8(std::u16string_view(
        reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())));
    if (!utf8) return error::fail(std::string(invitation_text::file_encoding));
    return *utf8;
}

// ---- Window procedure -----------------------------------------------------------------------

namespace {

// The file dialogs run a nested event loop in which the window may close: the state is
// looked up again afterwards through a guarded pointer.
void file_command(Window& window, bool save) {
    QPointer<Window> guard(&window);
    auto chosen = invitation_files::choose(&window, save);
    // The guard is tested first, because window may refer to a destroyed object by now. A window
    // that still exists but has closed has no state left.
    if (guard.isNull() || window.state() == nullptr) return;
    State& state = *window.state();
    if (!chosen) {
        state.problem(chosen.error());
        return;
    }
    // An empty optional is no error: no file was chosen, and the status line stays as it was.
    if (!*chosen) return;
    if (!save) {
        state.load_file(**chosen);
        return;
    }
    // The text is read after the dialog, so what gets saved is the box's content at that moment.
    auto text = state.editor_text();
    error::Status saved =
        text ? invitation_files::save(**chosen, *text) : error::Status(std::unexpected(text.error()));
    if (saved)
        desktop::text(state.status_line, status::saved);
    else
        state.problem(saved.error());
}

// Splits the commands in two groups. Refresh, Cancel and Help work at any time; the others pass
// the running check in the middle and are dropped silently while an action runs.
void command(Window& window, State& state, int control_id) {
    switch (control_id) {
        case id::refresh:
            state.refresh();
            return;
        case id::cancel:
            if (state.cancel()) {
                text(state.status_line, status::stopped);
                // The stopped child may have saved a contact before it ended, so the list is read
                // again.
                state.refresh();
            }
            return;
        case id::help:
            alert(&window);
            return;
        default:
            break;
    }
    if (state.running()) return;
    switch (control_id) {
        case id::open:
            file_command(window, false);
            return;
        case id::save:
            file_command(window, true);
            return;
        case id::show_qr:
            state.start(role_show_qr);
            return;
        case id::scan_qr:
            state.start(role_scan_qr);
            return;
        case id::create:
            state.start(role_create);
            return;
        case id::review:
            state.start(role_review);
            return;
        case id::voice:
            state.voice_calling();
            return;
        default:
            return;
    }
}

}  // namespace

// The single entry point for button clicks, ticks, drops and closes. Once the state is gone,
// drops, commands and ticks are accepted and ignored, so a late timer event does no harm.
bool window_proc(Window& window, const Message& message) {
    State* state = window.state();
    if (const auto* dropped = std::get_if<Drop>(&message)) {
        if (state == nullptr) return true;
        auto file = invitation_files::dropped_file(dropped->files);
        if (file)
            state->load_file(*file);
        else
            state->problem(file.error());
        return true;
    }
    if (std::holds_alternative<Close>(message)) {
        // If the running child cannot be stopped, the close is refused and the state stays, so the
        // child is not left without an owner. After clear_state the local state pointer dangles
        // and must not be used.
        if (state != nullptr && !state->cancel()) return false;
        window.clear_state();
        return true;
    }
    if (state == nullptr) return true;
    if (std::holds_alternative<Tick>(message)) {
        state->tick();
        return true;
    }
    // Drop, Close and Tick have returned above, so Command is the only alternative left and
    // std::get cannot throw.
    const int control_id = std::get<Command>(message).id;
    if (control_id != id::invitation_box) command(window, *state, control_id);
    return true;
}

// ---- Window ---------------------------------------------------------------------------------

Window::Window(Options options)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
    setObjectName(qt_text(window_class));
    setWindowTitle(qt_text(window_title));
    setFixedSize(window_width, window_height);
    setAcceptDrops(true);
    setBackgroundRole(QPalette::Window);
    setAutoFillBackground(true);

    QFont font = QApplication::font();
    font.setPixelSize(gui_font_px);
    // The state must exist before the loop, which stores the control pointers in it. update and
    // refresh may run only after the loop has filled them all.
    state_ = std::make_unique<State>(*this, std::move(options));
    for (const auto& row : control_rows) {
        QWidget* widget = control(this, row, font);
        if (row.kind == Kind::button) {
            // The static_casts in this loop are valid because control picks the widget class from
            // the same row.kind.
            auto* button = static_cast<QPushButton*>(widget);
            state_->buttons[row.id] = button;
            const int control_id = row.id;
            connect(button, &QPushButton::clicked, this,
                    [this, control_id] { window_proc(*this, Command{control_id}); });
        } else if (row.kind == Kind::list) {
            state_->contacts_list = static_cast<QListWidget*>(widget);
        } else if (row.kind == Kind::edit) {
            state_->invitation_box = static_cast<QPlainTextEdit*>(widget);
        } else if (row.id < 0) {
            state_->status_line = static_cast<QLabel*>(widget);
        }
    }
    // Hidden at once: the box only carries the invitation text between actions.
    state_->invitation_box->hide();

    // Only configured here; open starts it once the list has been filled.
    timer_ = new QTimer(this);
    timer_->setInterval(tick_interval_ms);
    connect(timer_, &QTimer::timeout, this, [this] { window_proc(*this, Tick{}); });
}

Window::~Window() {
    // ~State may call cancel, whose update reads the text box and sets buttons. Those widgets
    // still exist here; QWidget's destructor deletes them afterwards.
    state_.reset();
}

// A refused close leaves the window open with its timer running, so polling goes on. An accepted
// one finds the state already cleared, stops the timer and emits window_closed, which ends the
// loop in run.
void Window::closeEvent(QCloseEvent* event) {
    if (!window_proc(*this, Close{})) {
        event->ignore();
        return;
    }
    timer_->stop();
    closed_ = true;
    event->accept();
    emit window_closed();
}

void Window::dragEnterEvent(QDragEnterEvent* event) {
    // Drags without URLs are not accepted, so plain text cannot be dropped onto the window.
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void Window::dropEvent(QDropEvent* event) {
    Drop drop;
    // toLocalFile gives an empty string for a URL that is not a local file. The entry is kept, so
    // dropped_file sees as many entries as were dropped.
    for (const QUrl& url : event->mimeData()->urls())
        drop.files.emplace_back(url.toLocalFile().toStdString());
    event->acceptProposedAction();
    window_proc(*this, drop);
}

error::Result<std::unique_ptr<Window>> open(Options options) {
    auto window = std::make_unique<Window>(std::move(options));
    // Filled before the window is shown; refresh ends in update, which also gives the buttons
    // their first enabled state.
    window->state()->refresh();
    window->timer()->start();
    // Without the timer no child would ever be polled and an action would seem to run forever, so
    // opening fails instead.
    if (!window->timer()->isActive()) {
        window->clear_state();
        return error::fail(std::string(timer_failed));
    }
    window->show();
    return window;
}

error::Status run() {
    // A set QT_QPA_PLATFORM overrides the check, since Qt platforms such as offscreen need no
    // display.
    if (!display::available() && std::getenv("QT_QPA_PLATFORM") == nullptr)
        return error::fail(std::string(no_display));
    // Qt keeps references to argc and argv for the life of the application object, so they are
    // static rather than temporaries.
    static int argc = 1;
    static char name[] = "ferrolin-quodell";
    static char* argv[] = {name, nullptr};
    brand::Application application(argc, argv);
    // The local loop below ends through window_closed, so Qt's own quit on the last closed window
    // is turned off.
    QApplication::setQuitOnLastWindowClosed(false);
    auto window = open();
    if (!window) return std::unexpected(window.error());
    // Declared after window and application, so destruction runs loop, window, application;
    // widgets must be gone before the application object is.
    QEventLoop loop;
    QObject::connect(window->get(), &Window::window_closed, &loop, [&loop] { loop.exit(0); });
    loop.exec();
    return {};
}

}  // namespace desktop
