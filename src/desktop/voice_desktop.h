// The calling window: where the user places, answers and ends calls, tests the audio
// devices and reads missed calls. `run` opens it, drives it from a 200 ms timer that copies
// the engine's view, and returns once the window has closed and the call worker has ended.
#pragma once

#include <sys/types.h>
#include <QPointer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/ringtone.h"
#include "audio/voice_audio.h"
#include "calling/missed_calls.h"
#include "calling/voice_call.h"
#include "desktop/brand.h"
#include "desktop/voice_desktop_layout.h"
#include "desktop/voice_desktop_refresh.h"
#include "entry/update_network.h"
#include "platform/channel.h"
#include "platform/error.h"
#include "platform/named_mutex.h"
#include "platform/task.h"

class QPainter;

namespace voice_desktop {

inline constexpr std::string_view version = "0.6.11";
inline constexpr std::string_view window_title = "Ferrolin - 0.6.11";
inline constexpr std::string_view visual_review_title = "Ferrolin — Visual review (sample data)";
inline constexpr std::string_view window_class = "FerrolinVoiceR3Visual";
inline constexpr std::string_view mutex_name = "Local\\FerrolinVoiceR2";
inline constexpr std::string_view visual_review_mutex_name = "Local\\FerrolinVisualReview";
inline constexpr std::string_view visual_review_switch = "--visual-review";
inline constexpr int window_width = 1060;
inline constexpr int window_height = 800;
inline constexpr std::chrono::milliseconds tick_interval{200};
inline constexpr std::chrono::seconds relisting_interval{2};
inline constexpr std::size_t name_limit = 80;

inline constexpr std::string_view no_display =
    "No display: the calling window needs an X11 or Wayland display";
inline constexpr std::string_view already_open =
    "Ferrolin is already open. Switch to it to place or answer calls.";
inline constexpr std::string_view ring_settings_unreadable =
    "Ring settings could not be read. Choose a ringing output to save a new selection.";
inline constexpr std::string_view sidetone_unreadable = "Sidetone settings could not be read: ";
inline constexpr std::string_view devices_unreadable = "Could not read your audio devices.";
inline constexpr std::string_view devices_not_refreshed = "Audio devices could not be refreshed.";
inline constexpr std::string_view names_not_loaded =
    "Contact names could not be loaded. Existing names have been preserved.";
inline constexpr std::string_view pending_unavailable = "Pending contacts unavailable: ";
inline constexpr std::string_view settings_directory_unavailable = "Settings directory unavailable";
inline constexpr std::string_view default_output = "Windows default output";
inline constexpr std::string_view rename_caption = "Rename contact";

// gui-preferences.json under LOCALAPPDATA (our per-user data folder), or none without one.
std::optional<std::filesystem::path> settings_path();
// Writes {"settings_expanded":value}; "Settings directory unavailable" without a path.
error::Status save_settings_expanded(bool value);
// True only when the file holds an object whose "settings_expanded" is the boolean true.
bool settings_expanded();

// One control of the window: created in this order, which is also the tab order.
struct ControlEntry {
    int id;
    brand::Class cls;
    unsigned styles;
    std::string_view text;
};
std::span<const ControlEntry> control_table();

// The display name of a seat: its saved name when that has a character other than white
// space (shown as saved), else "Unnamed contact".
std::string display_name(const std::map<std::string, std::string>& names, const std::string& seat);

// Whether a user action ends with the window's refresh.
enum class After { refresh, stays };

// The result of one device re-listing: the input and output lists, or the error text.
using Devices = std::pair<std::vector<voice_audio::Endpoint>, std::vector<voice_audio::Endpoint>>;
using DevicesResult = std::expected<Devices, std::string>;

// The window's state, owned by the window thread. Members are released in reverse order
// of declaration, so they are declared in reverse of the order they must go.
struct State {
    // Plain values, holding no resources.
    QPointer<brand::Window> hwnd;
    Page chosen_page = Page::Main;
    bool needs_audio = false;
    bool visual_review = false;
    int scroll = 0;
    std::chrono::steady_clock::time_point last_relisting;
    bool manual_check = false;
    bool checking = false;
    std::string layout_key;
    std::string action_notice;

    task::Task relisting_thread;  // joined after its channel is gone
    std::optional<channel::Receiver<DevicesResult>> relisting;
    ringtone::Settings ring;
    ringtone::Ringer ringer;  // stops and joins the ringer thread
    std::vector<voice_audio::Endpoint> outputs;
    std::vector<voice_audio::Endpoint> inputs;
    std::map<std::string, std::string> names;
    std::vector<std::string> contacts;
    std::shared_ptr<voice_call::SharedView> view;
    voice_call::Sender commands;
    std::map<int, QWidget*> controls;
    brand::Ui ui;
    std::optional<update_network::Check> update_check;  // dropping it stops and joins the check
    UpdateNotice update_notice;
    std::string missed_key;
    std::vector<missed_calls::Entry> shown_missed;

