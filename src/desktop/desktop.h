// The legacy invitations window: invitation files, QR codes and the saved contacts in one
// small fixed window. It does none of the tasks itself: each runs this executable again as a
// child with a console role, hands data over in a job file, is polled once a second and its
// exit code becomes a sentence in the status line.
#pragma once

#include <sys/types.h>

#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

class QFont;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace desktop {

inline constexpr std::string_view window_class = "NordquillFerrolinDesktopR1";
inline constexpr std::string_view window_title = "Ferrolin - Legacy invitations - 0.6.11";
inline constexpr int window_width = 760;
inline constexpr int window_height = 640;
inline constexpr int tick_interval_ms = 1000;
inline constexpr int invitation_box_limit_units = 90000;
// A cancelled child has this long to end after SIGTERM before it is killed.
inline constexpr int cancel_grace_ms = 2000;
// At most this many entries of the Contacts folder are looked at.
inline constexpr std::size_t contacts_entry_limit = 1000;
inline constexpr std::uintmax_t relationship_file_limit_bytes = 65536;

namespace id {
inline constexpr int contacts_list = 100;
inline constexpr int show_qr = 101;
inline constexpr int scan_qr = 102;
inline constexpr int refresh = 103;
inline constexpr int cancel = 104;
inline constexpr int help = 106;
inline constexpr int create = 107;
inline constexpr int review = 109;
inline constexpr int open = 110;
inline constexpr int save = 111;
inline constexpr int voice = 114;
inline constexpr int invitation_box = 120;
}  // namespace id

inline constexpr std::string_view role_show_qr = "add-ferrolin";
inline constexpr std::string_view role_scan_qr = "scan-ferrolin";
inline constexpr std::string_view role_create = "create-invitation-file";
inline constexpr std::string_view role_review = "review-invitation-file";
inline constexpr std::string_view role_voice = "voice-ui";

inline constexpr std::string_view timer_failed = "DESKTOP_TIMER_FAILED";
inline constexpr std::string_view local_app_data_unavailable = "LOCALAPPDATA_UNAVAILABLE";
inline constexpr std::string_view output_missing = "INVITATION_OUTPUT_MISSING";
inline constexpr std::string_view read_failed = "INVITATION_READ_FAILED";
inline constexpr std::string_view no_display =
    "No display: the invitations window needs an X11 or Wayland display";

inline constexpr std::string_view job_extension = ".ferrolin";

namespace status {
inline constexpr std::string_view initial = "Choose whether to invite someone or accept their invitation.";
inline constexpr std::string_view stopped = "Action stopped. Any contact already accepted remains saved.";
inline constexpr std::string_view saved =
    "Invitation saved. Send the file; the recipient can open or drag it into Ferrolin.";
inline constexpr std::string_view voice_failed = "Could not open voice calling.";
inline constexpr std::string_view poll_failed = "Could not check the current action. Use Cancel and retry.";
inline constexpr std::string_view created =
    "Your contact invitation is ready. Choose Save invitation, then attach the saved file to your message.";
inline constexpr std::string_view finished =
    "Action finished. If you accepted the invitation, the contact is now listed above. Return to Voice "
    "calling to call them.";
inline constexpr std::string_view scanning = "Scanning with the first camera. Cancel stops scanning.";
inline constexpr std::string_view creating = "Creating your invitation...";
inline constexpr std::string_view verifying =
    "Verifying invitation. If valid, an Accept/Decline prompt will appear.";
inline constexpr std::string_view showing_qr =
    "Close the QR window or use Cancel action before starting another action.";
inline constexpr std::string_view not_stopped =
    "Could not stop the action. Close its QR or acceptance window and retry.";
inline constexpr std::string_view busy = "Finish or cancel the current action before opening an invitation.";
inline constexpr std::string_view loaded =
    "Contact invitation loaded. Choose Review and accept to check it before adding this person.";
inline constexpr std::string_view no_contacts = "No contacts yet. Send or accept a contact invitation below.";
inline constexpr std::string_view incomplete = "Some contact records could not be read";
}  // namespace status

inline constexpr std::string_view generic_failure =
    "The action failed. Check connection when creating; check the invitation and file access when "
    "reviewing. No call was started.";

inline constexpr std::string_view help_text =
    "Adding a contact\n\n"
    "A contact invitation connects you with another person.\n\n"
    "To invite someone: Create invitation, Save invitation, then send the file in your own email or "
    "message.\n\n"
    "To accept: save their invitation attachment, choose Open invitation, then Review and accept. Check "
    "the invitation before accepting it.\n\n"
    "You can also show or scan a QR code when together.";

// The sentence for an invitation error code (20 to 31); the generic failure for any other.
std::string_view problem_text(int code);

// What the Contacts folder holds for the seat `own_id`: the other seats of its good
// relationship records (sorted, unique) and whether something could not be read.
struct Contacts {
    std::vector<std::string> seat_ids;
    bool incomplete = false;
};
Contacts list_contacts(const std::filesystem::path& folder, std::string_view own_id);

// One control of the window, created in table order (also the tab order).
enum class Kind { label, list, button, edit };
struct ControlRow {
    Kind kind;
    int id;  // 0 for labels
    std::string_view text;
    int x, y, width, height;
};
std::span<const ControlRow> control_table();
// Creates one control of the window: its kind, pixel rectangle, text, the GUI font, and its
// id as its object name.
QWidget* control(QWidget* parent, const ControlRow& row, const QFont& font);
// Sets a label's or a button's text (always plain text).
void text(QWidget* control, std::string_view text);
// The help box.
void alert(QWidget* owner);

struct Options {
    // The executable the actions run; empty means this process's own (/proc/self/exe).
    std::filesystem::path program = {};
};

class Window;

// One window's state: the running action and the controls it changes.
class State {
  public:
    State(Window& window, Options options);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void start(std::string_view action_role);
    // A fresh job file path; with content, the file too (created new, 0600, synced).
    error::Result<std::filesystem::path> prepare_job_file(std::optional<std::string_view> content);
    // Stops the running action; false only when the child could not be ended.
    bool cancel();
    void update();
    void problem(const error::Error& error);
    void refresh();
    void load_file(const std::filesystem::path& path);
    void load_text(std::string_view text);
    error::Result<std::string> editor_text() const;

