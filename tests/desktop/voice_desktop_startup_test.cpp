// The calling window's start-up as a user meets it: its controls, the settings files it
// reads and the boxes it shows about them, the page it opens on, the device re-listing of
// its tick, and a second start while one window runs.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <chrono>
#include <thread>

#include "audio/pulse_fixture.h"
#include "audio/ringtone.h"
#include "contacts/contact_names.h"
#include "contacts/pending_contacts.h"
#include "entry/voice_identity.h"
#include "platform/child_process.h"
#include "platform/named_mutex.h"
#include "window_fixture.h"

namespace {

using namespace window_fixture;
using voice_desktop::Page;
namespace id = voice_desktop::id;
using namespace std::chrono_literals;

// Matches on the start of the text because the window appends the error's own words after the
// fixed message. Boxes about other matters are left out.
std::vector<message_box::Box> boxes_starting(const message_box::Fake& fake, std::string_view prefix) {
    std::vector<message_box::Box> found;
    for (const auto& box : fake.boxes)
        if (box.text.starts_with(prefix)) found.push_back(box);
    return found;
}

// Gives -1 when the box has no selection. The cast is unchecked, so the widget has to be a combo
// box.
int selected(QWidget* combo) {
    return static_cast<QComboBox*>(combo)->currentIndex();
}

std::vector<std::string> items(QWidget* combo) {
    std::vector<std::string> out;
    auto* box = static_cast<QComboBox*>(combo);
    for (int i = 0; i < box->count(); ++i) out.push_back(box->itemText(i).toStdString());
    return out;
}

class WindowStartup : public WindowTest {};

TEST_F(WindowStartup, CreatesTheControlsInTheirOrderWhichIsTheTabOrder) {
    save_audio_choices(profile);
    open_window();
    // The ids are plain numbers here, so renumbering a control fails the test even if the named
    // constants move with it. The 13 plain controls come before the 24 buttons, which makes the 37
    // expected below.
    const std::vector<int> plain{210, 211, 212, 214, 215, 234, 220, 233, 239, 241, 245, 235, 250};
    const std::vector<int> buttons{201, 202, 203, 204, 205, 206, 208, 216, 217, 218, 221, 230,
                                   248, 249, 231, 232, 236, 237, 238, 242, 243, 244, 246, 247};
    std::vector<int> order = plain;
    order.insert(order.end(), buttons.begin(), buttons.end());
    std::vector<int> created;
    for (const auto& spec : voice_desktop::control_specs()) created.push_back(spec.id);
    EXPECT_EQ(created, order);
    ASSERT_EQ(state().controls.size(), 37U);

    // Each control is found by its id.
    for (int control_id : order)
        EXPECT_EQ(frame().client()->findChild<QWidget*>(QString::number(control_id)), control(control_id))
            << control_id;
    // Other tests cast these controls with static_cast and no check. qobject_cast gives null for
    // the wrong class, so a control that changes its type is caught here first.
    for (int list : {210, 245}) EXPECT_NE(qobject_cast<QListWidget*>(control(list)), nullptr) << list;
    for (int combo : {211, 212, 214, 215, 234})
        EXPECT_NE(qobject_cast<QComboBox*>(control(combo)), nullptr) << combo;
    for (int label : {233, 239, 241, 250}) EXPECT_NE(qobject_cast<QLabel*>(control(label)), nullptr) << label;
    auto* name = qobject_cast<QLineEdit*>(control(220));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->maxLength(), 80);
    auto* summary = qobject_cast<QPlainTextEdit*>(control(235));
    ASSERT_NE(summary, nullptr);
    EXPECT_TRUE(summary->isReadOnly());
    for (int button : buttons) EXPECT_NE(qobject_cast<brand::Button*>(control(button)), nullptr) << button;
    // The setup text as it stands before anything has reported to the window.
    EXPECT_EQ(brand::value(control(250)), "Checking setup…");
    EXPECT_EQ(brand::value(control(231)), "Save & continue");
    EXPECT_EQ(brand::value(control(206)), "Refresh devices / contacts");
    EXPECT_EQ(brand::value(control(247)), "Back");
    EXPECT_EQ(frame().windowTitle(), "Ferrolin - 0.6.11");
    EXPECT_EQ(frame().objectName(), "FerrolinVoiceR3Visual");

