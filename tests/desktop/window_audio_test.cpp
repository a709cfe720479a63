// The calling window's audio choices as a user makes them: a pick in a device, ring or
// sidetone box saves at once and says so, a folder that cannot take the file says that, the
// two audio tests send their command, Test Ring saves first, and the Audio, Settings and
// Main pages with the preference file behind Settings and Back.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <algorithm>
#include <filesystem>
#include <variant>

#include "audio/pulse_fixture.h"
#include "audio/ringtone.h"
#include "audio/voice_audio.h"
#include "desktop/window_fixture.h"
#include "support/fixtures.h"

namespace {

using namespace voice_desktop;
using window_fixture::test_inputs;
using window_fixture::test_outputs;

// The texts are spelled out here, so a changed wording in the window fails these tests.
constexpr std::string_view speech_saved = "Microphone and Headphones selections saved";
constexpr std::string_view ring_saved = "Ringer selection saved";
constexpr std::string_view sidetone_saved = "Sidetone saved. Use a headset to avoid feedback.";
constexpr std::string_view not_saved = "Could not save this selection. Select it again to retry.";
constexpr std::string_view choose_both = "Choose both Microphone and Headphones to save your audio choices.";
constexpr std::string_view save_all_three = "Choose and save all three audio devices before continuing.";
constexpr std::string_view choose_first = "Choose a microphone and playback device first.";
constexpr std::string_view volume_zero = "Ring volume is zero. Increase it to hear the test.";

class WindowAudio : public window_fixture::WindowTest {
  protected:
    // Choices exist before the window opens, because a start without them sets needs_audio and
    // forces the Audio page.
    void SetUp() override { window_fixture::save_audio_choices(profile); }

    // Opens the window ready to call with the test's devices in the lists, then removes the
    // saved choices, so every file a test finds is one the window wrote.
    void open_ready(const std::vector<std::string>& arguments = {}) {
        // A fatal failure inside open_window() ends only that function. The macro makes this
        // helper stop too, and the tests wrap open_ready() the same way, so none goes on without a
        // window.
        ASSERT_NO_FATAL_FAILURE(open_window(arguments));
        // Only after opening, when the window has read them. Removing a file that is not there is
        // no error.
        for (const char* name : {"audio.json", "ring.json", "sidetone.json"})
            std::filesystem::remove(file(name));
        enable_calling();
        select_devices();
    }

    // A user's pick: the box shows the item, then tells the window.
    void pick(int box, int item) {
        // Changing the index alone does not emit activated(), which Qt keeps for a user's choice,
        // so the signal is sent by hand. Nothing here asks whether the box is enabled; the call
        // test relies on that to reach the window's handler through a locked box.
        auto* combo = static_cast<QComboBox*>(control(box));
        combo->setCurrentIndex(item);
        emit combo->activated(item);
        settle();
    }

    void click(int button) {
        auto* widget = static_cast<QAbstractButton*>(control(button));
        // Qt drops a click on a disabled button silently; the check turns that into a failure with
        // the button's id.
        ASSERT_TRUE(widget->isEnabled()) << button;
        widget->click();
        settle();
    }

    std::filesystem::path file(const char* name) const { return profile.voice() / name; }
    std::string read(const char* name) const { return fixtures::read_file(file(name)); }
    // Dereferenced unchecked, so it needs the profile's data folder to be set in the environment.
    std::filesystem::path preferences() const { return *settings_path(); }

    // A folder where the file should go: replacing it fails, whoever runs the test.
    void block(const std::filesystem::path& path) {
        // The inner folder keeps the outer one from being empty, so a plain remove() cannot clear
        // it away either. Undoing the block takes remove_all().
        std::filesystem::create_directories(path / "in-the-way");
    }

