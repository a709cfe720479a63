// The ringer's decisions without audio (the gate, the control snapshot and one tick's
// action as tables of cases) and ring.json byte for byte with its reading rules.
#include "audio/ringtone.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <thread>

#include "audio/ring_state.h"
#include "platform/fake_audio.h"
#include "support/fixtures.h"

namespace {

using namespace std::chrono_literals;
using ring_state::Change;
using ringtone::Action;
using ringtone::Clock;

// One gate goes through the rows in order, so each row starts from the state the one before left
// and cannot be moved or removed on its own. update() reports the transition and ringing() the
// state after it: A, then A again, gives ring and then unchanged, with A ringing both times.
TEST(RingGate, RingsEachNewCallOnceAndNeverTheSilencedOne) {
    struct Step {
        std::optional<std::string> silence;
        std::optional<std::string> incoming;
        Change change;
        std::optional<std::string> ringing;
    };
    const Step steps[] = {
        {{}, {}, Change::unchanged, {}},    // nothing rings, nothing to stop
        {{}, "A", Change::ring, "A"},       // a new call
        {{}, "A", Change::unchanged, "A"},  // the same call goes on ringing
        {{}, "B", Change::ring, "B"},       // another call replaces it
        {{}, {}, Change::stop, {}},         // gone
        {{}, {}, Change::unchanged, {}},    // stays stopped
        {{}, "A", Change::ring, "A"},       // A again: not silenced, rings
        {"A", "A", Change::stop, {}},       // silenced while ringing: stops
        {{}, "A", Change::unchanged, {}},   // and never rings again
        {{}, "B", Change::ring, "B"},       // a new call still rings
        {{}, "A", Change::stop, {}},        // the silenced A counts as none: B stops
    };
    ring_state::RingGate gate;
    int index = 0;
    for (const auto& step : steps) {
        // Runs before update(), so a silence and the same call in one row yield stop at once. Most
        // rows pass no silence, which must leave the remembered call alone.
        gate.silence(step.silence);
        EXPECT_EQ(gate.update(step.incoming), step.change) << "step " << index;
        EXPECT_EQ(gate.ringing(), step.ringing) << "step " << index;
        ++index;
    }
    // Only the last silenced call is remembered; silencing none keeps it.
    gate.silence(std::nullopt);
    EXPECT_EQ(gate.silenced(), "A");
    gate.silence("B");
    // Silencing B has replaced A as the remembered call, so A may ring again. B then counts as no
    // call, and that stops A.
    EXPECT_EQ(gate.update("A"), Change::ring);
    EXPECT_EQ(gate.update("B"), Change::stop);
}

voice_call::View view_of(bool incoming, bool busy, std::string call_id = "") {
    voice_call::View view;
    view.incoming = incoming;
    view.busy = busy;
    view.call_id = std::move(call_id);
    return view;
}

// take() returns a snapshot and also changes the control it came from: the pending silence is
// moved out, and a showing call (incoming or busy) clears the test. Settings and generation are
// passed on as they are.
TEST(RingerControl, ACallShowingCancelsTheTestAndThePendingSilenceIsTakenOnce) {
    const auto started = Clock::now();
    const std::pair<voice_call::View, bool> cases[] = {
        {view_of(false, false), true},  // nothing showing: the test goes on
        {view_of(true, false, "c1"), false},
        {view_of(false, true), false},
        {view_of(true, false, ""), false},  // incoming without an id still cancels the test
    };
    for (const auto& [view, test_kept] : cases) {
        ringtone::Control control{{std::nullopt, 40}, "c1", started, 3};
        const auto snapshot = ringtone::take(control, view);
        EXPECT_EQ(snapshot.settings, (ringtone::Settings{std::nullopt, 40}));
        EXPECT_EQ(snapshot.generation, 3u);
        EXPECT_EQ(snapshot.silence, "c1");
        EXPECT_EQ(control.pending_silence, std::nullopt);
        EXPECT_EQ(snapshot.test_started.has_value(), test_kept);
        // The test is cleared in the control too, not just in the snapshot, so it does not come
        // back once the call is gone.
        EXPECT_EQ(control.test_started.has_value(), test_kept);
        EXPECT_EQ(ringtone::take(control, view).silence, std::nullopt);
    }
}

// One tick of the ringer thread: the state before, what it sees, what it does and the state
// after. Times are seconds after the test started (none: no test).
struct TickCase {
    const char* name;
    // before
    std::optional<std::string> ringing;
    std::optional<std::string> silenced;
    bool test_ringing;
    // The last settings generation acted on. A generation that differs restarts a running test,
    // while a call ring with an output just takes over the number.
    std::uint64_t acknowledged;
    // Whether an output is open when the tick begins. A ring can be in progress without one: a
    // call whose output failed and a test at volume 0 have none.
    bool has_output;
    // seen
    bool incoming;
    bool busy;
    std::string call_id;
    std::optional<std::string> silence;
    std::uint64_t generation;
    // Counted back from a common now; 4.9 keeps the test and 5.0 ends it, so the limit itself is
    // outside the test.
    std::optional<double> test_age_s;
    // done
    Action action;
    std::optional<std::string> ringing_after;
    bool test_ringing_after;
    std::uint64_t acknowledged_after;
};

// Some rows give decide() a test time that take() would already have cleared, such as a new call
// during a test 2.0 s old, so the priority of a call over a test is checked here on its own.
TEST(RingerDecision, EveryBranchOfOneTick) {
    // Values follow the field order: the name, five before, six seen, four done. In "a call that
    // stops during a running test resumes the test" c1 rings with an output, no call shows, the
    // generation is 2 against an acknowledged 0 and the test is 1.0 s old; the tick asks for ring,
    // with no call ringing, test_ringing set and 2 acknowledged. At 5.0 s the same state gives
    // drop, no test and an acknowledged generation still at 0.
    const TickCase cases[] = {
        {"idle stays idle", {}, {}, false, 0, false, false, false, "", {}, 0, {}, Action::keep, {}, false, 0},
        {"a new call rings",
         {},
         {},
         false,
         0,
         false,
         true,
         false,
         "c1",
         {},
         0,
         {},
         Action::ring,
         "c1",
         false,
         0},
        {"incoming without an id does not ring",
         {},
         {},
         false,
         0,
         false,
         true,
         false,
         "",
         {},
         0,
         {},
         Action::keep,
         {},
         false,
         0},
        {"a ringing call keeps its output and is checked",
         "c1",
         {},
         false,
         0,
         true,
         true,
         false,
         "c1",
         {},
         0,
         {},
         Action::keep,
         "c1",
         false,
         0},
        {"new settings during a call ring keep the output",
         "c1",
         {},
         false,
         0,
         true,
         true,
         false,
         "c1",
         {},
         1,
         {},
         Action::keep,
         "c1",
         false,
         1},
        {"a failed call ring is not retried",
         "c1",
         {},
         false,
         0,
         false,
         true,
         false,
         "c1",
         {},
         1,
         {},
         Action::keep,
         "c1",
         false,
         0},
        {"another call id restarts the ring",
         "c1",
         {},
         false,
         0,
         true,
         true,
         false,
         "c2",
         {},
         0,
         {},
         Action::ring,
         "c2",
         false,
         0},
        {"a new call replaces a test ring",
         {},
         {},
         true,
         1,
         true,
         true,
         false,
         "c1",
         {},
         1,
         2.0,
         Action::ring,
         "c1",
         false,
         1},
        {"answered: the ring stops",
         "c1",
         {},
         false,
         0,
         true,
         false,
         true,
         "",
         {},
         0,
         {},
         Action::drop,
         {},
         false,
         0},
        {"gone: the ring stops",
         "c1",
         {},
         false,
         0,
         true,
         false,
         false,
         "",
         {},
         0,
         {},
         Action::drop,
         {},
         false,
         0},
        {"silenced: the ring stops",
         "c1",
         {},
         false,
         0,
         true,
         true,
         false,
         "c1",
         "c1",
         0,
         {},
         Action::drop,
         {},
         false,
         0},
        {"the silenced call never rings again",
         {},
         "c1",
         false,
         0,
         false,
         true,
         false,
         "c1",
         {},
         0,
         {},
         Action::keep,
         {},
         false,
         0},
        {"a call that stops during a running test resumes the test",
         "c1",
         {},
         false,
         0,
         true,
         false,
         false,
         "",
         {},
         2,
         1.0,
         Action::ring,
         {},
         true,
         2},
        {"a call that stops after the test's 5 s ends quietly",
         "c1",
         {},
         false,
         0,
         true,
         false,
         false,
         "",
         {},
         2,
         5.0,
         Action::drop,
         {},
         false,
         0},
        {"test starts", {}, {}, false, 0, false, false, false, "", {}, 1, 0.0, Action::ring, {}, true, 1},
        {"test goes on", {}, {}, true, 1, true, false, false, "", {}, 1, 4.9, Action::keep, {}, true, 1},
        {"test at volume 0 goes on without output",
         {},
         {},
         true,
         1,
         false,
         false,
         false,
         "",
         {},
         1,
         1.0,
         Action::keep,
         {},
         true,
         1},
        {"test ends after 5 whole seconds",
         {},
         {},
         true,
         1,
         true,
         false,
         false,
         "",
         {},
         1,
         5.0,
         Action::drop,
         {},
         false,
         1},
        {"test pressed again restarts",
         {},
         {},
         true,
         1,
         true,
         false,
         false,
         "",
         {},
         2,
         3.0,
         Action::ring,
         {},
         true,
         2},
        {"settings changed during a test restart it",
         {},
         {},
         true,
         2,
         true,
         false,
         false,
         "",
         {},
         3,
         3.0,
         Action::ring,
         {},
         true,
         3},
        {"a test during a call does not ring",
         {},
         {},
         false,
         0,
         false,
         false,
         true,
         "",
         {},
         1,
         0.0,
         Action::keep,
         {},
         false,
         0},
        {"a test ring stops when a call gets busy",
         {},
         {},
         true,
         1,
         true,
         false,
         true,
         "",
         {},
         1,
         1.0,
         Action::drop,
         {},
         false,
         1},
        {"silence ends a running test",
         {},
         {},
         true,
         1,
         true,
         false,
         false,
         "",
         "c9",
         1,
         {},
         Action::drop,
         {},
         false,
         1},
    };
    // One reading of the clock serves all rows, so the ages are exact and the 5.0 rows sit right
    // on the limit.
    const auto now = Clock::now();
    for (const auto& c : cases) {
        ringtone::ThreadState state;
        // The state before is reached through the gate's own calls, the silenced call first. Were
        // it the ringing one too, update() would not ring it, so a row has to name two different
        // calls or leave one out.
        state.gate.silence(c.silenced);
        if (c.ringing) state.gate.update(c.ringing);
        state.test_ringing = c.test_ringing;
        state.acknowledged = c.acknowledged;
        ringtone::Snapshot snapshot;
        snapshot.generation = c.generation;
        snapshot.silence = c.silence;
        if (c.test_age_s)
            snapshot.test_started = now - std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(*c.test_age_s));
        // decide() both returns the action and updates the state, hence the checks of gate, test
        // flag and acknowledged generation as well. ring means a new start even when something
        // rings already, and keep can also mean that nothing plays.
        const auto action =
            ringtone::decide(state, view_of(c.incoming, c.busy, c.call_id), snapshot, now, c.has_output);
        EXPECT_EQ(action, c.action) << c.name;
        EXPECT_EQ(state.gate.ringing(), c.ringing_after) << c.name;
        EXPECT_EQ(state.test_ringing, c.test_ringing_after) << c.name;
        EXPECT_EQ(state.acknowledged, c.acknowledged_after) << c.name;
    }
}