    // Tab walks the controls that take it in creation order.
    std::vector<int> tab_stops;
    // Labels and other controls without tab focus drop out, leaving the stops in creation order.
    for (int control_id : order)
        if (control(control_id)->focusPolicy() & Qt::TabFocus) tab_stops.push_back(control_id);
    std::vector<int> chain;
    // Qt's focus chain is a ring through all widgets of the window, including those Tab skips and
    // unnamed inner parts of compound controls. The walk starts on a known stop, so the skipping
    // loop has something to find and ends.
    QWidget* at = control(tab_stops.front());
    // Each round skips to the next named widget that takes Tab, records its id, then steps past
    // it. It runs once per expected stop, because the ring itself has no end.
    for (std::size_t i = 0; i < tab_stops.size(); ++i, at = at->nextInFocusChain()) {
        while (!(at->focusPolicy() & Qt::TabFocus) || at->objectName().isEmpty()) at = at->nextInFocusChain();
        chain.push_back(at->objectName().toInt());
    }
    EXPECT_EQ(chain, tab_stops);

    EXPECT_EQ(items(control(id::ring_volume)),
              (std::vector<std::string>{"0%", "10%", "20%", "30%", "40%", "50%", "60%", "70%", "80%", "90%",
                                        "100%"}));
    EXPECT_EQ(items(control(id::sidetone)), (std::vector<std::string>{"Off", "10%", "20%", "30%"}));
    // The items go up in tens from 0%, so index 7 is 70%.
    EXPECT_EQ(selected(control(id::ring_volume)), 7);
    EXPECT_EQ(selected(control(id::sidetone)), 0);
}

TEST_F(WindowStartup, UnreadableRingSettingsShowOneBoxAndRingTheDefaultOutputAt70) {
    save_audio_choices(profile);
    const auto ring_json = profile.voice() / "ring.json";
    // The JSON breaks off before the value, so the file exists but cannot be parsed.
    fixtures::write_file(ring_json, "{\"volume\": ");
    open_window();
    const auto shown = boxes_starting(boxes, voice_desktop::ring_settings_unreadable);
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_TRUE(shown[0].text.starts_with(std::string(voice_desktop::ring_settings_unreadable) + "\n\n"));
    // The 2 is the blank line's two newlines; anything longer means an error text follows them.
    EXPECT_GT(shown[0].text.size(), voice_desktop::ring_settings_unreadable.size() + 2) << "the error's text";
    EXPECT_EQ(shown[0].caption, "Ferrolin");
    // No device and 70 are the fallback values; item 0 in the output box stands for "no device
    // chosen".
    EXPECT_EQ(state().ring, (ringtone::Settings{std::nullopt, 70}));
    EXPECT_EQ(selected(control(id::ring_volume)), 7);
    EXPECT_EQ(selected(control(id::ring_output)), 0) << "Windows default output";
    EXPECT_EQ(fixtures::read_file(ring_json), "{\"volume\": ") << "not rewritten until the user saves";
    // A further tick must not show the same box again.
    state().tick();
    EXPECT_EQ(boxes_starting(boxes, voice_desktop::ring_settings_unreadable).size(), 1U);
}

TEST_F(WindowStartup, SidetoneLevelsSelectTheirItemAndAnUnreadableFileShowsOneBox) {
    save_audio_choices(profile);
    const auto sidetone_json = profile.voice() / "sidetone.json";
    // A level between two items selects the lower one: 25 gives item 2, which is 20%, just as 20
    // does, while 30 gives item 3.
    const std::pair<std::string, int> cases[] = {{"20", 2}, {"25", 2}, {"30", 3}, {"0", 0}};
    for (const auto& [level, item] : cases) {
        fixtures::write_file(sidetone_json, level);
        open_window();
        EXPECT_EQ(selected(control(id::sidetone)), item) << level;
        // The window goes before the next file is written, so each level is read by a fresh start.
        session.reset();
    }
    // All four levels count as readable, 25 included, so none may raise a box.
    EXPECT_TRUE(boxes.boxes.empty());
    fixtures::write_file(sidetone_json, "loud");
    open_window();
    const auto shown = boxes_starting(boxes, voice_desktop::sidetone_unreadable);
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_GT(shown[0].text.size(), voice_desktop::sidetone_unreadable.size());
    EXPECT_EQ(selected(control(id::sidetone)), 0) << "Off";
}