    State(voice_call::Sender commands, std::shared_ptr<voice_call::SharedView> view, ringtone::Ringer ringer,
          ringtone::Settings ring, brand::Ui ui, std::map<int, QWidget*> controls);

    QWidget* h(int control) const;
    Page page() const;

    void layout();
    // Paints the header's connection line and the page, after the kit painted the frame.
    void paint(brand::Canvas& canvas, const voice_call::View& view, int w, Page page);
    // The refresh from the view: enabled controls, the notice line, the layout when its key
    // changed, the call buttons, the release-check controls, missed calls and guidance.
    void update();
    void update_controls();
    void update_history(const voice_call::View& copy, Page page);
    void update_guidance();
    // What the controls hold now, for the refresh's decisions.
    Selections selections() const;
    // On the Main page: Call when no call runs, else Mute and End call.
    void show_call_buttons(bool busy);
    void tick();
    void recover_startup_audio();

    // --- What the user does (one file per group of controls) -------------------------
    // A click on a button 201 to 249, and a new item picked in a combo box: the handler,
    // then a refresh unless the handler says it stays as it is.
    void button(int control);
    void combo(int control);
    // A page change: the chosen page, `scroll` 0 when `to_top`, a new layout, a refresh.
    void go_to(Page target, bool to_top);

    // Calls and missed calls (voice_desktop_actions.cpp): Call, Answer, Decline, End call,
    // Mute, Missed calls, Call back latest, Clear history, Call back; none for other ids.
    std::optional<After> call_button(int control);
    // Silences the ringer for the call that waits now.
    void stop_ring();
    void history_callback(bool latest);

    // Audio choices and the pages around them (voice_desktop_audio.cpp): Refresh, Test Ring,
    // the two audio tests, Audio settings, Save & continue, Back, Settings; none for others.
    std::optional<After> audio_button(int control);
    // The microphone, headphones, ring output, ring volume and sidetone boxes.
    void audio_combo(int control);
    error::Status save_speech();
    error::Status save_ring();

    // Everything else (voice_desktop_tools.cpp): Contacts / invitations, Rename contact,
    // Diagnostics, Check for updates, Download update, Later, Video; none for other ids.
    std::optional<After> tool_button(int control);
    void check_updates(bool manual);
    // Starts the contacts and invitations window as a process of its own, not waited for.
    void open_contacts_window();
    std::optional<After> rename();
    // Reaps the contacts windows that have closed, so none is left a zombie.
    void reap_contacts_windows();
    // The program the contacts window runs in; empty means this one (/proc/self/exe).
    std::filesystem::path contacts_program;
    std::vector<pid_t> contacts_windows;

    std::optional<std::string> current() const;
    std::optional<voice_audio::Selection> selection() const;
    void name_field();
    void reload_contacts();
    void reload();
    // Applies a re-listing result; true when it brought back the saved devices.
    bool apply_devices(const Devices& devices, const voice_audio::Selection& saved);
    // Builds the kit for a new DPI and gives every control its body font.
    void change_dpi(int dpi);
};

// Shows `text` as the status with busy set and incoming cleared, so the window's controls
// lock before the worker has taken the command.
void pending(voice_call::SharedView& view, std::string_view text);

// A Yes/No question owned by the window (the question icon, No as the default); `then`
// runs with the answer. The box opens from the event loop, after the handler that asked has
// returned, so the timer's refresh goes on while it is open: whatever `then` does must check
// again what it relies on.
void ask(QWidget* owner, std::string text, std::string caption, std::function<void(bool yes)> then);

// Fills a device combo box with the endpoints' names and selects `index` (nothing for none);
// `with_default` puts "Windows default output" first.
void choices(QWidget* combo, const std::vector<voice_audio::Endpoint>& endpoints, std::optional<int> index,
             bool with_default = false);

// The window as start-up leaves it before the call worker and the timer start: the single
// instance held, the window with its controls, the ring and sidetone settings, the ringer,
// the preferences, the audio need, the contacts and devices loaded and the first refresh.
// Destroying it closes the window without a worker to stop.
struct Session {
    Session() = default;
    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept = default;
    ~Session();

    std::string scene;
    std::optional<named_mutex::Guard> mutex;  // released last
    std::unique_ptr<brand::Window> frame;
    std::optional<voice_call::Receiver> receiver;  // for the worker
    std::unique_ptr<State> state;
    std::unique_ptr<brand::Procedure> procedure;
};

// Start-up up to the worker; none when another calling window runs (its box was shown).
error::Result<std::optional<Session>> open(std::span<char*> arguments);

// For tests: called once the message loop runs, with the state attached to the window.
struct Hooks {
    std::function<void(State&)> running;
};

// The calling window's whole life; `arguments` is the command line with the program first.
error::Status run(std::span<char*> arguments, const Hooks& hooks = {});

}  // namespace voice_desktop