// Default settings have no output and volume 70. The bytes use two spaces per level and no final
// newline; quotes are escaped and letters outside ASCII stay as they are.
TEST(RingSettingsFile, BytesForEveryShape) {
    const std::pair<ringtone::Settings, std::string_view> cases[] = {
        {{}, "{\n  \"output\": null,\n  \"volume\": 70\n}"},
        {{voice_audio::Endpoint{"alsa_output.usb", "USB Headset \"Pro\""}, 0},
         "{\n  \"output\": {\n    \"id\": \"alsa_output.usb\",\n    \"name\": \"USB Headset \\\"Pro\\\"\"\n  "
         "},\n"
         "  \"volume\": 0\n}"},
        {{voice_audio::Endpoint{"s", "Kopfhörer"}, 100},
         "{\n  \"output\": {\n    \"id\": \"s\",\n    \"name\": \"Kopfhörer\"\n  },\n  \"volume\": 100\n}"},
    };
    for (const auto& [settings, bytes] : cases) {
        EXPECT_EQ(ringtone::settings_json(settings).value(), bytes);
        EXPECT_EQ(ringtone::parse(bytes).value(), settings);
    }
}

TEST(RingSettingsFile, ReadingRules) {
    const ringtone::Settings usb{voice_audio::Endpoint{"u", "USB"}, 55};
    // Keys may come in any order and unknown ones are skipped, even when repeated, as with theme.
    // Arrays are read by position, output first and then volume, for the whole value and likewise
    // for the endpoint inside it. -0 reads as 0.
    const std::pair<std::string_view, ringtone::Settings> accepted[] = {
        {R"({"volume": 30})", {std::nullopt, 30}},
        {R"({"output": null, "volume": 0})", {std::nullopt, 0}},
        {R"({"volume": 55, "output": {"name": "USB", "id": "u", "extra": 1}, "theme": "x", "theme": "y"})",
         usb},
        {R"([{"id": "u", "name": "USB"}, 55])", usb},
        {R"([["u", "USB"], 55])", usb},
        {R"([null, 100])", {std::nullopt, 100}},
        {" {\"volume\": -0} \n", {std::nullopt, 0}},
    };
    for (const auto& [text, settings] : accepted) {
        auto parsed = ringtone::parse(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error().text();
        EXPECT_EQ(*parsed, settings) << text;
    }

    // Whole numbers outside 0 to 100 get the range message, including negative ones and
    // 18446744073709551615, the largest unsigned 64-bit value; fractions and strings get a type
    // message. 256 matters because, cut to eight bits before the check, it would pass as 0. Known
    // keys, unlike unknown ones, must not repeat, and volume is required while output may be
    // missing.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {R"({"volume": 101})", "Invalid ringtone volume"},
        {R"({"volume": 255})", "Invalid ringtone volume"},
        {R"({"volume": 256})", "Invalid ringtone volume"},
        {R"({"volume": -1})", "Invalid ringtone volume"},
        {R"([null, 18446744073709551615])", "Invalid ringtone volume"},
        {R"({"volume": 70.5})", "invalid type: floating point `70.5`, expected u64"},
        {R"({"volume": "70"})", "invalid type: string \"70\", expected u64"},
        {R"({"output": null})", "missing field `volume`"},
        {R"({})", "missing field `volume`"},
        {R"({"volume": 1, "volume": 2})", "duplicate field `volume`"},
        {R"({"output": null, "output": null, "volume": 2})", "duplicate field `output`"},
        {R"({"output": {"id": "a", "id": "b", "name": "n"}, "volume": 2})", "duplicate field `id`"},
        {R"({"output": {"id": "a"}, "volume": 2})", "missing field `name`"},
        {R"({"output": {"id": 1, "name": "n"}, "volume": 2})",
         "invalid type: integer `1`, expected a string"},
        {R"({"output": "default", "volume": 2})",
         "invalid type: string \"default\", expected struct Endpoint"},
        {R"([null])", "invalid length 1, expected struct Settings with 2 elements"},
        {R"(70)", "invalid type: integer `70`, expected struct Settings"},
    };
    for (const auto& [text, message] : refused) {
        auto parsed = ringtone::parse(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().text(), message) << text;
    }
    // Syntax errors carry the reader's text; a byte-order mark is not JSON text.
    for (std::string_view text :
         {"", "{\"volume\": 70", "{\"volume\": 70} x", "\xEF\xBB\xBF{\"volume\": 70}"}) {
        // Covers empty input, a missing brace, text after the value and the byte-order mark. Only
        // the error's kind and the presence of a text are compared, so the wording is free to
        // change.
        auto parsed = ringtone::parse(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().kind(), error::Kind::json) << text;
        EXPECT_FALSE(parsed.error().text().empty());
    }
}