TEST_F(WindowStartup, PreferencesOpenOnSettingsOnlyForTheBooleanTrue) {
    save_audio_choices(profile);
    const auto path = voice_desktop::settings_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, profile.voice() / "gui-preferences.json");
    // Only the JSON value true under the key of the top-level object opens Setup. The string
    // "true", the number 1, an array and text that is not JSON all fall back to Main without a
    // box, and extra keys do no harm.
    const std::pair<std::string, Page> cases[] = {
        {R"({"settings_expanded":true})", Page::Setup},
        {R"({"settings_expanded":"true"})", Page::Main},
        {R"({"settings_expanded":false})", Page::Main},
        {R"({"other":true,"settings_expanded":true})", Page::Setup},
        {R"({"settings_expanded":1})", Page::Main},
        {R"([true])", Page::Main},
        {R"({})", Page::Main},
        {"settings_expanded", Page::Main},
    };
    for (const auto& [text, page] : cases) {
        fixtures::write_file(*path, text);
        open_window();
        // Looks at the chosen page, since page() can answer Setup for as long as calling is not
        // enabled, whatever was chosen.
        EXPECT_EQ(state().chosen_page, page) << text;
        session.reset();
    }
    std::filesystem::remove(*path);
    open_window();
    EXPECT_EQ(state().chosen_page, Page::Main) << "no file";
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(WindowStartup, SavedPreferencesAreExactlyOneKey) {
    ASSERT_TRUE(voice_desktop::save_settings_expanded(true));
    // Compared byte for byte, so added spaces, a trailing newline or a second key would fail.
    EXPECT_EQ(fixtures::read_file(profile.voice() / "gui-preferences.json"), R"({"settings_expanded":true})");
    ASSERT_TRUE(voice_desktop::save_settings_expanded(false));
    EXPECT_EQ(fixtures::read_file(profile.voice() / "gui-preferences.json"),
              R"({"settings_expanded":false})");
    // With all three variables unset there is no folder left to build the settings path from, and
    // saving has to report that as an error.
    const fixtures::ScopedEnv no_local{"LOCALAPPDATA", std::nullopt};
    const fixtures::ScopedEnv no_data{"XDG_DATA_HOME", std::nullopt};
    const fixtures::ScopedEnv no_home{"HOME", std::nullopt};
    const auto unsaved = voice_desktop::save_settings_expanded(true);
    ASSERT_FALSE(unsaved);
    EXPECT_EQ(unsaved.error().text(), "Settings directory unavailable");
}

TEST_F(WindowStartup, WithoutAudioChoicesTheWindowOpensOnAudioOnceCallingIsEnabled) {
    // Only the ring settings are saved. The missing microphone and headphones alone must set
    // needs_audio.
    ASSERT_TRUE(ringtone::save({std::nullopt, 70}));
    open_window();
    EXPECT_TRUE(state().needs_audio);
    // Setup comes before the forced Audio page: needs_audio is already true here, yet Audio shows
    // only after enable_calling().
    EXPECT_EQ(state().page(), Page::Setup) << "before the worker enabled calling";
    enable_calling();
    EXPECT_EQ(state().page(), Page::Audio);
    // Ten seconds is well past the 2 s interval, so the timer cannot be the reason that no listing
    // starts.
    state().last_relisting = std::chrono::steady_clock::now() - 10s;
    state().tick();
    EXPECT_FALSE(state().relisting.has_value()) << "nothing is saved, nothing to look for";
}

TEST_F(WindowStartup, WithoutRingSettingsTheAudioPageIsForcedToo) {
    // The reverse of the test above: the devices are saved and only the ring settings are missing.
    ASSERT_TRUE(voice_audio::save({test_inputs()[0], test_outputs()[0]}));
    open_window();
    EXPECT_TRUE(state().needs_audio);
    enable_calling();
    EXPECT_EQ(state().page(), Page::Audio);
}