    std::vector<std::string> box_texts() const {
        std::vector<std::string> texts;
        for (const auto& box : boxes.boxes) texts.push_back(box.text);
        return texts;
    }
};

std::string speech_json(const voice_audio::Selection& selection) {
    // The expected bytes come from the program's own serialiser, so the tests fix which values are
    // saved and not how the JSON is laid out. Dereferencing relies on the selection being
    // serialisable.
    return *voice_audio::selection_json(selection);
}

std::string ring_json(const ringtone::Settings& settings) {
    return *ringtone::settings_json(settings);
}

TEST_F(WindowAudio, APickInADeviceOrRingBoxIsSavedAtOnce) {
    ASSERT_NO_FATAL_FAILURE(open_ready());
    // The fixture leaves the first microphone, the first headphones, "Windows default
    // output" and the start-up volume (70 %) selected.
    const auto ins = test_inputs();
    const auto outs = test_outputs();
    // The rows build on each other and cannot be reordered: the headphones row expects the
    // microphone picked in the row before. In the ring rows item 0 is the default output, so item
    // 2 is outs[1], and volume item 3 is 30 %.
    const struct {
        int box;
        int item;
        const char* file;
        std::string bytes;
        std::string_view notice;
    } rows[] = {
        {id::microphone, 1, "audio.json", speech_json({ins[1], outs[0]}), speech_saved},
        {id::headphones, 1, "audio.json", speech_json({ins[1], outs[1]}), speech_saved},
        {id::ring_output, 2, "ring.json", ring_json({outs[1], 70}), ring_saved},
        {id::ring_volume, 3, "ring.json", ring_json({outs[1], 30}), ring_saved},
        {id::ring_output, 0, "ring.json", ring_json({std::nullopt, 30}), ring_saved},
        {id::ring_volume, 10, "ring.json", ring_json({std::nullopt, 100}), ring_saved},
        {id::ring_volume, 0, "ring.json", ring_json({std::nullopt, 0}), ring_saved},
    };
    for (const auto& row : rows) {
        // With the file and the notice gone, whatever is found after the pick comes from this
        // pick, even where the bytes would equal an earlier save.
        std::filesystem::remove(file(row.file));
        state().action_notice.clear();
        pick(row.box, row.item);
        ASSERT_TRUE(std::filesystem::exists(file(row.file))) << row.box << " item " << row.item;
        EXPECT_EQ(read(row.file), row.bytes) << row.box << " item " << row.item;
        EXPECT_EQ(state().action_notice, row.notice);
        // The label goes on with more text after the notice, so only its beginning is compared.
        EXPECT_TRUE(brand::value(control(id::notice)).starts_with(std::string(row.notice) + ". "))
            << brand::value(control(id::notice));
        // The message is built only when the check fails, and then there is a first box to quote.
        EXPECT_TRUE(boxes.boxes.empty()) << box_texts()[0];
    }
    // The window rings with what it saved last.
    EXPECT_EQ(state().ring, (ringtone::Settings{std::nullopt, 0}));
    EXPECT_EQ(voice_audio::saved(), (voice_audio::Selection{ins[1], outs[1]}));
}

TEST_F(WindowAudio, AMicrophoneWithoutHeadphonesSavesNothing) {
    ASSERT_NO_FATAL_FAILURE(open_ready());
    choices(control(id::headphones), {}, std::nullopt);
    // The window looks the chosen item up in this list of its own, so the list is emptied along
    // with the box.
    state().outputs.clear();
    pick(id::microphone, 1);
    EXPECT_EQ(state().action_notice, choose_both);
    EXPECT_FALSE(std::filesystem::exists(file("audio.json")));
    EXPECT_TRUE(boxes.boxes.empty());
    // Headphones chosen but beyond the list the window holds count as none, too.
    choices(control(id::headphones), test_outputs(), 1);
    // The box shows item 1 while the window's list is still empty. The index has to be checked
    // against that list and not against the box.
    pick(id::microphone, 0);
    EXPECT_EQ(state().action_notice, choose_both);
    EXPECT_FALSE(std::filesystem::exists(file("audio.json")));
}

TEST_F(WindowAudio, DuringACallOrARingOnlyTheSidetoneBoxSaves) {
    ASSERT_NO_FATAL_FAILURE(open_ready());
    // One row is busy without ringing and the other rings without being busy, so each state has to
    // lock the boxes by itself.
    const struct {
        const char* name;
        bool busy;
        bool incoming;
        int sidetone_item;
        std::string bytes;
    } rows[] = {
        {"call", true, false, 2, "20"},
        {"ringing", false, true, 3, "30"},
    };
    for (const auto& row : rows) {
        set_view([&](voice_call::View& v) {
            v.busy = row.busy;
            v.incoming = row.incoming;
        });
        // A text the window never writes; finding it unchanged shows that the picks were ignored
        // altogether.
        state().action_notice = "before";
        // These picks go past the disabled state, so the handler itself has to refuse them. The
        // loop further down checks that the boxes are disabled as well.
        for (int box : {id::microphone, id::headphones, id::ring_output, id::ring_volume}) pick(box, 1);
        EXPECT_FALSE(std::filesystem::exists(file("audio.json"))) << row.name;
        EXPECT_FALSE(std::filesystem::exists(file("ring.json"))) << row.name;
        EXPECT_EQ(state().action_notice, "before") << row.name;

        for (int box : {id::microphone, id::headphones, id::ring_output, id::ring_volume})
            EXPECT_FALSE(control(box)->isEnabled()) << row.name << " " << box;
        EXPECT_TRUE(control(id::sidetone)->isEnabled()) << row.name;
        pick(id::sidetone, row.sidetone_item);
        EXPECT_EQ(read("sidetone.json"), row.bytes) << row.name;
        // The level in use changes together with the file: item 2 gives 20 in both.
        EXPECT_EQ(std::to_string(voice_audio::SIDETONE.load()), row.bytes) << row.name;
        EXPECT_EQ(state().action_notice, sidetone_saved) << row.name;
    }
    EXPECT_TRUE(boxes.boxes.empty());
    // The level belongs to the whole process, so going back to Off also keeps it from carrying
    // over into later tests.
    pick(id::sidetone, 0);
    EXPECT_EQ(read("sidetone.json"), "0");
}

TEST_F(WindowAudio, AChoiceTheFolderCannotTakeSaysSoAndShowsTheError) {
    ASSERT_NO_FATAL_FAILURE(open_ready());
    // The blocks have to be in place before the table below, which gets its expected texts by
    // making the same saves fail. Asking a successful save for its error would not be valid.
    block(file("audio.json"));
    block(file("ring.json"));
    block(file("sidetone.json"));
    const ringtone::Settings ring_before = state().ring;
    const struct {
        int box;
        int item;
        std::string error;
    } rows[] = {
        {id::microphone, 1, voice_audio::save({test_inputs()[1], test_outputs()[0]}).error().text()},
        {id::headphones, 1, voice_audio::save({test_inputs()[1], test_outputs()[1]}).error().text()},
        {id::ring_output, 1, ringtone::save({test_outputs()[0], 70}).error().text()},
        {id::ring_volume, 2, ringtone::save({test_outputs()[0], 20}).error().text()},
    };
    for (const auto& row : rows) {
        boxes.boxes.clear();
        state().action_notice.clear();
        // A failed pick stays selected in its box, so the volume row's expected text comes from a
        // save with the output picked one row earlier.
        pick(row.box, row.item);
        EXPECT_EQ(state().action_notice, not_saved) << row.box;
        ASSERT_EQ(boxes.boxes.size(), 1U) << row.box;
        EXPECT_EQ(boxes.boxes[0].text, row.error);
        EXPECT_FALSE(row.error.empty());
    }
    // A ring choice that was not saved is not what the window rings with.
    EXPECT_EQ(state().ring, ring_before);

    boxes.boxes.clear();
    // The sidetone box differs from the others on failure: the error is shown, but the notice
    // stays as it was.
    state().action_notice = "before";
    pick(id::sidetone, 1);
    ASSERT_EQ(boxes.boxes.size(), 1U);
    // Item 1 is 10 %, hence the 10.
    EXPECT_EQ(boxes.boxes[0].text, voice_audio::save_sidetone(10).error().text());
    EXPECT_EQ(state().action_notice, "before");

    // Test Ring saves first and stops at the error.
    boxes.boxes.clear();
    click(id::test_ring);
    // Exactly one box, the save error for what the boxes show now: output item 1 and volume item
    // 2, which is 20 %.
    ASSERT_EQ(boxes.boxes.size(), 1U);
    EXPECT_EQ(boxes.boxes[0].text, ringtone::save({test_outputs()[0], 20}).error().text());
}

TEST_F(WindowAudio, SavingRingAndSpeechNamesWhatIsMissing) {
    ASSERT_NO_FATAL_FAILURE(open_ready());
    // Sets the box without activated(), so nothing is saved on the way and the direct calls below
    // are the only attempts.
    const auto set_item = [this](int box, int item) {
        static_cast<QComboBox*>(control(box))->setCurrentIndex(item);
    };
    // An index of -1 leaves a box without a selection. In the middle row the box shows item 2,
    // which means outputs[1], while the window holds a single output, so the item points past the
    // list.
    const struct {
        const char* name;
        int ring_item;
        int volume_item;
        std::size_t outputs;
        std::string_view error;
    } rows[] = {
        {"no ring output", -1, 7, 2, "The saved ringing output is unavailable. Choose a device."},
        {"ring output past the list", 2, 7, 1, "Choose an available ringing output."},
        {"no volume", 1, -1, 2, "Choose a ringtone volume."},
    };
    for (const auto& row : rows) {
        set_item(id::ring_output, row.ring_item);
        set_item(id::ring_volume, row.volume_item);
        auto outputs = test_outputs();
        outputs.resize(row.outputs);
        state().outputs = outputs;
        const auto saved = state().save_ring();
        ASSERT_FALSE(saved) << row.name;
        EXPECT_EQ(saved.error().text(), row.error) << row.name;
        EXPECT_FALSE(std::filesystem::exists(file("ring.json"))) << row.name;
    }
    // The microphone is still selected; one missing device is enough to refuse the save.
    set_item(id::headphones, -1);
    const auto speech = state().save_speech();
    ASSERT_FALSE(speech);
    EXPECT_EQ(speech.error().text(), "Choose both a microphone and a playback device.");
    EXPECT_FALSE(std::filesystem::exists(file("audio.json")));
}

TEST_F(WindowAudio, TestRingSavesTheRingChoiceThenRingsUnlessSilent) {
    ASSERT_NO_FATAL_FAILURE(open_ready());
    // No activated() is sent, so the choice is still unsaved when Test Ring is clicked and the
    // file checked below can only come from that click.
    static_cast<QComboBox*>(control(id::ring_output))->setCurrentIndex(2);
    static_cast<QComboBox*>(control(id::ring_volume))->setCurrentIndex(0);
    click(id::test_ring);
    EXPECT_EQ(box_texts(), std::vector<std::string>{std::string(volume_zero)});
    // Zero is a valid volume to save. The file is written although the test then refuses to ring.
    EXPECT_EQ(read("ring.json"), ring_json({test_outputs()[1], 0}));
    EXPECT_EQ(state().action_notice, ring_saved);

    boxes.boxes.clear();
    static_cast<QComboBox*>(control(id::ring_volume))->setCurrentIndex(5);
    click(id::test_ring);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(read("ring.json"), ring_json({test_outputs()[1], 50}));
    // The window's own setting follows the save, so later rings use 50 % as well.
    EXPECT_EQ(state().ring, (ringtone::Settings{test_outputs()[1], 50}));
}

TEST_F(WindowAudio, TheAudioTestsNeedBothDevicesThenSendTheirCommand) {
    ASSERT_NO_FATAL_FAILURE(open_ready());
    const voice_audio::Selection chosen{test_inputs()[1], test_outputs()[1]};
    for (int button : {id::test_microphone, id::test_headphones}) {
        // Brings back a full selection for the second button, after the first round has changed
        // it.
        select_devices();
        boxes.boxes.clear();
        static_cast<QComboBox*>(control(id::microphone))->setCurrentIndex(-1);
        click(button);
        EXPECT_EQ(box_texts(), std::vector<std::string>{std::string(choose_first)}) << button;
        // Refused before anything is sent: no command is queued and the view does not turn busy.
        EXPECT_FALSE(session->receiver->try_recv().has_value()) << button;
        EXPECT_FALSE(state().view->copy().busy);

        choices(control(id::microphone), test_inputs(), 1);
        choices(control(id::headphones), test_outputs(), 1);
        // Marks a field the click must leave alone while it sets the status and the busy flag.
        set_view([](voice_call::View& v) { v.detail = "kept"; });
        click(button);
        const auto view = state().view->copy();
        EXPECT_EQ(view.status, "Starting audio test…") << button;
        EXPECT_TRUE(view.busy);
        EXPECT_FALSE(view.incoming);
        EXPECT_EQ(view.detail, "kept");
        // The refresh has locked the controls before the worker took the command.
        EXPECT_FALSE(control(id::test_microphone)->isEnabled());
        EXPECT_FALSE(control(id::microphone)->isEnabled());
        auto sent = session->receiver->try_recv();
        ASSERT_TRUE(sent.has_value()) << button;
        if (button == id::test_microphone) {
            // get_if() gives null if the command is of another kind, so this also proves that the
            // button sent its own command.
            const auto* test = std::get_if<voice_call::TestMicrophone>(&*sent);
            ASSERT_NE(test, nullptr);
            EXPECT_EQ(test->selection, chosen);
        } else {
            const auto* test = std::get_if<voice_call::TestPlayback>(&*sent);
            ASSERT_NE(test, nullptr);
            EXPECT_EQ(test->selection, chosen);
        }
        // One click queues one command and no more.
        EXPECT_FALSE(session->receiver->try_recv().has_value());
        // No worker runs here to end the test, so busy is cleared by hand. Otherwise the next
        // button would be disabled and click() would fail.
        set_view([](voice_call::View& v) { v.busy = false; });
    }
}

TEST_F(WindowAudio, SaveAndContinueSavesEverythingOrStaysOnTheAudioPage) {
    ASSERT_NO_FATAL_FAILURE(open_ready());
    // Forces the Audio page, as a start without saved choices would. The scroll offset is there to
    // show, at the end, that leaving the page resets it.
    state().needs_audio = true;
    state().scroll = 40;
    state().update();
    ASSERT_EQ(state().page(), Page::Audio);

    // Without headphones nothing is saved and the page stays.
    static_cast<QComboBox*>(control(id::headphones))->setCurrentIndex(-1);
    click(id::save_continue);
    EXPECT_EQ(state().action_notice, save_all_three);
    EXPECT_EQ(box_texts(), std::vector<std::string>{"Choose both a microphone and a playback device."});
    EXPECT_EQ(state().page(), Page::Audio);
    EXPECT_TRUE(state().needs_audio);

    // A ring file that cannot be written also keeps the page, after the devices were saved.
    boxes.boxes.clear();
    static_cast<QComboBox*>(control(id::headphones))->setCurrentIndex(1);
    // Only the ring save can fail now. The devices are saved before it, so audio.json is there
    // although the page stays.
    block(file("ring.json"));
    click(id::save_continue);
    EXPECT_EQ(state().action_notice, save_all_three);
    ASSERT_EQ(boxes.boxes.size(), 1U);
    EXPECT_EQ(boxes.boxes[0].text, ringtone::save({std::nullopt, 70}).error().text());
    EXPECT_EQ(state().page(), Page::Audio);
    // The microphone was never changed and headphones item 1 is the second output.
    EXPECT_EQ(read("audio.json"), speech_json({test_inputs()[0], test_outputs()[1]}));

    boxes.boxes.clear();
    // The block is a folder with another folder in it, which a plain remove() would refuse.
    std::filesystem::remove_all(file("ring.json"));
    click(id::save_continue);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(read("ring.json"), ring_json({std::nullopt, 70}));
    EXPECT_FALSE(state().needs_audio);
    EXPECT_EQ(state().action_notice, "Audio choices saved");
    EXPECT_EQ(state().chosen_page, Page::Main);
    EXPECT_EQ(state().page(), Page::Main);
    EXPECT_EQ(state().scroll, 0);
}

TEST_F(WindowAudio, SettingsAndBackKeepThePreferenceOfWhereToOpen) {
    ASSERT_NO_FATAL_FAILURE(open_ready());
    // Settings is opened from Audio here, so the saved preference cannot depend on coming from
    // Main.
    click(id::audio_settings);
    EXPECT_EQ(state().page(), Page::Audio);

    click(id::settings);
    EXPECT_EQ(state().page(), Page::Setup);
    EXPECT_EQ(fixtures::read_file(preferences()), R"({"settings_expanded":true})");
    EXPECT_TRUE(settings_expanded());

    // Back from Settings has to clear this flag; otherwise Audio would be forced in place of Main.
    state().needs_audio = true;
    click(id::back);
    EXPECT_EQ(fixtures::read_file(preferences()), R"({"settings_expanded":false})");
    EXPECT_FALSE(state().needs_audio);
    EXPECT_EQ(state().page(), Page::Main);

    // Back from any other page leaves the file alone.
    std::filesystem::remove(preferences());
    state().go_to(Page::History, false);
    click(id::back);
    EXPECT_EQ(state().page(), Page::Main);
    EXPECT_FALSE(std::filesystem::exists(preferences()));
    EXPECT_TRUE(boxes.boxes.empty());

    // A preference that cannot be written is shown; the page changes all the same.
    block(preferences());
    // The expected text comes from a save that fails on the same blocked path.
    const std::string error = save_settings_expanded(true).error().text();
    click(id::settings);
    EXPECT_EQ(box_texts(), std::vector<std::string>{error});
    EXPECT_EQ(state().page(), Page::Setup);
    click(id::back);
    // Two errors, because both clicks write the preference: Settings stores true and Back from
    // Settings stores false. The boxes are not emptied in between.
    EXPECT_EQ(box_texts(), (std::vector<std::string>{error, error}));
    EXPECT_EQ(state().page(), Page::Main);
}

TEST_F(WindowAudio, PageButtonsGoToTheTopOfTheirPage) {
    ASSERT_NO_FATAL_FAILURE(open_ready());
    // A low client area makes the pages taller than the window, so that there is something to
    // scroll.
    resize_client(720, 340);
    const struct {
        int button;
        Page page;
    } rows[] = {{id::audio_settings, Page::Audio}, {id::settings, Page::Setup}, {id::back, Page::Main}};
    for (const auto& row : rows) {
        state().scroll = 100;
        state().layout();
        // The offset has to survive the layout; if it were already 0, the check after the click
        // would prove nothing.
        ASSERT_GT(state().scroll, 0) << row.button;
        click(row.button);
        EXPECT_EQ(state().chosen_page, row.page) << row.button;
        EXPECT_EQ(state().scroll, 0) << row.button;
    }
}

TEST_F(WindowAudio, InReviewThePagesMoveAndNothingIsWritten) {
    ASSERT_NO_FATAL_FAILURE(open_window({"--visual-review", "audio"}));
    // These files come from the set-up. They go once the window has opened, so any found at the
    // end was written by the review.
    for (const char* name : {"audio.json", "ring.json", "sidetone.json"}) std::filesystem::remove(file(name));
    ASSERT_EQ(state().page(), Page::Audio);
    // The level is compared with its earlier value and not with 0, as it is shared by the whole
    // process.
    const std::string sidetone_before = std::to_string(voice_audio::SIDETONE.load());
    pick(id::sidetone, 2);
    EXPECT_EQ(std::to_string(voice_audio::SIDETONE.load()), sidetone_before);
    click(id::save_continue);
    // Saving in review moves on and shows the usual notice without writing a file.
    EXPECT_EQ(state().page(), Page::Main);
    EXPECT_EQ(state().action_notice, "Audio choices saved");
    click(id::settings);
    EXPECT_EQ(state().page(), Page::Setup);
    click(id::back);
    EXPECT_EQ(state().page(), Page::Main);
    for (const auto& name : {"audio.json", "ring.json", "sidetone.json"})
        EXPECT_FALSE(std::filesystem::exists(file(name))) << name;
    EXPECT_FALSE(std::filesystem::exists(preferences()));
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(WindowAudio, RefreshListsDevicesThatCameAfterStartUp) {
    ASSERT_NO_FATAL_FAILURE(open_window());
    enable_calling();
    // Created after the window has opened, so the start-up listing cannot contain these devices.
    // The object has to live through the refresh and the checks.
    const pulse_fixture::Devices added;
    click(id::refresh);
    const auto has = [](const std::vector<voice_audio::Endpoint>& list, const voice_audio::Endpoint& wanted) {
        return std::find(list.begin(), list.end(), wanted) != list.end();
    };
    EXPECT_TRUE(has(state().inputs, added.microphone));
    EXPECT_TRUE(has(state().outputs, added.speaker));
    auto* microphones = static_cast<QComboBox*>(control(id::microphone));
    // findText() gives -1 for a missing name, so 0 or more means the device is in the box itself
    // and not only in the window's list.
    EXPECT_GE(microphones->findText(brand::qt(added.microphone.name)), 0);
    auto* ring_outputs = static_cast<QComboBox*>(control(id::ring_output));
    // One more than the devices, for the default output at the top.
    EXPECT_EQ(ring_outputs->count(), static_cast<int>(state().outputs.size()) + 1);
    EXPECT_EQ(brand::utf8(ring_outputs->itemText(0)), default_output);
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(WindowAudio, ARefreshWithoutTheAudioServerKeepsTheListsAndSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(open_ready());
    // The PulseAudio client reads this variable to find its server, and nothing listens at that
    // path. It is set after the window has opened, so only the refresh fails.
    const fixtures::ScopedEnv gone{"PULSE_SERVER", "unix:" + (profile.root() / "no-server").string()};
    click(id::refresh);
    EXPECT_EQ(state().action_notice, "Audio devices could not be refreshed.");
    ASSERT_EQ(boxes.boxes.size(), 1U);
    EXPECT_TRUE(boxes.boxes[0].text.starts_with("Could not read your audio devices.\n\n"))
        << boxes.boxes[0].text;
    // Longer than the fixed part means that the reason follows it.
    EXPECT_GT(boxes.boxes[0].text.size(), std::string_view("Could not read your audio devices.\n\n").size());
    // A failed listing must not empty what the window already holds, or the selection checked
    // below would be lost.
    EXPECT_EQ(state().inputs, test_inputs());
    EXPECT_EQ(state().outputs, test_outputs());
    EXPECT_EQ(state().selection(), (voice_audio::Selection{test_inputs()[0], test_outputs()[0]}));
}

}  // namespace