TEST(RingSettingsFile, SavedInTheVoiceFolderAndLoadedBack) {
    fixtures::Profile profile;
    const auto file = profile.voice() / "ring.json";
    EXPECT_EQ(ringtone::path().value(), file);
    // A missing file is no error when loading, so this call is what tells it from a file that
    // holds the defaults.
    EXPECT_FALSE(ringtone::has_saved_settings());
    EXPECT_EQ(ringtone::load().value(), ringtone::Settings{}) << "no file: the defaults";

    const ringtone::Settings settings{voice_audio::Endpoint{"sink", "Speakers"}, 35};
    ASSERT_TRUE(ringtone::save(settings));
    EXPECT_TRUE(ringtone::has_saved_settings());
    EXPECT_EQ(fixtures::read_file(file), ringtone::settings_json(settings).value());
    EXPECT_EQ(ringtone::load().value(), settings);
    ASSERT_TRUE(ringtone::save({}));
    EXPECT_EQ(fixtures::read_file(file), "{\n  \"output\": null,\n  \"volume\": 70\n}");

    fixtures::write_file(file, R"({"volume": 101})");
    // A file with bad content is reported and does not fall back to the defaults, unlike a missing
    // one.
    EXPECT_EQ(ringtone::load().error().text(), "Invalid ringtone volume");
    fixtures::write_file(file, R"({"output": null})");
    EXPECT_EQ(ringtone::load().error().text(), "missing field `volume`");
}