// The saved headset is unplugged at start-up and plugged in later (null sinks on the test
// audio server): the tick lists the devices again every 2 s until it finds the headset.
TEST_F(WindowStartup, AHeadsetPluggedInLaterIsSelectedInAllThreeLists) {
    // The process id keeps these device names apart from those of another test process on the same
    // audio server.
    const std::string prefix = "w" + std::to_string(::getpid()) + "_later";
    const voice_audio::Endpoint mic{prefix + "_mic", prefix + " microphone"};
    // The saved names have a space where the descriptions loaded below have an underscore. The
    // headset therefore has to be found even though its name differs from the saved one; only the
    // ids agree.
    const voice_audio::Endpoint speaker{prefix + "_speaker", prefix + " headset"};
    ASSERT_TRUE(voice_audio::save({mic, speaker}));
    ASSERT_TRUE(ringtone::save({speaker, 40}));
    open_window();
    enable_calling();
    ASSERT_FALSE(state().selection().has_value()) << "the headset is not there yet";
    ASSERT_EQ(state().page(), Page::Main);

    // While a call runs, nothing is listed even though the headset is missing.
    set_view([](voice_call::View& v) { v.busy = true; });
    // The interval is over, so only the running call can hold the listing back.
    state().last_relisting = std::chrono::steady_clock::now() - 10s;
    state().tick();
    EXPECT_FALSE(state().relisting.has_value());
    set_view([](voice_call::View& v) { v.busy = false; });
    // Within 2 s of the last start nothing new starts either.
    state().last_relisting = std::chrono::steady_clock::now();
    state().tick();
    EXPECT_FALSE(state().relisting.has_value());

    std::vector<std::string> modules;
    // pactl prints the index of the module it loaded; it is kept so that the module can be
    // unloaded again.
    const auto load = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "load-module");
        modules.push_back(pulse_fixture::pactl(arguments));
    };
    load({"module-null-sink", "sink_name=" + speaker.id,
          "sink_properties=device.description=" + prefix + "_headset"});
    // The microphone is a remapped source fed by this sink's monitor, so the sink has to be loaded
    // before it.
    load({"module-null-sink", "sink_name=" + prefix + "_feed"});
    load({"module-remap-source", "source_name=" + mic.id, "master=" + prefix + "_feed.monitor",
          "source_properties=device.description=" + prefix + "_microphone"});

    // Bounds the loop, so a headset that is never found fails the assertion below instead of
    // hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!state().selection() && std::chrono::steady_clock::now() < deadline) {
        // Three seconds back is beyond the 2 s interval, so a listing may start on any round
        // without real waiting. Its result can arrive on a later tick, hence the loop.
        state().last_relisting = std::chrono::steady_clock::now() - 3s;
        state().tick();
        settle();
    }
    // Unloads in reverse order, because the microphone depends on the feed sink. It happens before
    // the assertions, so a failing one cannot leave devices on the server.
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) pulse_fixture::pactl({"unload-module", *it});
    const auto chosen = state().selection();
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->input.id, mic.id);
    EXPECT_EQ(chosen->output.id, speaker.id);
    const int ring_item = selected(control(id::ring_output));
    // Item 0 is the default output, so item 3 would be outputs[2]. The check keeps 0 and -1 from
    // turning into a huge index below.
    ASSERT_GE(ring_item, 1);
    EXPECT_EQ(state().outputs[static_cast<std::size_t>(ring_item - 1)].id, speaker.id);
    EXPECT_EQ(items(control(id::ring_output)).front(), "Windows default output");
    // Found: no re-listing is kept any more.
    state().tick();
    EXPECT_FALSE(state().relisting.has_value());
}

TEST_F(WindowStartup, TheTickShowsPendingInvitationsAndReloadsChangedNames) {
    save_audio_choices(profile);
    open_window();
    enable_calling();
    EXPECT_EQ(brand::value(control(id::pending_summary)), "");
    const auto identity = voice_identity::Identity::prepare();  // what the worker does first
    ASSERT_TRUE(identity) << identity.error().text();
    // The second name holds markup, which has to reach the label as typed and not as bold text.
    for (const auto& [label, code] :
         {std::pair{"Grace Hopper", "ABCD-EFGH"}, {"Alan <b>Turing</b>", "IJKL-MNOP"}}) {
        const auto added = pending_contacts::add(label, code, 4102444800, std::string("invitation-") + code);
        ASSERT_TRUE(added) << added.error().text();
    }
    // The name is written to disk while the window is open, so only a reload by the tick can bring
    // it into the window's state.
    const auto named = contact_names::set("seat-ada", "Ada Lovelace");
    ASSERT_TRUE(named) << named.error().text();
    state().tick();
    EXPECT_EQ(brand::value(control(id::pending_summary)),
              "Grace Hopper — Invitation pending\nAlan <b>Turing</b> — Invitation pending");
    EXPECT_EQ(state().names.at("seat-ada"), "Ada Lovelace");
    // A file that no longer reads keeps what the window shows.
    fixtures::write_file(*pending_contacts::path(), "not json");
    state().tick();
    EXPECT_EQ(brand::value(control(id::pending_summary)),
              "Grace Hopper — Invitation pending\nAlan <b>Turing</b> — Invitation pending");
}

