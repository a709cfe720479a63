/*
 * Builds the calling window, keeps its lists in step with contacts, invitations and audio devices,
 * and runs it until it is destroyed. open() makes the lock, the widgets, the ringer and the State
 * in a fixed order and hands them over in one Session; run() adds the call worker, the timer and
 * the event loop, then takes everything down. The window side talks to the worker through the
 * command channel and reads its state from the shared view. List rows and combo items are plain
 * indexes into State's vectors, so widget and vector have to be refilled together. The visual
 * review mode shows a sample scene and bypasses saved settings, devices and the worker.
 */
#include "desktop/voice_desktop.h"

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "calling/voice_call_contacts.h"
#include "contacts/contact_names.h"
#include "contacts/pending_contacts.h"
#include "desktop/voice_desktop_proc.h"
#include "desktop/voice_desktop_review.h"
#include "entry/local_settings.h"
#include "platform/display/close_request.h"
#include "platform/display/display.h"
#include "platform/files.h"
#include "platform/local_app_data.h"
#include "platform/named_mutex.h"

namespace voice_desktop {

namespace {

using brand::Class;
namespace style = brand::style;

constexpr std::string_view preferences_key = "settings_expanded";
// Upper limit in bytes handed to the preferences read, so an oversized file is not pulled into
// memory whole.
constexpr std::size_t preferences_cap = 64 * 1024;
constexpr std::string_view default_scene = "main";
// Stands in only when the stored ring settings cannot be loaded; it selects item 70 / 10 = 7,
// "70%".
constexpr std::uint8_t default_ring_volume = 70;
// Eleven items in steps of ten give 0% to 100%. The item index is volume / volume_step, so the two
// constants have to change together.
constexpr int volume_items = 11;
constexpr int volume_step = 10;
// The item index is the level divided by sidetone_step: level 0 is "Off" and level 20 is item 2,
// "20%". A new text has to keep that spacing.
constexpr std::array<std::string_view, 4> sidetone_items{"Off", "10%", "20%", "30%"};
constexpr int sidetone_step = 10;
constexpr std::string_view checking_setup = "Checking setup…";

// The flock stand-in of the session's named mutexes: "Local\" names a session there, the
// per-user runtime folder does here, so the name goes without it.
std::string_view lock_name(std::string_view name) {
    // "Local\FerrolinPendingInvitations" becomes "FerrolinPendingInvitations"; a name without the
    // prefix passes unchanged. The result is a view into the argument and must not outlive it.
    constexpr std::string_view session_prefix = "Local\\";
    return name.starts_with(session_prefix) ? name.substr(session_prefix.size()) : name;
}

constexpr unsigned list_style = style::border | style::vscroll | style::tabstop | style::notify;
constexpr unsigned combo_style = style::dropdown_list | style::vscroll | style::tabstop;

// The rows that create_controls() turns into widgets, in this order. State::h() aborts on an id
// that has no row here, so a new control needs its row first. The array size is written out: one
// row too many fails to compile, while one too few leaves an empty entry at the end that would
// still be created.
constexpr std::array<ControlEntry, 37> control_entries{{
    {id::contacts, Class::listbox, list_style, ""},
    {id::microphone, Class::combobox, combo_style, ""},
    {id::headphones, Class::combobox, combo_style, ""},
    {id::ring_output, Class::combobox, combo_style, ""},
    {id::ring_volume, Class::combobox, combo_style, ""},
    {id::sidetone, Class::combobox, combo_style, ""},
    {id::name_field, Class::edit, style::border | style::tabstop | style::auto_hscroll, ""},
    {id::notice, Class::static_text, style::none, ""},
    {id::update_notice, Class::static_text, style::none, ""},
    {id::missed_caption, Class::static_text, style::none, ""},
    {id::missed_list, Class::listbox, list_style, ""},
    {id::pending_summary, Class::edit,
     style::border | style::vscroll | style::multiline | style::auto_vscroll | style::read_only, ""},
    {id::guidance, Class::static_text, style::none, checking_setup},
    {id::call, Class::button, style::tabstop, "Call"},
    {id::answer, Class::button, style::tabstop, "Answer"},
    {id::decline, Class::button, style::tabstop, "Decline"},
    {id::end_call, Class::button, style::tabstop, "End call"},
    {id::mute, Class::button, style::tabstop, "Mute"},
    {id::refresh, Class::button, style::tabstop, "Refresh devices / contacts"},
    {id::contacts_window, Class::button, style::tabstop, "Contacts / invitations"},
    {id::test_ring, Class::button, style::tabstop, "Test Ring"},
    {id::test_microphone, Class::button, style::tabstop, "Test microphone"},
    {id::test_headphones, Class::button, style::tabstop, "Test headphones"},
    {id::rename, Class::button, style::tabstop, "Rename contact"},
    {id::audio_settings, Class::button, style::tabstop, "Audio settings"},
    {id::video, Class::button, style::tabstop, "Video"},
    {id::settings, Class::button, style::tabstop, "Settings"},
    {id::save_continue, Class::button, style::tabstop, "Save & continue"},
    {id::diagnostics, Class::button, style::tabstop, "Diagnostics"},
    {id::check_updates, Class::button, style::tabstop, "Check for updates"},
    {id::download_update, Class::button, style::tabstop, "Download update"},
    {id::later, Class::button, style::tabstop, "Later"},
    {id::missed_calls, Class::button, style::tabstop, "Missed calls"},
    {id::call_back_latest, Class::button, style::tabstop, "Call back latest"},
    {id::clear_history, Class::button, style::tabstop, "Clear history"},
    {id::call_back, Class::button, style::tabstop, "Call back"},
    {id::back, Class::button, style::tabstop, "Back"},
}};

// Matches by endpoint id, not by the displayed name, which two devices may share. The first match
// wins; an empty list or an absent device gives none.
std::optional<int> position(const std::vector<voice_audio::Endpoint>& endpoints,
                            const std::string& endpoint_id) {
    for (std::size_t i = 0; i < endpoints.size(); ++i)
        if (endpoints[i].id == endpoint_id) return static_cast<int>(i);
    return std::nullopt;
}

// The ring-output item: 0 for the default output, the output's position + 1, or none.
std::optional<int> ring_item(const ringtone::Settings& ring,
                             const std::vector<voice_audio::Endpoint>& outputs) {
    if (!ring.output) return 0;
    // The shift by one makes room for the default item that choices() puts on top: an output at
    // position 2 is item 3. A chosen output that is no longer listed gives none, which leaves the
    // combo without a selection instead of quietly showing the default.
    if (auto found = position(outputs, ring.output->id)) return *found + 1;
    return std::nullopt;
}

// Qt reports -1 when nothing is selected, and callers test for that. The cast is unchecked, so
// only combo box controls may be passed.
int combo_index(const QWidget* combo) {
    return static_cast<const QComboBox*>(combo)->currentIndex();
}

void fill_fixed(QWidget* control, std::span<const std::string> items, int selected) {
    auto* combo = static_cast<QComboBox*>(control);
    // Clearing and refilling changes the current index several times; with signals blocked,
    // handlers do not take that for a choice by the user.
    const QSignalBlocker block(combo);
    combo->clear();
    for (const auto& item : items) combo->addItem(brand::qt(item));
    // An index outside the items clears the selection. Stored values reach here after integer
    // division, so a volume of 75 shows as item 7, "70%".
    combo->setCurrentIndex(selected >= 0 && selected < combo->count() ? selected : -1);
}

std::vector<std::string> volume_texts() {
    std::vector<std::string> items;
    for (int i = 0; i < volume_items; ++i) items.push_back(std::to_string(i * volume_step) + "%");
    return items;
}

std::vector<std::string> sidetone_texts() {
    return {sidetone_items.begin(), sidetone_items.end()};
}

error::Result<std::map<int, QWidget*>> create_controls(brand::Window& window, const brand::Ui& ui) {
    std::map<int, QWidget*> controls;
    for (const auto& entry : control_entries) {
        auto control = ui.control(window, entry.cls, entry.text, entry.styles, entry.id);
        // The first control that cannot be made ends start-up; open() then returns this error and
        // its Session takes the window down.
        if (!control) return std::unexpected(control.error());
        controls.emplace(entry.id, *control);
    }
    static_cast<QLineEdit*>(controls.at(id::name_field))->setMaxLength(static_cast<int>(name_limit));
    return controls;
}

// The pending-invitation summary as the box shows it: one invitation per line.
QString summary_text(const std::string& summary) {
    // QPlainTextEdit gives its text back with "\n" line ends. Without this conversion the
    // comparison in tick() would differ every time and the box would be rewritten on each turn.
    return brand::qt(summary).replace("\r\n", "\n");
}

}  // namespace

// --- Preferences --------------------------------------------------------------------------

std::optional<std::filesystem::path> settings_path() {
    auto folder = local_app_data::folder();
    if (!folder) return std::nullopt;
    return *folder / "Ferrolin" / "Voice" / "gui-preferences.json";
}

error::Status save_settings_expanded(bool value) {
    auto path = settings_path();
    if (!path) return error::fail(std::string(settings_directory_unavailable));
    // The document is built from this one value; nothing already in the file is read or merged in.
    const nlohmann::json object{{std::string(preferences_key), value}};
    return local_settings::write(*path, object.dump());
}

// Every failure reads as false: no data folder, an unreadable file, malformed JSON, or a missing
// or non-boolean value. A broken preference thus never stops start-up, and open() falls back to
// the main page.
bool settings_expanded() {
    auto path = settings_path();
    if (!path) return false;
    auto bytes = files::read(*path, preferences_cap);
    if (!bytes) return false;
    // The last argument turns exceptions off: malformed input yields a discarded value, which is
    // not an object and so fails the next test.
    const auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
    if (!parsed.is_object()) return false;
    const auto found = parsed.find(preferences_key);
    // The type test has to come before get<bool>(), which throws on a value of another type.
    return found != parsed.end() && found->is_boolean() && found->get<bool>();
}

std::span<const ControlEntry> control_table() {
    return control_entries;
}

std::string display_name(const std::map<std::string, std::string>& names, const std::string& seat) {
    return contact_names::display(names, seat);
}

// --- State --------------------------------------------------------------------------------

State::State(voice_call::Sender commands_, std::shared_ptr<voice_call::SharedView> view_,
             ringtone::Ringer ringer_, ringtone::Settings ring_, brand::Ui ui_,
             std::map<int, QWidget*> controls_)
    : last_relisting(std::chrono::steady_clock::now()),
      ring(std::move(ring_)),
      ringer(std::move(ringer_)),
      view(std::move(view_)),
      commands(std::move(commands_)),
      controls(std::move(controls_)),
      ui(std::move(ui_)) {
    // The buttons draw with the kit they were given, which now lives here.
    for (const auto& [control_id, control] : controls) ui.font(control, brand::body);
}

QWidget* State::h(int control) const {
    const auto found = controls.find(control);
    // A missing id is a programming error, not a state to recover from, so callers use the
    // returned pointer without a null test.
    if (found == controls.end()) std::abort();  // every id is created at start-up
    return found->second;
}

Page State::page() const {
    // Both flags are taken in one update call, so the page is not chosen from two different
    // moments of the view.
    const auto flags =
        view->update([](voice_call::View& v) { return std::pair(v.incoming, v.calling_enabled); });
    return page_for(flags.first, flags.second, needs_audio, chosen_page);
}

// The seat of the selected row, or none. The row indexes contacts directly, which holds only while
// list and vector have the same order; the bounds test covers an empty or shorter vector.
std::optional<std::string> State::current() const {
    const int row = static_cast<const QListWidget*>(h(id::contacts))->currentRow();
    if (row < 0 || static_cast<std::size_t>(row) >= contacts.size()) return std::nullopt;
    return contacts[static_cast<std::size_t>(row)];
}

std::optional<voice_audio::Selection> State::selection() const {
    const int input = combo_index(h(id::microphone));
    const int output = combo_index(h(id::headphones));
    // Both devices are needed: a microphone without headphones gives no selection at all. These
    // two combos carry no default item, so unlike the ring output their indexes apply to inputs
    // and outputs unshifted.
    if (input < 0 || output < 0) return std::nullopt;
    if (static_cast<std::size_t>(input) >= inputs.size() ||
        static_cast<std::size_t>(output) >= outputs.size())
        return std::nullopt;
    return voice_audio::Selection{inputs[static_cast<std::size_t>(input)],
                                  outputs[static_cast<std::size_t>(output)]};
}

// Shows the saved name of the selected contact. With no selection, or a seat that has no saved
// name, the field is emptied; the rename button returns to its ordinary caption either way.
void State::name_field() {
    const auto seat = current();
    const auto found = seat ? names.find(*seat) : names.end();
    brand::text(h(id::name_field), found != names.end() ? found->second : std::string());
    brand::text(h(id::rename), rename_caption);
}

void State::reload_contacts() {
    if (auto summary = pending_contacts::summary()) {
        static_cast<QPlainTextEdit*>(h(id::pending_summary))->setPlainText(summary_text(*summary));
    } else {
        action_notice = std::string(pending_unavailable) + summary.error().text();
    }
    // Has to be read before contacts is replaced: current() joins the old row number with the old
    // vector, and afterwards the same row could mean another person.
    const auto remembered = current();
    contacts = voice_call::contacts();
    if (auto loaded = contact_names::load()) {
        // On a failed load the names already held stay in use, so the list keeps its known labels.
        names = std::move(*loaded);
    } else {
        action_notice = std::string(names_not_loaded);
    }
    auto* list = static_cast<QListWidget*>(h(id::contacts));
    {
        // Keeps the refill from reaching selection handlers while the list is half built; the
        // block ends before name_field() so that later selections signal again.
        const QSignalBlocker block(list);
        list->clear();
        for (const auto& seat : contacts) list->addItem(brand::qt(display_name(names, seat)));
        if (!contacts.empty()) {
            // The selection follows the seat, not the row: if a new contact pushes the selected
            // one from row 1 to row 2, row 2 is selected. A seat that is gone falls back to row 0.
            const auto found =
                remembered ? std::find(contacts.begin(), contacts.end(), *remembered) : contacts.end();
            list->setCurrentRow(found != contacts.end() ? static_cast<int>(found - contacts.begin()) : 0);
        }
    }
    // Called by hand because the selection was set with signals blocked.
    name_field();
    layout_key.clear();
}

void State::reload() {
    reload_contacts();
    // Lists the devices on the window thread and waits for the answer, unlike
    // recover_startup_audio(), which leaves it to a task.
    auto listed = voice_audio::devices();
    if (!listed) {
        action_notice = std::string(devices_not_refreshed);
        brand::alert(hwnd, std::string(devices_unreadable) + "\n\n" + listed.error().text());
        layout_key.clear();
        // Combos and vectors are both left as they were, so their indexes still agree. The
        // contacts have already been reloaded.
        return;
    }
    const auto saved = voice_audio::saved();
    auto& [listed_inputs, listed_outputs] = *listed;
    // A saved device that is not listed leaves its combo unselected, which makes selection()
    // return none until one is chosen or comes back.
    choices(h(id::microphone), listed_inputs,
            saved ? position(listed_inputs, saved->input.id) : std::nullopt);
    choices(h(id::headphones), listed_outputs,
            saved ? position(listed_outputs, saved->output.id) : std::nullopt);
    choices(h(id::ring_output), listed_outputs, ring_item(ring, listed_outputs), true);
    // Moved only after the three choices() calls, which still read the lists.
    inputs = std::move(listed_inputs);
    outputs = std::move(listed_outputs);
    layout_key.clear();
}

// Puts a fresh listing and the saved devices into the combos, or changes nothing and returns
// false. Both saved devices are looked up first, so a listing with only one of them never replaces
// the lists on screen.
bool State::apply_devices(const Devices& devices, const voice_audio::Selection& saved) {
    const auto& [listed_inputs, listed_outputs] = devices;
    const auto input = position(listed_inputs, saved.input.id);
    const auto output = position(listed_outputs, saved.output.id);
    if (!input || !output) return false;
    choices(h(id::microphone), listed_inputs, input);
    choices(h(id::headphones), listed_outputs, output);
    choices(h(id::ring_output), listed_outputs, ring_item(ring, listed_outputs), true);
    inputs = listed_inputs;
    outputs = listed_outputs;
    layout_key.clear();
    return true;
}

// Brings back saved devices that were absent from the listing at start-up. Each call does one
// small step without waiting: collect a finished listing, or start the next one when the interval
// has passed. It ends once microphone, headphones and ring output are all selected.
void State::recover_startup_audio() {
    const auto present = [this] { return selection().has_value() && combo_index(h(id::ring_output)) >= 0; };
    if (present()) {
        relisting.reset();
        return;
    }
    const auto saved = voice_audio::saved();
    // With no saved selection there is nothing to look for.
    if (!saved) return;
    if (relisting) {
        auto result = relisting->try_recv();
        // Empty means the task is still listing; a later tick asks again. Any other outcome,
        // including a sender that went away without a reply, ends this attempt and allows a new
        // one.
        if (!result && result.error() == channel::RecvError::empty) return;
        relisting.reset();
        if (result && result->has_value()) apply_devices(**result, *saved);
    }
    // Tested again because apply_devices() may just have filled the combos. It can succeed and
    // still leave the ring output unselected, and then listing goes on.
    if (present()) return;
    const auto now = std::chrono::steady_clock::now();
    // last_relisting starts at the State's construction, so the first attempt also waits a full
    // interval after start-up.
    if (now - last_relisting < relisting_interval) return;
    last_relisting = now;
    // One slot is enough for the task's single result, so its try_send does not find the channel
    // full. If the receiver has been dropped meanwhile, the result is simply discarded.
    auto [sender, receiver] = channel::bounded<DevicesResult>(1);
    relisting.emplace(std::move(receiver));
    relisting_thread = task::Task([sender = std::move(sender)](std::stop_token) mutable {
        auto listed = voice_audio::devices();
        DevicesResult result =
            listed ? DevicesResult(std::move(*listed)) : std::unexpected(listed.error().text());
        (void)sender.try_send(std::move(result));
    });
}

void State::tick() {
    reap_contacts_windows();
    {
        const voice_call::View copy = view->copy();
        // Recovery selects the saved devices again, so it stays away while a call is busy or while
        // the user may be choosing others, on the audio page or before the first set-up.
        if (!visual_review && !copy.busy && copy.calling_enabled && chosen_page != Page::Audio &&
            !needs_audio)
            recover_startup_audio();
    }
    if (!visual_review) {
        if (auto summary = pending_contacts::summary()) {
            auto* box = static_cast<QPlainTextEdit*>(h(id::pending_summary));
            const QString text = summary_text(*summary);
            // Setting the text resets the cursor and the scroll position, so an unchanged summary
            // is left alone.
            if (box->toPlainText() != text) box->setPlainText(text);
        }
        const auto now_contacts = voice_call::contacts();
        const auto now_names = contact_names::load();
        // A failed names load counts as unchanged; otherwise an unreadable file would cause a full
        // reload on every tick. The reload also rewrites the name field, so it must not run
        // without a difference.
        const bool same = now_contacts == contacts && (!now_names || *now_names == names);
        if (!same) reload_contacts();
    }
    update();
}

void State::change_dpi(int dpi) {
    // The kit is built for one DPI, so a change replaces it, and every control then needs its font
    // from the new one.
    ui = brand::Ui(dpi);
    for (const auto& [control_id, control] : controls) ui.font(control, brand::body);
}

// The index counts combo items, not endpoints: with with_default set, the caller has to add the
// one for the default item, as ring_item() does. None or an index out of range leaves nothing
// selected.
void choices(QWidget* control, const std::vector<voice_audio::Endpoint>& endpoints, std::optional<int> index,
             bool with_default) {
    auto* combo = static_cast<QComboBox*>(control);
    const QSignalBlocker block(combo);
    combo->clear();
    if (with_default) combo->addItem(brand::qt(default_output));
    for (const auto& endpoint : endpoints) combo->addItem(brand::qt(endpoint.name));
    combo->setCurrentIndex(index && *index >= 0 && *index < combo->count() ? *index : -1);
}

// --- Start-up and shut-down ---------------------------------------------------------------

Session::~Session() {
    // The window lets go of the procedure before it is destroyed, and the procedure, which was
    // made from the state, goes before the state. The frame is null in a moved-from session or
    // when start-up ended before the window existed; the resets do nothing on a second pass.
    if (frame) frame->attach(nullptr);
    procedure.reset();
    state.reset();
}

error::Result<std::optional<Session>> open(std::span<char*> arguments) {
    Session session;
    // 1. Command line.
    const bool visual_review = arguments.size() > 1 && std::string_view(arguments[1]) == visual_review_switch;
    // The scene is the argument after the switch: with the switch alone it is "main", and without
    // the switch further arguments are ignored.
    session.scene = visual_review && arguments.size() > 2 ? arguments[2] : std::string(default_scene);

    // 2. Single instance.
    auto mutex = named_mutex::acquire(lock_name(visual_review ? visual_review_mutex_name : mutex_name),
                                      std::chrono::milliseconds(0));
    if (!mutex) return std::unexpected(mutex.error());
    // Two different outcomes: an error above means the lock could not be tried, an empty value
    // here means another window holds it. The second is no failure, so the caller gets a success
    // without a session.
    if (!*mutex) {
        brand::alert(nullptr, std::string(already_open));
        return std::optional<Session>();
    }
    // Held by the session from here on, so the lock lasts as long as the window.
    session.mutex.emplace(std::move(**mutex));

    // 3. Window and kit.
    auto window = brand::window(visual_review ? visual_review_title : window_title, window_class,
                                window_width, window_height);
    if (!window) return std::unexpected(window.error());
    session.frame = std::move(*window);
    brand::Window& frame = *session.frame;
    frame.show();
    brand::Ui ui(frame.dpi());
    brand::apply_minimum_size(frame);

    // 4. Controls.
    auto controls = create_controls(frame, ui);
    if (!controls) return std::unexpected(controls.error());

    // 5. Ring settings.
    ringtone::Settings ring{std::nullopt, 0};
    if (!visual_review) {
        if (auto loaded = ringtone::load()) {
            // The loaded settings serve twice: for the volume item and for the ringer started
            // below.
            ring = *loaded;
        } else {
            brand::alert(nullptr, std::string(ring_settings_unreadable) + "\n\n" + loaded.error().text());
            ring = ringtone::Settings{std::nullopt, default_ring_volume};
        }
    }
    // 6. Ring volume.
    fill_fixed(controls->at(id::ring_volume), volume_texts(), ring.volume / volume_step);
    // 7. Sidetone.
    int sidetone_item = 0;
    if (!visual_review) {
        if (auto level = voice_audio::load_sidetone()) {
            // Level 30 gives item 3, "30%"; an unreadable level leaves item 0, "Off", after the
            // box is closed.
            sidetone_item = *level / sidetone_step;
        } else {
            brand::alert(nullptr, std::string(sidetone_unreadable) + level.error().text());
        }
    }
    fill_fixed(controls->at(id::sidetone), sidetone_texts(), sidetone_item);

    // 8. Engine objects.
    auto [commands, receiver] = voice_call::commands();
    // Parked here until run() hands it to the worker. The State, with its sender, exists before
    // the worker does.
    session.receiver.emplace(std::move(receiver));
    auto view = voice_call::make_view();
    // 9. Ringer; in visual review on a view of its own that nothing changes, so it never rings.
    auto ringer = ringtone::Ringer::start(visual_review ? voice_call::make_view() : view, ring);
    // 10, 11. Preferences and the audio need.
    const Page chosen = !visual_review && settings_expanded() ? Page::Setup : Page::Main;
    // Set when either the audio devices or the ring settings have never been saved; page() passes
    // it on to the choice of page.
    const bool needs_audio = !visual_review && (!voice_audio::saved() || !ringtone::has_saved_settings());

    // 12. The state.
    session.state = std::make_unique<State>(std::move(commands), view, std::move(ringer), ring, std::move(ui),
                                            std::move(*controls));
    // The State lives on the heap, so this reference and the one given to the procedure stay valid
    // when the Session is moved out to the caller.
    State& state = *session.state;
    // Set before reload(), which uses it as the parent of its error box.
    state.hwnd = &frame;
    state.visual_review = visual_review;
    state.needs_audio = needs_audio;
    state.chosen_page = chosen;

    // 13. Contacts and devices, then the window procedure finds the state; the automatic
    // release check starts once it does.
    if (visual_review) {
        load_sample(state, session.scene);
    } else {
        state.reload();
    }
    session.procedure = make_procedure(state);
    // Attached only after the lists are filled, so the procedure does not see events from a
    // half-loaded state.
    frame.attach(session.procedure.get());
    if (!visual_review) state.check_updates(false);
    // 14. First refresh.
    state.update();
    return std::optional<Session>(std::move(session));
}

error::Status run(std::span<char*> arguments, const Hooks& hooks) {
    // Qt can run without a display on a platform plugin such as "offscreen", so a set
    // QT_QPA_PLATFORM lets start-up go on.
    if (!display::available() && std::getenv("QT_QPA_PLATFORM") == nullptr)
        return error::fail(std::string(no_display));
    // Qt keeps a reference to argc, so the variable has to outlive the application object declared
    // after it.
    int argc = static_cast<int>(arguments.size());
    brand::Application application(argc, arguments.data());
    // The loop below ends when the frame is destroyed. Without this, closing a message box during
    // start-up could count as the last window closing and quit the application.
    QApplication::setQuitOnLastWindowClosed(false);

    // The session asking the process to end closes the window as the user would; a request
    // during start-up closes it as soon as it exists.
    Session* opened_session = nullptr;
    // Remembers a request that arrives while open() is still running and there is no window to
    // close yet.
    bool close_requested = false;
    const close_request::Watch watch([&opened_session, &close_requested] {
        close_requested = true;
        // A box still open would hold start-up or the window: it goes first.
        while (QWidget* modal = QApplication::activeModalWidget()) {
            // A box that refuses to close would remain the active one and keep this loop turning
            // forever.
            if (!modal->close()) break;
        }
        if (opened_session != nullptr) opened_session->frame->close();
    });

    auto opened = open(arguments);
    if (!opened) return std::unexpected(opened.error());
    // Another window is already open and its box has been shown; the process ends as a success.
    if (!*opened) return {};
    Session& session = **opened;
    State& state = *session.state;
    opened_session = &session;

    // 15. The call worker.
    std::jthread worker;
    // In visual review no worker starts and the receiver stays unused in the session. The worker
    // shares the view with the State and holds its own reference.
    if (!state.visual_review) worker = voice_call::start(std::move(*session.receiver), state.view);

    // 16. The timer, stopped when the window is destroyed.
    QTimer timer;
    timer.setInterval(static_cast<int>(tick_interval.count()));
    QObject::connect(&timer, &QTimer::timeout, [&state] { state.tick(); });
    timer.start();

    // 17. The message loop, until the window is destroyed.
    QEventLoop loop;
    // Stopping the timer here keeps tick() from running against widgets that are gone, since its
    // callback holds a plain reference to the State.
    session.frame->on_destroyed([&timer, &loop] {
        timer.stop();
        loop.exit(0);
    });
    // Delivered on the loop's first turn, so the close takes the same path as one by the user.
    if (close_requested) QTimer::singleShot(0, &loop, [&session] { session.frame->close(); });
    if (hooks.running) QTimer::singleShot(0, &loop, [&hooks, &state] { hooks.running(state); });
    // An exit() sent before exec() has no effect, so entering the loop after the window is gone
    // would wait forever.
    if (!session.frame->destroyed()) loop.exec();

    // 18. Shut-down: the worker hears Quit again, the state goes (the ringer is joined with
    // it), then the worker is joined; the window and the mutex go last.
    opened_session = nullptr;
    (void)state.commands.try_send(voice_call::Quit{});
    // The same order as in ~Session(), done here because the State has to be gone before the join
    // below; the destructor later finds only the window and the mutex left.
    session.frame->attach(nullptr);
    session.procedure.reset();
    session.state.reset();
    if (worker.joinable()) worker.join();
    return {};
}

}  // namespace voice_desktop
