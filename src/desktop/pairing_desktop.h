// The contacts and invitations window: the inviter names a new contact and gets a pairing
// code from the service, the invitee pastes it, reviews who made it and accepts. Service work
// runs on short-lived action threads that report only through a channel; the window thread
// reads their replies on a 500 ms timer and checks one pending code every 10 seconds.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "contacts/pending_contacts.h"
#include "platform/channel.h"
#include "platform/error.h"
#include "platform/named_mutex.h"

class QAbstractButton;
class QLabel;
class QLineEdit;
class QListWidget;
class QWidget;

namespace pairing_desktop {

inline constexpr std::string_view version = "0.6.11";
inline constexpr std::string_view window_title = "Ferrolin - Contacts & invitations - 0.6.11";
inline constexpr std::string_view window_class = "NordquillPairingCandidate6";
inline constexpr std::string_view mutex_name = "Local\\FerrolinPendingInvitations";
inline constexpr int window_size = 700;
inline constexpr std::chrono::milliseconds tick_interval{500};
inline constexpr std::chrono::seconds poll_interval{10};
inline constexpr std::size_t name_characters_max = 80;
inline constexpr std::string_view name_file = "pairing-name.txt";

inline constexpr std::string_view already_open_caption = "Contacts";
inline constexpr std::string_view already_open =
    "The Contacts window is already open. Switch to it to add a person.";
inline constexpr std::string_view no_display =
    "No display: the Contacts window needs an X11 or Wayland display";

// Control ids.
namespace id {
inline constexpr int own_name = 10;
inline constexpr int code_box = 11;
inline constexpr int received_code = 12;
inline constexpr int new_contact = 13;
inline constexpr int list = 14;
inline constexpr int add = 301;
inline constexpr int review = 302;
inline constexpr int copy = 303;
inline constexpr int back = 304;
inline constexpr int remove = 305;
}  // namespace id

// Status sentences.
namespace text {
inline constexpr std::string_view start =
    "Enter the new contact's name, then Add contact. Their pending entry is saved until acceptance or "
    "expiry. "
    "Existing contacts are preserved.";
inline constexpr std::string_view history_unloadable = "Could not load invitation history: ";
inline constexpr std::string_view select_first = "Select a saved invitation first.";
inline constexpr std::string_view this_person = "this person";
inline constexpr std::string_view delete_caption = "Delete invitation?";
inline constexpr std::string_view delete_question_start = "Delete the invitation for ";
inline constexpr std::string_view delete_question_end =
    "An unused code will stop working. This removes the saved invitation entry and keeps any existing "
    "contact.";
inline constexpr std::string_view kept = "Invitation kept.";
inline constexpr std::string_view new_name_invalid =
    "Enter the NEW CONTACT'S name above (1\u201380 characters).";
inline constexpr std::string_view pending_unreadable = "Could not read pending contacts: ";
inline constexpr std::string_view duplicate =
    "That name already has a pending invitation. Select it below to copy its code.";
inline constexpr std::string_view own_name_invalid = "Enter your name above first (1\u201380 characters).";
inline constexpr std::string_view name_not_saved = "Could not save your name: ";
inline constexpr std::string_view paste_code = "Paste the code you received, then choose Review and accept.";
inline constexpr std::string_view no_code = "Create a pairing code first.";
inline constexpr std::string_view copy_failed = "Could not copy code: ";
inline constexpr std::string_view copied =
    "Code copied. Paste it into your email and send it privately. The other person pastes it in their "
    "invitation "
    "window. Waiting for acceptance...";
inline constexpr std::string_view connecting = "Connecting both contacts...";
inline constexpr std::string_view deleting = "Deleting invitation securely...";
inline constexpr std::string_view checking = "Checking securely...";
inline constexpr std::string_view accepted =
    "Invitation accepted. Contact saved; existing contacts preserved.";
inline constexpr std::string_view expired = "Invitation expired. Its name remains in the list.";
inline constexpr std::string_view check_failed = "Invitation check failed; will retry. ";
inline constexpr std::string_view accept_caption = "Add this person?";
inline constexpr std::string_view unnamed_person = "Unnamed person";
inline constexpr std::string_view accept_question_middle =
    "Accept only if this code came from the person you intend to call. Names are supplied by users.";
inline constexpr std::string_view accept_question_end =
    "Accepting adds each of you to the other's contacts. It does not start a call.";
inline constexpr std::string_view not_accepted = "Not accepted. No contacts were added.";
inline constexpr std::string_view saved_pending =
    " saved as Invitation pending. Copy this code and send it privately. Valid for 24 hours.";
inline constexpr std::string_view no_code_returned = "No invitation code returned. Try again.";
inline constexpr std::string_view connected_start = "Connected with ";
inline constexpr std::string_view your_contact = "your contact";
inline constexpr std::string_view connected_end =
    ". Both contacts are saved. Next: Return to calling and choose your contact.";
inline constexpr std::string_view deleted_accepted =
    "Invitation entry deleted. It had already been accepted; the contact is preserved.";
inline constexpr std::string_view deleted_unused =
    "Invitation deleted. The unused code can no longer be accepted. Existing contacts are preserved.";
inline constexpr std::string_view revoke_unconfirmed = "Server update required: invitation was not deleted";
inline constexpr std::string_view revoke_incomplete = "Incomplete server response; invitation retained";
}  // namespace text

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The result of one action: the service's reply, or the sentence made of its failure.
struct Reply {
    std::string action;  // "create", "preview", "accept", "status" or "revoke"
    std::string code;
    std::string name;
    std::string label;
    std::variant<nlohmann::json, std::string> result;
};

// The seat's side of the service as an action thread sees it: its installation id and its
// signed requests. The real one prepares the seat identity; tests answer with their own.
struct Link {
    std::string owner;
    std::function<error::Result<nlohmann::json>(const std::string& route, const nlohmann::json& body)>
        request;
};
using Connect = std::function<error::Result<Link>(std::stop_token stop)>;
error::Result<Link> connect_identity(std::stop_token stop);

// What an action thread is handed.
struct Job {
    channel::Sender<Reply> sender;
    Connect connect;
    std::string action;
    std::string name;
    std::string code;
    std::string peer;
    std::string label;
};

// One action from the identity to the follow-up on this seat's files; blocking. The reply's
// result is the sentence shown for a failure.
Reply perform(const Job& job, std::stop_token stop = {});

// pairing-name.txt of the data folder.
error::Result<std::filesystem::path> name_path();
// The saved own name; empty on any failure.
std::string saved_name();
error::Status save_name(std::string_view name);

// The window's state; owned by the session, used only on the window thread.
struct State {
    State();
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void start(const std::string& action, const std::string& code, const std::string& peer,
               const std::string& name);
    void refresh();
    void enable();
    void progress(int button, bool success, std::string_view text);
    std::optional<std::string> selected_code() const;

