/*
 * Runs the window for creating, copying, accepting and deleting contact invitations, with its
 * requests made in the background. run() opens a Session and drives State::tick() from a timer. A
 * click reaches State::command(), which checks the input and calls start(); that packs a Job for a
 * worker thread, where perform() makes the request and updates the stored contacts. The worker
 * sends a Reply through the channel, and tick() passes it to handle(), so the widgets stay on the
 * UI thread. The busy flag marks a user's action and checking a status poll; together they decide
 * what may start.
 */
#include "desktop/pairing_desktop.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPalette>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QTimer>
#include <cstdlib>
#include <utility>

#include "contacts/invitation_clipboard.h"
#include "contacts/pairing.h"
#include "entry/local_settings.h"
#include "entry/voice_identity.h"
#include "platform/display/display.h"
#include "platform/display/message_box.h"
#include "platform/display/qt_application.h"
#include "platform/files.h"
#include "platform/local_app_data.h"
#include "platform/unicode_text.h"

namespace pairing_desktop {

using nlohmann::json;

namespace {

// Counted in UTF-16 units, as QString counts, not in bytes or characters.
constexpr std::size_t text_units_max = 255;
// A name from get() has at most 255 units of up to 3 UTF-8 bytes, so 765 bytes, well below this
// limit.
constexpr std::size_t name_file_bytes_max = 4096;

QString qt(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A non-object, a missing key and a value of another type all read as empty, so callers can
// compare the result without checking the shape first.
std::string text_of(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool is_true(const json& object, const char* key) {
    if (!object.is_object()) return false;
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Must hold before a const object is indexed with the key, because operator[] on const json
// requires the key to exist.
bool is_string(const json& object, const char* key) {
    return object.is_object() && object.contains(key) && object[key].is_string();
}

// ASCII letters only: the same rule the store uses for its labels.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Bytes outside A to Z stay as they are, so "Anna" equals "ANNA" while an accented letter
        // differs from its capital.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string entry_text(const json& row) {
    std::string label = is_string(row, "label") ? row["label"].get<std::string>() : "Contact";
    const std::string state = text_of(row, "state");
    // A missing or unknown state is shown as pending.
    const char* shown = state == "expired"    ? "Invitation expired"
                        : state == "accepted" ? "Paired"
                                              : "Invitation pending";
    return label + " \u2014 " + shown;
}

// The reply of the pairing route, then this seat's files brought up to date with it.
error::Result<json> follow_up(const Link& link, const Job& job, const json& reply) {
    const std::string& owner = link.owner;
    // Starts as success, so an action without a branch below, such as preview, returns its reply
    // unchanged and stores nothing.
    error::Status done;
    if (job.action == "create") {
        // A missing or non-integer expiry is stored as 0 rather than failing the create.
        const auto expires =
            reply.is_object() && reply.contains("expires") && reply["expires"].is_number_integer()
                ? reply["expires"].get<std::int64_t>()
                : 0;
        done = pending_contacts::add(job.label, text_of(reply, "code"), expires,
                                     text_of(reply, "invitation_id"));
    } else if (job.action == "accept") {
        done = pairing::sync(owner, reply);
    } else if (job.action == "status") {
        // The status reply says that the invitation was accepted but is not used as the contact
        // data; a second request fetches that. The contacts are synced before the pending entry is
        // updated, so a failed poll or sync leaves the entry as it was and a later check can try
        // again.
        if (is_true(reply, "accepted")) {
            auto polled = link.request("/v2/poll", json::object());
            if (!polled) return std::unexpected(polled.error());
            done = pairing::sync(owner, *polled);
        }
        if (done) done = pending_contacts::apply(job.code, reply);
    } else if (job.action == "revoke") {
        // Both fields are needed: inactive must be true, and accepted must be a boolean of either
        // value. An absent accepted field counts as unconfirmed, since it would leave open whether
        // a contact has to be synced.
        const bool confirmed =
            is_true(reply, "inactive") && reply.contains("accepted") && reply["accepted"].is_boolean();
        if (!confirmed) return error::fail(std::string(text::revoke_unconfirmed));
        // The invitation had already been used, so the contact list must come with the reply and
        // be synced before the entry is touched.
        if (is_true(reply, "accepted")) {
            if (!reply.contains("contacts") || !reply["contacts"].is_array())
                return error::fail(std::string(text::revoke_incomplete));
            done = pairing::sync(owner, reply);
            if (done) done = pending_contacts::apply(job.code, reply);
        }
        // Forgetting comes last and needs the earlier steps to succeed, so a failure keeps the
        // entry in the list and the user can delete again.
        if (done) done = pending_contacts::forget_after_revoke(job.code, reply);
    }
    if (!done) return std::unexpected(done.error());
    return reply;
}

error::Result<json> act(const Job& job, std::stop_token stop) {
    // The connection is made here, on the worker thread, so preparing the identity does not hold
    // up the window.
    auto link = job.connect(std::move(stop));
    if (!link) return std::unexpected(link.error());
    // All actions share one body, and fields an action has no use for go out as empty strings. The
    // action itself is the last part of the route: "create" gives "/v2/pair/create".
    const json body{{"code", job.code}, {"name", job.name}, {"peer", job.peer}, {"preserve_pending", true}};
    auto reply = link->request("/v2/pair/" + job.action, body);
    if (!reply) return std::unexpected(reply.error());
    return follow_up(*link, job, *reply);
}

bool valid_name(std::string_view name) {
    return !name.empty() && unicode_text::valid_name(name, name_characters_max);
}

// Drops a leading session prefix, so "Local\Example" becomes "Example"; a name without it passes
// unchanged.
std::string_view lock_name(std::string_view name) {
    constexpr std::string_view session_prefix = "Local\\";
    return name.starts_with(session_prefix) ? name.substr(session_prefix.size()) : name;
}

}  // namespace

// --- Owner-drawn buttons ----------------------------------------------------------------

namespace {

// Keeps a reference to State and reads the highlight and success fields at each paint, so a change
// there shows after a plain update() without telling the button.
class Button final : public QAbstractButton {
  public:
    Button(QWidget* parent, const State& state, int button_id, std::string_view label)
        : QAbstractButton(parent), state_(state), id_(button_id), label_(qt(label).trimmed()) {
        setFocusPolicy(Qt::StrongFocus);
        // The label is drawn exactly as it stands, its "&" included, and gives no shortcut.
        setAccessibleName(label_);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QColor background("#E8E8E8");
        QColor ink("#202020");
        // Disabled comes first, so a highlighted button still turns grey while an action runs.
        if (!isEnabled()) {
            background = QColor("#EEEEEE");
            ink = QColor("#777777");
        } else if (state_.highlighted == id_) {
            // Success outranks the pressed look: a highlighted green button stays green while held
            // down.
            background = state_.success ? QColor("#207535")
                         : isDown()     ? QColor("#004489")
                                        : QColor("#005AB6");
            ink = QColor("#FFFFFF");
        }
        painter.fillRect(rect(), background);
        const QRect inner = rect().adjusted(4, 2, -4, -2);
        painter.setPen(ink);
        painter.setFont(font());
        painter.drawText(inner, Qt::AlignCenter | Qt::TextSingleLine, label_);
        if (hasFocus()) {
            QStyleOptionFocusRect option;
            option.initFrom(this);
            // initFrom() fills in the whole widget rectangle, so the inset one has to be set after
            // it.
            option.rect = inner;
            option.backgroundColor = background;
            style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
        }
    }

  private:
    const State& state_;
    int id_;
    QString label_;
};

// The top-level window: closing it ends the message loop.
class Frame final : public QWidget {
  public:
    std::function<void()> closed;

  protected:
    void closeEvent(QCloseEvent* event) override {
        // Accepting hides the window but does not delete it; the Session still owns the frame, and
        // the callback just reports the closing.
        event->accept();
        if (closed) closed();
    }
};

}  // namespace

// --- Texts, files and the action thread -------------------------------------------------

std::string get(const QLineEdit* control) {
    // The edit boxes hold up to 32767 units, but what lies past the first 255 is ignored. The cut
    // comes before trimming, so leading spaces use up part of the 255, and it can split a
    // surrogate pair that sits on units 255 and 256.
    QString text = control->text();
    if (text.size() > static_cast<qsizetype>(text_units_max))
        text.truncate(static_cast<qsizetype>(text_units_max));
    // toUtf8 turns an unpaired surrogate into U+FFFD.
    const QByteArray bytes = text.toUtf8();
    return std::string(unicode_text::trim_white_space(std::string_view(bytes.constData(), bytes.size())));
}

void set(QLineEdit* control, std::string_view text) {
    control->setText(qt(text));
}

error::Result<std::filesystem::path> name_path() {
    auto data = local_app_data::data_directory();
    if (!data) return error::fail(std::string(local_settings::settings_directory_unavailable));
    return *data / "Voice" / name_file;
}

// A missing directory, an unreadable file and invalid UTF-8 all give an empty name, which leaves
// the field blank for the user to fill in.
std::string saved_name() {
    auto path = name_path();
    if (!path) return {};
    auto bytes = files::read(*path, name_file_bytes_max);
    if (!bytes || !unicode_text::valid_utf8(*bytes)) return {};
    return *bytes;
}

error::Status save_name(std::string_view name) {
    auto path = name_path();
    if (!path) return std::unexpected(path.error());
    return local_settings::write(*path, name);
}

error::Result<Link> connect_identity(std::stop_token stop) {
    auto prepared = voice_identity::Identity::prepare();
    if (!prepared) return std::unexpected(prepared.error());
    // Shared ownership lets the request closure below keep the identity alive after this function
    // has returned.
    auto identity = std::make_shared<voice_identity::Identity>(std::move(*prepared));
    Link link{identity->installation_id(), {}};
    // The stop token is captured as well, so one stop request reaches all requests made over this
    // link.
    link.request = [identity, stop](const std::string& route, const json& body) {
        return identity->request(route, body, stop);
    };
    return link;
}

// Runs on the worker thread. A JSON result means success and a string means failure, which is how
// handle() tells them apart. The reply carries the code, name and label it was started with,
// because the fields on screen may have changed by the time it arrives.
Reply perform(const Job& job, std::stop_token stop) {
    Reply reply{job.action, job.code, job.name, job.label, std::string()};
    auto result = act(job, std::move(stop));
    if (result)
        reply.result = std::move(*result);
    else
        reply.result = pairing::message(result.error());
    return reply;
}

// --- State --------------------------------------------------------------------------------

State::State() : State(channel::unbounded<Reply>()) {}

State::State(std::pair<channel::Sender<Reply>, channel::Receiver<Reply>> ends)
    : reply_sender(std::move(ends.first)), reply_receiver(std::move(ends.second)) {}

// The action threads are stopped and joined before the channel and the widgets go.
State::~State() {
    // Assigning an empty jthread asks the old thread to stop and then joins it, so this waits
    // until a running request has ended.
    check_thread_ = {};
    action_thread_ = {};
}

QAbstractButton* State::button(int button_id) const {
    // Must list the ids in the order in which create_controls() fills the buttons array, since the
    // position found here is the index there.
    constexpr std::array<int, 5> order{id::add, id::copy, id::review, id::back, id::remove};
    for (std::size_t i = 0; i < order.size(); ++i)
        if (order[i] == button_id) return buttons[i];
    return nullptr;
}

void State::set_status(std::string_view text) {
    status_line->setText(qt(text));
}

// The member and the box change together; the member is what copy() uses and what handle()
// compares replies with.
void State::show_code(const std::string& code) {
    current_code = code;
    set(code_box, code);
}

// Row i of the list widget stands for rows[i]. No selection is row -1 and gives nullopt, as does
// an entry without a string code.
std::optional<std::string> State::selected_code() const {
    const int row = list->currentRow();
    if (row < 0 || static_cast<std::size_t>(row) >= rows.size()) return std::nullopt;
    if (!is_string(rows[static_cast<std::size_t>(row)], "code")) return std::nullopt;
    return rows[static_cast<std::size_t>(row)]["code"].get<std::string>();
}

void State::refresh() {
    // Taken before rows is replaced, because it looks up the old selection in the old rows. The
    // code, not the row number, is remembered: if entry 0 disappears, a selection on row 2 moves
    // to row 1.
    const auto remembered = selected_code();
    auto loaded = pending_contacts::load();
    // On failure the old rows and list stay in place, so the two still match.
    if (!loaded) {
        set_status(std::string(text::history_unloadable) + loaded.error().text());
        return;
    }
    rows = std::move(*loaded);
    // Refilling the list is not the user's selection change.
    const QSignalBlocker block(list);
    list->clear();
    int reselect = -1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        list->addItem(qt(entry_text(rows[i])));
        if (remembered && is_string(rows[i], "code") && rows[i]["code"].get<std::string>() == *remembered)
            reselect = static_cast<int>(i);
    }
    // Stays -1 when the remembered entry is gone, which leaves nothing selected.
    list->setCurrentRow(reselect);
}

void State::enable() {
    const bool code = !current_code.empty();
    const bool selected = selected_code().has_value();
    auto turn = [this](int button_id, bool on) {
        QAbstractButton* b = button(button_id);
        b->setEnabled(on);
        // The highlight colour can change while the enabled state does not, and then setEnabled()
        // alone would not repaint.
        b->update();
    };
    turn(id::add, !busy);
    turn(id::copy, !busy && code);
    // Stays enabled with an empty code box, because review() answers that case with a message.
    turn(id::review, !busy);
    turn(id::back, !busy);
    // Deletion also waits for a running status check, since both may change the same stored entry.
    turn(id::remove, !busy && !checking && selected);
}

void State::progress(int button_id, bool succeeded, std::string_view text) {
    // The fields are set before enable(), whose repaint makes them visible.
    highlighted = button_id;
    success = succeeded;
    set_status(text);
    enable();
}

void State::start(const std::string& action, const std::string& code, const std::string& peer,
                  const std::string& name) {
    // A request made while busy is dropped, not queued, so callers that hold busy for a question
    // must clear it before they call.
    if (busy) return;
    // Status checks have their own flag and thread slot, so a background check does not block the
    // user's buttons other than Delete.
    const bool status = action == "status";
    if (status) {
        checking = true;
        enable();
    } else {
        busy = true;
        success = false;
        enable();
        set_status(action == "accept"   ? text::connecting
                   : action == "revoke" ? text::deleting
                                        : text::checking);
    }
    // Everything the worker needs is copied here on the UI thread, the contact name included,
    // because widgets may not be read from another thread.
    Job job{reply_sender, connect, action, name, code, peer, get(new_contact)};
    // The slot's previous thread has already sent its reply, so this join does not wait.
    (status ? check_thread_ : action_thread_) = std::jthread([job = std::move(job)](std::stop_token stop) {
        auto reply = perform(job, stop);
        // The lambda is not mutable, so its job is const; the send goes through a local copy of
        // the sender.
        auto sender = job.sender;
        (void)sender.try_send(std::move(reply));
    });
}

void State::close() {
    // The pointer is null once the window has closed, so a later call does nothing.
    if (window != nullptr) window->close();
}

void State::selection_changed() {
    const int row = list->currentRow();
    // Stays empty for an expired or accepted entry, which clears the code box. Such an entry can
    // still be deleted, because selected_code() ignores the state.
    std::string code;
    if (row >= 0 && static_cast<std::size_t>(row) < rows.size() &&
        text_of(rows[static_cast<std::size_t>(row)], "state") == "pending")
        code = text_of(rows[static_cast<std::size_t>(row)], "code");
    show_code(code);
    enable();
}

void State::received_changed() {
    if (busy) return;
    // Points to the likely next step: text in the received box highlights Review, otherwise a code
    // on show highlights Copy, and with neither it is Add.
    highlighted = !get(received_code).empty() ? id::review : !current_code.empty() ? id::copy : id::add;
    success = false;
    enable();
}

void State::command(int button_id) {
    // Handled ahead of the busy check, so leaving is never refused by a running action.
    if (button_id == id::back) {
        close();
        return;
    }
    if (busy) return;
    switch (button_id) {
        case id::remove:
            remove();
            break;
        case id::add:
            add_contact();
            break;
        case id::review:
            review(false);
            break;
        case id::copy:
            copy();
            break;
        default:
            break;
    }
}

void State::remove() {
    if (checking) return;
    // Fixed before the question is asked, so a selection that changes meanwhile does not change
    // what gets deleted.
    const auto code = selected_code();
    if (!code) {
        set_status(text::select_first);
        return;
    }
    std::string label(text::this_person);
    for (const auto& row : rows) {
        if (text_of(row, "code") != *code) continue;
        if (is_string(row, "label")) label = row["label"].get<std::string>();
        break;
    }
    // Held while the question is open, so that a command or timer tick arriving meanwhile starts
    // no other request.
    busy = true;
    enable();
    const message_box::Box box{
        std::string(text::delete_caption),
        std::string(text::delete_question_start) + label + "?\n\n" + std::string(text::delete_question_end),
        message_box::Icon::question, message_box::Buttons::yes_no, message_box::Answer::no};
    const auto answer = message_box::active().show(window, box);
    // Cleared before start(), which would otherwise return at once and delete nothing.
    busy = false;
    if (answer == message_box::Answer::yes) {
        start("revoke", *code, "", "");
    } else {
        enable();
        set_status(text::kept);
    }
}

void State::add_contact() {
    const std::string name = get(new_contact);
    if (!valid_name(name)) {
        set_status(text::new_name_invalid);
        return;
    }
    // Read afresh from the store rather than from rows, which may be older than the stored list.
    auto loaded = pending_contacts::load();
    if (!loaded) {
        set_status(std::string(text::pending_unreadable) + loaded.error().text());
        return;
    }
    for (const auto& row : *loaded) {
        // Just pending entries block a label: with "Anna" pending, "ANNA" is refused, but an
        // expired or accepted "Anna" does not stand in the way.
        if (text_of(row, "state") == "pending" && is_string(row, "label") &&
            same_ignoring_ascii_case(row["label"].get<std::string>(), name)) {
            set_status(text::duplicate);
            return;
        }
    }
    review(true);
}

void State::review(bool create) {
    // Both paths send the user's own name, so it is checked and saved first, and a failed save
    // stops the request.
    const std::string own = get(own_name);
    if (!valid_name(own)) {
        set_status(text::own_name_invalid);
        return;
    }
    if (auto saved = save_name(own); !saved) {
        set_status(std::string(text::name_not_saved) + saved.error().text());
        return;
    }
    const std::string code = get(received_code);
    if (create) {
        // A code in the received box was meant for accepting; a create request never carries it.
        start("create", "", "", own);
        return;
    }
    if (code.empty()) {
        set_status(text::paste_code);
        return;
    }
    // Fetches the details to ask about; the accept request is sent from handle_preview() once the
    // user agrees.
    start("preview", code, "", own);
}

void State::copy() {
    if (current_code.empty()) {
        set_status(text::no_code);
        return;
    }
    if (auto written = invitation_clipboard::write_text(current_code); !written) {
        set_status(std::string(text::copy_failed) + written.error().text());
        return;
    }
    progress(id::copy, false, text::copied);
}

void State::after_action() {
    busy = false;
    enable();
    // Gives a full interval of quiet after a user's action before the next status check.
    next_poll = now() + poll_interval;
}

void State::handle_preview(const Reply& reply, const json& result) {
    const std::string name =
        is_string(result, "name") ? result["name"].get<std::string>() : std::string(text::unnamed_person);
    const message_box::Box box{
        std::string(text::accept_caption),
        std::string("Connect with ") + name + "?\n\n" + std::string(text::accept_question_middle) + "\n\n" +
            std::string(text::accept_question_end),
        message_box::Icon::question, message_box::Buttons::yes_no, message_box::Answer::yes};
    // Busy is still set from the preview request, which keeps other actions out while the question
    // is open.
    const auto answer = message_box::active().show(window, box);
    busy = false;
    if (answer == message_box::Answer::yes) {
        // Uses the code and name of the previewed request and the peer from its result, not the
        // current fields, so later edits do not alter what was agreed to.
        start("accept", reply.code, text_of(result, "peer"), reply.name);
    } else {
        set_status(text::not_accepted);
        enable();
    }
}

void State::handle(Reply reply) {
    const std::string* failure = std::get_if<std::string>(&reply.result);
    // Handled apart from the rest because a status check runs under checking, and clearing busy
    // here could release a user's action that is still running.
    if (reply.action == "status") {
        checking = false;
        enable();
        next_poll = now() + poll_interval;
        if (failure != nullptr) {
            set_status(std::string(text::check_failed) + *failure);
            return;
        }
        const json& result = std::get<json>(reply.result);
        // The worker may have changed the stored entries, so the list is read again before the
        // buttons are set.
        refresh();
        enable();
        // A check may concern another pending invitation than the one on show; then the list is
        // updated and the code box and highlight stay.
        if (is_true(result, "accepted") && reply.code == current_code) {
            show_code("");
            progress(id::back, true, text::accepted);
        } else if (is_true(result, "expired") && reply.code == current_code) {
            show_code("");
            progress(id::add, false, text::expired);
        }
        return;
    }
    if (reply.action == "preview") {
        if (failure != nullptr) {
            busy = false;
            enable();
            set_status(*failure);
            return;
        }
        handle_preview(reply, std::get<json>(reply.result));
        return;
    }
    // Clears busy before the branches below, so the enable() inside progress() turns the buttons
    // back on.
    after_action();
    if (failure != nullptr) {
        set_status(*failure);
        return;
    }
    const json& result = std::get<json>(reply.result);
    if (reply.action == "create") {
        refresh();
        // refresh() blocks the list's signals, so the new code has to be put on show here. An
        // empty one means the reply held no code.
        show_code(text_of(result, "code"));
        if (!current_code.empty())
            progress(id::copy, false, reply.label + std::string(text::saved_pending));
        else
            progress(id::add, false, text::no_code_returned);
    } else if (reply.action == "accept") {
        show_code("");
        const std::string name =
            is_string(result, "name") ? result["name"].get<std::string>() : std::string(text::your_contact);
        progress(id::back, true,
                 std::string(text::connected_start) + name + std::string(text::connected_end));
    } else if (reply.action == "revoke") {
        refresh();
        // The deleted entry loses its selection without a signal, so its code would stay in the
        // box if it were not cleared here.
        if (reply.code == current_code) show_code("");
        progress(id::add, true, is_true(result, "accepted") ? text::deleted_accepted : text::deleted_unused);
    }
}

void State::tick() {
    // Takes at most one reply per tick, and does so even while busy, as this is where busy gets
    // cleared. Handling it may start a new action, so the flags are tested afterwards.
    if (auto reply = reply_receiver.try_recv()) handle(std::move(*reply));
    if (busy || checking) return;
    if (now() < next_poll) return;
    refresh();
    std::vector<std::string> codes;
    for (const auto& row : rows)
        if (text_of(row, "state") == "pending" && is_string(row, "code"))
            codes.push_back(row["code"].get<std::string>());
    // Set before the empty check, so that with no pending invitations the store is read once per
    // interval and not on each tick.
    next_poll = now() + poll_interval;
    if (codes.empty()) return;
    // Checks one code per interval in turn: with three codes, counters 0, 1, 2, 3 pick indexes 0,
    // 1, 2, 0. The remainder keeps the index in range when the list shrinks.
    const std::string code = codes[poll_counter % codes.size()];
    ++poll_counter;
    start("status", code, "", "");
}

// --- Start-up -----------------------------------------------------------------------------

Session::~Session() {
    // State goes first because it joins the threads and holds raw pointers to controls that the
    // frame owns.
    state.reset();
    frame.reset();
}

namespace {

struct Layout {
    int x, y, width, height;
};

QLabel* label(QWidget* parent, std::string_view text, Layout at) {
    auto* control = new QLabel(qt(text), parent);
    // Keeps Qt from reading markup in the status line, which shows contact names and error texts.
    control->setTextFormat(Qt::PlainText);
    control->setGeometry(at.x, at.y, at.width, at.height);
    return control;
}

QLineEdit* edit(QWidget* parent, Layout at, bool tab_stop = true) {
    auto* control = new QLineEdit(parent);
    control->setGeometry(at.x, at.y, at.width, at.height);
    control->setMaxLength(32767);
    // Tab skips such a field, but a click still focuses it, so its text can be selected.
    if (!tab_stop) control->setFocusPolicy(Qt::ClickFocus);
    return control;
}

Button* button(QWidget* parent, State& state, int button_id, std::string_view text, Layout at) {
    auto* control = new Button(parent, state, button_id, text);
    control->setGeometry(at.x, at.y, at.width, at.height);
    QObject::connect(control, &QAbstractButton::clicked, [&state, button_id] { state.command(button_id); });
    return control;
}

// Qt's default Tab order follows the order of creation, so moving a control in this function also
// moves it for keyboard users.
void create_controls(QWidget& frame, State& state) {
    label(&frame, "ADD A NEW CONTACT", {24, 16, 640, 26});
    label(&frame, "Your name \u2014 shown to the person you invite", {24, 50, 640, 22});
    state.own_name = edit(&frame, {24, 74, 640, 28});
    set(state.own_name, saved_name());
    label(&frame, "New contact's name \u2014 how YOU will see them", {24, 112, 640, 22});
    state.new_contact = edit(&frame, {24, 136, 640, 30});
    Button* add = button(&frame, state, id::add, "Add contact & create invitation", {24, 180, 300, 36});
    state.code_box = edit(&frame, {24, 228, 410, 32}, false);
    state.code_box->setReadOnly(true);
    Button* copy = button(&frame, state, id::copy, "Copy invitation code", {448, 228, 216, 32});
    label(&frame, "Saved invitations \u2014 select an entry", {24, 276, 420, 22});
    Button* remove = button(&frame, state, id::remove, "Delete invitation", {448, 270, 216, 28});
    state.list = new QListWidget(&frame);
    state.list->setGeometry(24, 302, 640, 112);
    QObject::connect(state.list, &QListWidget::currentRowChanged,
                     [&state](int) { state.selection_changed(); });
    label(&frame, "RECEIVED AN INVITATION? Paste their CODE below, not a name.", {24, 432, 640, 22});
    state.received_code = edit(&frame, {24, 460, 410, 32});
    QObject::connect(state.received_code, &QLineEdit::textChanged, [&state] { state.received_changed(); });
    Button* review = button(&frame, state, id::review, "Review invitation", {448, 460, 216, 32});
    state.status_line = label(&frame, text::start, {24, 510, 640, 90});
    state.status_line->setWordWrap(true);
    state.status_line->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Button* back = button(&frame, state, id::back, "Return to calling", {24, 618, 195, 36});
    label(&frame, version, {230, 616, 434, 40});
    state.buttons = {add, copy, review, back, remove};
}

}  // namespace

error::Result<std::optional<named_mutex::Guard>> claim() {
    // A wait of zero returns at once when another window holds the mutex, and the result is then
    // an empty optional, not an error. The user is told here, so callers need just return.
    auto mutex = named_mutex::acquire(lock_name(mutex_name), std::chrono::milliseconds(0));
    if (!mutex) return std::unexpected(mutex.error());
    if (!*mutex) {
        message_box::active().show(
            nullptr,
            message_box::Box{std::string(already_open_caption), std::string(already_open),
                             message_box::Icon::none, message_box::Buttons::ok, message_box::Answer::ok});
        return std::optional<named_mutex::Guard>();
    }
    return std::optional<named_mutex::Guard>(std::move(**mutex));
}

error::Result<std::optional<Session>> open(Clock clock) {
    Session session;
    auto mutex = claim();
    if (!mutex) return std::unexpected(mutex.error());
    if (!*mutex) return std::optional<Session>();
    // Kept in the Session, so the claim lasts as long as the window's state does.
    session.mutex.emplace(std::move(**mutex));

    auto frame = std::make_unique<Frame>();
    frame->setWindowTitle(qt(window_title));
    frame->setObjectName(qt(window_class));
    frame->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // Controls have fixed positions that reach 664 across (24 + 640) and 656 down (616 + 40), so
    // the size must stay above both.
    frame->setFixedSize(window_size, window_size);
    // The window colour behind the controls, as the system's plain windows have it.
    QPalette palette = frame->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Base));
    frame->setPalette(palette);
    frame->setAutoFillBackground(true);