TEST(RingSettingsFile, ReadAndWriteFailuresKeepTheirTextsAndLeaveNoTemporaryFile) {
    fixtures::Profile profile;
    const auto file = profile.voice() / "ring.json";
    // ring.json as a folder: reading it and moving a file onto it both fail.
    std::filesystem::create_directories(file / "inside");
    auto loaded = ringtone::load();
    ASSERT_FALSE(loaded);
    // The kind is other rather than json because the failure comes from reading, before there is
    // any text to parse.
    EXPECT_EQ(loaded.error().kind(), error::Kind::other) << loaded.error().text();
    auto saved = ringtone::save({});
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().os_code(), 0) << saved.error().text();
    // A save that fails must clear up after itself: the folder still holds ring.json and nothing
    // else.
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(profile.voice())) {
        EXPECT_EQ(entry.path().filename(), "ring.json");
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "no temporary file beside ring.json";

    // With all three variables unset no path can be formed. load() then fails instead of giving
    // the defaults as it does for a missing file, while has_saved_settings() can only answer
    // false.
    fixtures::ScopedEnv no_data("LOCALAPPDATA", std::nullopt);
    fixtures::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    fixtures::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_FALSE(ringtone::path());
    EXPECT_FALSE(ringtone::has_saved_settings());
    EXPECT_FALSE(ringtone::load());
    EXPECT_FALSE(ringtone::save({}));
}