    // The timer's turn.
    void tick();
    // A button's command, as a click gives it.
    void command(int button);
    void selection_changed();
    void received_changed();
    // Return to calling and the close box.
    void close();

    void show_code(const std::string& code);
    void set_status(std::string_view text);
    QAbstractButton* button(int button_id) const;

    channel::Sender<Reply> reply_sender;
    channel::Receiver<Reply> reply_receiver;
    pending_contacts::Rows rows;
    std::array<QAbstractButton*, 5> buttons{};  // 301, 303, 302, 304, 305
    std::string current_code;
    std::chrono::steady_clock::time_point next_poll;
    std::uint64_t poll_counter = 0;
    QLineEdit* new_contact = nullptr;
    QListWidget* list = nullptr;
    QLineEdit* own_name = nullptr;
    QLineEdit* received_code = nullptr;
    QLineEdit* code_box = nullptr;
    QLabel* status_line = nullptr;
    int highlighted = id::add;
    bool busy = false;
    bool checking = false;
    bool success = false;
    QWidget* window = nullptr;
    Clock now;
    Connect connect = connect_identity;

  private:
    explicit State(std::pair<channel::Sender<Reply>, channel::Receiver<Reply>> ends);
    void handle(Reply reply);
    void handle_preview(const Reply& reply, const nlohmann::json& result);
    void add_contact();
    void review(bool create);
    void copy();
    void remove();
    void after_action();

    // The running status check and the running other action; each has ended (its reply is
    // in the channel) before its slot is used again, and both are stopped and joined when
    // the window goes.
    std::jthread check_thread_;
    std::jthread action_thread_;
};

// The window text rules: at most 255 UTF-16 units, trimmed of white space.
std::string get(const QLineEdit* control);
void set(QLineEdit* control, std::string_view text);

// An open window; the state goes before the widgets, the mutex last.
struct Session {
    Session() = default;
    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept = default;
    ~Session();
    std::optional<named_mutex::Guard> mutex;
    std::unique_ptr<QWidget> frame;
    std::unique_ptr<State> state;
};

// The single-instance lock, or none when another Contacts window holds it (its box was shown).
error::Result<std::optional<named_mutex::Guard>> claim();
// Start-up up to the timer; none when another window is open. `clock` serves the poll times.
error::Result<std::optional<Session>> open(Clock clock = {});
// The whole window process; returns once the window has closed.
error::Status run();

}  // namespace pairing_desktop