    // Lives on the heap, so the references held by the buttons and callbacks stay valid when the
    // Session is moved into the result.
    session.state = std::make_unique<State>();
    State& state = *session.state;
    state.now = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
    state.window = frame.get();
    // Has to come before refresh() and enable(), which use the list, the status line and the
    // buttons without null checks.
    create_controls(*frame, state);
    // Makes a poll due at once, so the first tick checks a pending invitation without waiting an
    // interval.
    state.next_poll = state.now();
    frame->closed = [&state] { state.window = nullptr; };
    state.refresh();
    state.enable();
    session.frame = std::move(frame);
    session.frame->show();
    return std::optional<Session>(std::move(session));
}

error::Status run() {
    // An explicit Qt platform, "offscreen" for example, may need no display, so the setting
    // overrides the check.
    if (!display::available() && std::getenv("QT_QPA_PLATFORM") == nullptr)
        return error::fail(std::string(no_display));
    qt_application::ensure();
    // The window runs in the local loop below, so closing it should end that loop and not the
    // whole application.
    QApplication::setQuitOnLastWindowClosed(false);
    auto opened = open();
    if (!opened) return std::unexpected(opened.error());
    // Another window is already open and the user has been told, so this counts as success.
    if (!*opened) return {};
    Session& session = **opened;
    State& state = *session.state;

    QEventLoop loop;
    QTimer timer;
    timer.setInterval(static_cast<int>(tick_interval.count()));
    QObject::connect(&timer, &QTimer::timeout, [&state] {
        // Guards against a tick that arrives after the window has closed.
        if (state.window != nullptr) state.tick();
    });
    // Replaces the callback set in open(), so it must clear the window pointer itself as well as
    // end the loop. The cast holds because open() always creates a Frame.
    static_cast<Frame*>(session.frame.get())->closed = [&state, &timer, &loop] {
        state.window = nullptr;
        timer.stop();
        loop.exit(0);
    };
    timer.start();
    // Returns once the window closes. Locals are destroyed in reverse order, so the timer is gone
    // before the Session joins its threads and deletes the controls.
    loop.exec();
    return {};
}

}  // namespace pairing_desktop