    // The 1 s tick: polls the child without waiting.
    void tick();
    void voice_calling();

    bool running() const { return child.has_value(); }
    QWidget* h(int control_id) const;

    std::optional<pid_t> child;
    std::optional<std::filesystem::path> job;
    std::string role;
    QListWidget* contacts_list = nullptr;
    QLabel* status_line = nullptr;
    QPlainTextEdit* invitation_box = nullptr;
    std::map<int, QPushButton*> buttons;

  private:
    void finish(int exit_code);
    void show(std::string_view text);
    void forget_job();
    error::Result<std::filesystem::path> program() const;

    Window& window_;
    Options options_;
    // Voice calling windows started from here: reaped on the tick, never waited for.
    std::vector<pid_t> launched_;
};

// What reaches the window procedure: a control's command, the tick, a drop, a close request.
struct Command {
    int id;
};
struct Tick {};
struct Drop {
    std::vector<std::filesystem::path> files;
};
struct Close {};
using Message = std::variant<Command, Tick, Drop, Close>;

// The window procedure. Returns false for a close request the window refuses.
bool window_proc(Window& window, const Message& message);

// The top-level widget; its user data is the state, gone once the window has closed.
class Window final : public QWidget {
    Q_OBJECT
  public:
    explicit Window(Options options);
    ~Window() override;

    State* state() { return state_.get(); }
    void clear_state() { state_.reset(); }
    QTimer* timer() { return timer_; }
    bool closed() const { return closed_; }

  signals:
    void window_closed();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    std::unique_ptr<State> state_;
    QTimer* timer_ = nullptr;
    bool closed_ = false;
};

// Builds the window with every control, refreshes the list and starts the timer; shown.
error::Result<std::unique_ptr<Window>> open(Options options = {});

// Runs the window until it closes.
error::Status run();

}  // namespace desktop