// Tests the condition before the clock, so it runs at least once even with a limit of 0, and once
// more after the last pause. A true result may therefore come slightly after the limit.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Sets both fields in one update, so the flag and its id belong together. The lambda moves from
// call_id, which it holds by reference, so it has to run once and before this function returns.
void show_incoming(voice_call::SharedView& view, std::string call_id) {
    view.update([&call_id](voice_call::View& v) {
        v.incoming = true;
        v.call_id = std::move(call_id);
    });
}

// The ringer thread on an audio server in memory: it follows the view, a failing device
// reports into ring_error without ending the thread, and destruction stops the tone.
TEST(RingerThread, FollowsTheViewAndSurvivesAFailingOutput) {
    auto server = fake_audio::Server::make();
    server->add(audio_device::Direction::render,
                {"bell", "Bell", audio_device::plain_format(3, 2, 48000, 32)});
    // bell is chosen by id and horn is the default, so the device that runs shows whether the
    // chosen output or the default was used.
    server->add(audio_device::Direction::render,
                {"horn", "Horn", audio_device::plain_format(3, 1, 48000, 32)});
    server->set_default(audio_device::Direction::render, "horn");
    auto view = voice_call::make_view();
    std::optional<ringtone::Ringer> ringer =
        ringtone::Ringer::start(view, {voice_audio::Endpoint{"bell", "Bell"}, 80}, server->connector());
    // Something that must not happen cannot be polled for, so this waits a fixed time before
    // looking.
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(server->running("bell")) << "nothing rings without a call";

    show_incoming(*view, "c1");
    ASSERT_TRUE(eventually([&] { return server->running("bell"); }));
    // The view still shows c1 while it is silenced, so the stop comes from the silence and not
    // from the call going away.
    ringer->silence("c1");
    ASSERT_TRUE(eventually([&] { return !server->running("bell"); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(server->running("bell")) << "a silenced call never rings again";

    // A new call rings; the device then fails: the text reaches the view, the thread lives on.
    show_incoming(*view, "c2");
    ASSERT_TRUE(eventually([&] { return server->running("bell"); }));
    server->fail("bell", "Entity killed (12)");
    ASSERT_TRUE(eventually([&] { return view->copy().ring_error == "Entity killed (12)"; }));
    // The call has to leave the view before test() below: a showing call cancels a test.
    view->update([](voice_call::View& v) {
        v.incoming = false;
        v.call_id.clear();
    });

    // A test ring on the default output empties ring_error and plays there.
    ringer->settings({std::nullopt, 80});
    ringer->test();
    ASSERT_TRUE(eventually([&] { return server->running("horn"); }));
    // Not polled: the text must be gone by the time the tone runs.
    EXPECT_EQ(view->copy().ring_error, "");
    // Destroys the ringer in place; the check that follows does not wait, so the destructor must
    // have stopped the output before it returns.
    ringer.reset();
    EXPECT_FALSE(server->running("horn")) << "destroying the ringer stops its output";
}

}  // namespace