// A real second process holds the window; this one must only say so.
TEST_F(WindowStartup, ASecondStartShowsTheAlreadyOpenBoxAndLeavesTheFirstAlone) {
    save_audio_choices(profile);

    child_process::Options options;
    options.program = fixtures::quodell();
    // The offscreen platform lets the child run without a display.
    options.environment = child_process::environment(
        {{"QT_QPA_PLATFORM", "offscreen"}, {"FERROLIN_SERVICE_URL", "https://127.0.0.1:9"}});
    // The output goes to files, so the test can quote the error output if the child fails to start
    // and check at the end that nothing was printed.
    options.out = child_process::File{profile.root() / "first.out"};
    options.err = child_process::File{profile.root() / "first.err"};
    auto first = child_process::spawn(options);
    ASSERT_TRUE(first) << first.error().text();
    const pid_t pid = first->pid;
    struct Reaper {
        pid_t pid;
        // A failed assertion leaves the test early; this destructor then kills the child, so it
        // does not outlive the test.
        ~Reaper() {
            if (pid > 0) child_process::stop(pid, SIGKILL, child_process::Clock::now() + 5s);
        }
    };
    Reaper reaper{pid};

    // The first window holds the lock once it runs.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool held = false;
    while (!held && std::chrono::steady_clock::now() < deadline) {
        std::thread probe([&] {
            auto guard = named_mutex::acquire("FerrolinVoiceR2", 0ms);
            // A call that succeeds but brings no guard means that another process has the lock. An
            // error does not count as held.
            held = guard && !guard->has_value();
        });
        // join() comes before the flag is read, so the two threads need no further
        // synchronisation. A guard that was obtained has also gone out of scope by then.
        probe.join();
        if (!held) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(held) << "exit " << child_process::wait(pid, child_process::Clock::now()).code << ": "
                      << fixtures::read_file(profile.root() / "first.err");

    std::string program = "ferrolin-quodell";
    // The vector points into the string above, which has to live as long as the arguments are
    // used.
    std::vector<char*> argv{program.data()};
    auto second = voice_desktop::open(argv);
    ASSERT_TRUE(second) << second.error().text();
    // Being second is not an error: open() succeeds and returns no session.
    EXPECT_FALSE(second->has_value());
    ASSERT_EQ(boxes.boxes.size(), 1U);
    EXPECT_EQ(boxes.boxes[0].text, "Ferrolin is already open. Switch to it to place or answer calls.");
    EXPECT_EQ(boxes.boxes[0].caption, "Ferrolin");

    // Timing out is the wanted result here; it means the child was still running after 300 ms.
    EXPECT_EQ(child_process::wait(pid, child_process::Clock::now() + 300ms).kind,
              child_process::Outcome::Kind::timed_out)
        << "the first window runs on";
    // Asked to end, the first window closes as the user would: status 0, nothing printed.
    ::kill(pid, SIGTERM);
    const auto outcome = child_process::wait(pid, child_process::Clock::now() + 30s);
    // Checked while the reaper is still armed, so a child that ignores the signal is killed when
    // the test returns.
    ASSERT_NE(outcome.kind, child_process::Outcome::Kind::timed_out) << "the first window did not close";
    // The child has been waited for and its id may be given to another process, so the destructor
    // must not signal it any more.
    reaper.pid = -1;
    EXPECT_EQ(outcome.exit_status(), 0);
    EXPECT_EQ(fixtures::read_file(profile.root() / "first.out"), "");
    EXPECT_EQ(fixtures::read_file(profile.root() / "first.err"), "");
}

}  // namespace
