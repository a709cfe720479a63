// The refresh's decisions over view copies: the status and notice tables, enabled controls,
// the layout key, missed-call lines and their caption, the release-check controls and the
// guidance, every row; then that the window applies them.
#include "desktop/voice_desktop_refresh.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <cstdlib>
#include <ctime>

#include "desktop/window_fixture.h"
#include "support/fixtures.h"

namespace {

using namespace voice_desktop;
using voice_call::View;

// The expected wording is spelled out here instead of being read from the header, so an edited
// text in the window fails these tests until both are changed. Both the microphone and the
// playback failure map to this one sentence.
constexpr std::string_view audio_failed =
    "The audio test could not finish. Check your device selection and open Diagnostics for more information.";
constexpr std::string_view no_devices =
    "Connect your saved headset. Ferrolin will detect it automatically, or choose devices in Audio settings.";
constexpr std::string_view ring_attention = "Ringing needs attention. Open Diagnostics for the device error.";
constexpr std::string_view ready =
    "Ferrolin is ready. Choose Add contact / invite to exchange a pairing code. Both contact lists update "
    "automatically.";

// The baseline the tests copy and change: calling enabled, signalling up, and no call, no history
// and no error. Its status has to be one the status table knows, because the notice tests expect
// it to turn into "Choose a contact to start a call."
View idle_view() {
    View v;
    v.calling_enabled = true;
    v.signaling_up = true;
    v.status = "Calling enabled";
    return v;
}

// The devices flag stands by itself and is not worked out from microphone and headphones. A test
// that clears only one of those leaves devices true, so the tests below clear both where the case
// calls for it.
Selections all_chosen() {
    return {.devices = true,
            .microphone = true,
            .headphones = true,
            .ring_output = true,
            .contact = true,
            .contacts_empty = false};
}

// Matching is by prefix and by case: "Failed:" and "failed: media" give different sentences, while
// "FAILED: shouting" matches nothing and comes back unchanged. The reason after "Failed:" is
// trimmed on both sides and gets a full stop only if it lacks one. An unknown status, the empty
// one included, passes through as it is.
TEST(RefreshStatusTable, EveryRowAndItsEdges) {
    const struct {
        std::string_view status;
        std::string_view notice;
    } rows[] = {
        {"Microphone test failed: no device", audio_failed},
        {"Playback test failed: format", audio_failed},
        {"failed: media", "The call could not finish. Open Diagnostics for more information."},
        {"Microphone activity detected (peak 40%)",
         "Microphone activity detected. No audio was saved or sent."},
        {"Signaling unavailable: refused",
         "Unable to connect. Check your connection; Diagnostics has more information."},
        {"Failed:   service said no \t", "Call failed: service said no. Diagnostics has the full message."},
        {"Failed:", "Call failed: . Diagnostics has the full message."},
        // An error that is a sentence keeps its own full stop.
        {"Failed: Selected device unavailable: Desk. Choose it again in Audio settings.",
         "Call failed: Selected device unavailable: Desk. Choose it again in Audio settings. Diagnostics has "
         "the full message."},
        {voice_call::status::calling_enabled, "Choose a contact to start a call."},
        {"Connecting — preparing secure call", "Preparing your call…"},
        {"Connecting", "Connecting"},
        {"expired: no answer", "The call was not answered."},
        {"ended: by peer", "Call ended."},
        {"cancelled: by caller", "Call ended."},
        {"declined: busy", "declined: busy"},
        {"FAILED: shouting", "FAILED: shouting"},
        {"Connected", "Connected"},
        {"", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(status_notice(row.status), row.notice) << row.status;
}

// Most rows satisfy more than one rule, so the expected text shows which rule is tried first. The
// missing-devices text comes before the ring error, the ring error before the ready text, and the
// status table is the last resort.
TEST(RefreshNotice, RulesInOrder) {
    const auto with = [](auto change) {
        View v = idle_view();
        change(v);
        return v;
    };
    // Headphones go together with devices, so this is a selection in which a saved headset is
    // absent. The text for it is expected only while calling is enabled and no call is in
    // progress.
    Selections none = all_chosen();
    none.devices = false;
    none.headphones = false;
    Selections empty_contacts = all_chosen();
    empty_contacts.contacts_empty = true;
    // Built from the empty contact list, so the missing ring output is the one thing that keeps
    // the ready text away in its row.
    Selections no_ring = empty_contacts;
    no_ring.ring_output = false;
    const View ring_error = with([](View& v) { v.ring_error = "device gone"; });
    // Carries a ring error and a failed status at once. With devices chosen the ring text wins
    // over "Call failed: x."; without devices neither of them is shown.
    const View failed = with([](View& v) {
        v.ring_error = "device gone";
        v.status = "Failed: x";
    });
    const View busy = with([](View& v) {
        v.busy = true;
        v.status = "Connected";
    });
    const View down = with([](View& v) { v.signaling_up = false; });
    // Left without calling enabled, so even the selection with no devices yields the plain status
    // "Starting" and not the request to connect a headset.
    View starting;
    starting.status = "Starting";
    const struct {
        const char* name;
        View view;
        Page page;
        Selections selections;
        std::string_view notice;
    } rows[] = {
        {"no devices wins over a ring error", ring_error, Page::Main, none, no_devices},
        {"no devices whatever the status", failed, Page::History, none, no_devices},
        {"busy without devices goes on", busy, Page::Main, none, "Connected"},
        {"ring error", failed, Page::Main, all_chosen(), ring_attention},
        {"ready without contacts", idle_view(), Page::Main, empty_contacts, ready},
        {"ready needs a ring output", idle_view(), Page::Main, no_ring, "Choose a contact to start a call."},
        {"ready needs the Main page", idle_view(), Page::History, empty_contacts,
         "Choose a contact to start a call."},
        {"ready needs signalling", down, Page::Main, empty_contacts, "Choose a contact to start a call."},
        {"status otherwise", idle_view(), Page::Main, all_chosen(), "Choose a contact to start a call."},
        {"before calling is enabled", starting, Page::Setup, none, "Starting"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(notice(row.view, row.page, row.selections), row.notice) << row.name;
}

// The action notice is put in front on the Main and Audio pages alone. While busy, Audio replaces
// the notice with the later text even when there is no action, but Main does so only when there is
// one. The two parts are joined by ". ", or by a space if the action already ends in a full stop:
// "Saved" and "N" give "Saved. N".
TEST(RefreshNotice, TheLinePerPageWithTheActionNotice) {
    View busy = idle_view();
    busy.busy = true;
    const View quiet = idle_view();
    // Copied into a std::string because the rows below join it to literals with +, which a
    // string_view does not offer.
    const std::string later(audio_controls_later);
    const struct {
        Page page;
        const View* view;
        std::string_view action;
        std::string line;
    } rows[] = {
        {Page::Main, &quiet, "", "N"},
        {Page::Main, &quiet, "Saved", "Saved. N"},
        {Page::Main, &busy, "Saved", "Saved. " + later},
        {Page::Main, &busy, "", "N"},
        {Page::Audio, &quiet, "", "N"},
        {Page::Audio, &busy, "", later},
        {Page::Audio, &busy, "Ringer selection saved", "Ringer selection saved. " + later},
        {Page::Audio, &quiet, "Ringer selection saved", "Ringer selection saved. N"},
        // A notice that is a whole sentence is not given a second full stop.
        {Page::Audio, &quiet, "Select it again to retry.", "Select it again to retry. N"},
        {Page::Main, &busy, "Use a headset to avoid feedback.", "Use a headset to avoid feedback. " + later},
        {Page::History, &quiet, "Saved", "N"},
        {Page::Setup, &busy, "Saved", "N"},
        {Page::Incoming, &quiet, "Saved", "N"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(notice_line(row.page, *row.view, row.action, "N"), row.line)
            << page_name(row.page) << " " << row.action << " busy " << row.view->busy;
}

// The first loop covers the controls that share one condition, and the table covers those with
// conditions of their own. A control added to the shared group belongs in idle_controls, or its
// disabled states go unchecked.
TEST(RefreshControls, EnabledStatesFollowTheTable) {
    // Turns the returned pairs into a map for lookup by id. If a control were listed twice the
    // last state would win, and a control left out makes at() throw, which fails the test instead
    // of reading as disabled.
    const auto states = [](const View& v, const Selections& s) {
        std::map<int, bool> map;
        for (const auto& [control, enabled] : enabled_controls(v, s)) map[control] = enabled;
        return map;
    };
    // These need calling enabled, no call in progress and no incoming call. Signalling is not
    // tried for this group; its effect is checked in the table, on Call.
    const int idle_controls[] = {id::contacts,        id::refresh,         id::microphone,
                                 id::headphones,      id::ring_output,     id::ring_volume,
                                 id::test_ring,       id::test_microphone, id::test_headphones,
                                 id::contacts_window, id::save_continue};
    View busy = idle_view();
    busy.busy = true;
    View incoming = idle_view();
    incoming.incoming = true;
    View disabled = idle_view();
    disabled.calling_enabled = false;
    View down = idle_view();
    down.signaling_up = false;
    Selections no_contact = all_chosen();
    no_contact.contact = false;
    Selections no_devices = all_chosen();
    no_devices.devices = false;

    const auto idle_now = states(idle_view(), all_chosen());
    for (int control : idle_controls) {
        EXPECT_TRUE(idle_now.at(control)) << control;
        EXPECT_FALSE(states(busy, all_chosen()).at(control)) << control;
        EXPECT_FALSE(states(incoming, all_chosen()).at(control)) << control;
        EXPECT_FALSE(states(disabled, all_chosen()).at(control)) << control;
    }
    // One column stands for two controls where they share a condition: name_field also covers
    // rename, and end_and_mute covers End and Mute. Renaming needs a contact but neither devices
    // nor signalling, while Call needs all three. Answer needs devices but Decline does not, so a
    // caller can be turned away with no headset connected.
    const struct {
        const char* name;
        View view;
        Selections selections;
        bool name_field, call, answer, decline, end_and_mute;
    } rows[] = {
        {"idle, all chosen", idle_view(), all_chosen(), true, true, false, false, false},
        {"no contact", idle_view(), no_contact, false, false, false, false, false},
        {"no devices", idle_view(), no_devices, true, false, false, false, false},
        {"signalling down", down, all_chosen(), true, false, false, false, false},
        {"busy", busy, all_chosen(), false, false, false, false, true},
        {"incoming", incoming, all_chosen(), false, false, true, true, false},
        {"incoming without devices", incoming, no_devices, false, false, false, true, false},
        {"calling not enabled", disabled, all_chosen(), false, false, false, false, false},
    };
    for (const auto& row : rows) {
        const auto got = states(row.view, row.selections);
        EXPECT_EQ(got.at(id::name_field), row.name_field) << row.name;
        EXPECT_EQ(got.at(id::rename), row.name_field) << row.name;
        EXPECT_EQ(got.at(id::call), row.call) << row.name;
        EXPECT_EQ(got.at(id::answer), row.answer) << row.name;
        EXPECT_EQ(got.at(id::decline), row.decline) << row.name;
        EXPECT_EQ(got.at(id::end_call), row.end_and_mute) << row.name;
        EXPECT_EQ(got.at(id::mute), row.end_and_mute) << row.name;
    }
    // The caption follows the requested mute state and names what the next press does, so a muted
    // call reads "Unmute".
    View muted = busy;
    muted.mute_requested = true;
    EXPECT_EQ(mute_caption(muted), "Unmute");
    EXPECT_EQ(mute_caption(busy), "Mute");
}

// The key is the page, status, detail, four flags and the action notice, joined by bars. Empty
// values keep their place: a default view gives "Incoming|||false", with status and detail blank
// between the bars. Adding, dropping or reordering a value changes both expected strings.
TEST(RefreshLayoutKey, EightValuesJoinedInOrder) {
    View v = idle_view();
    v.detail = "seat-b";
    v.busy = true;
    v.mute_requested = true;
    EXPECT_EQ(layout_key(Page::Audio, v, "Saved"), "Audio|Calling enabled|seat-b|true|false|true|true|Saved");
    EXPECT_EQ(layout_key(Page::Incoming, View{}, ""), "Incoming|||false|false|false|false|");
}

// Sets the process time zone for each test and puts it back afterwards, since the expected texts
// are local times.
class MissedTime : public testing::Test {
  protected:
    // The offset in a POSIX TZ value counts westwards, so CET-1 means UTC plus one hour. No
    // summer-time name follows it, so the hour is the same all year and the results do not depend
    // on the machine's zone.
    void SetUp() override {
        // A fixed zone an hour east of UTC, so the conversion is plainly to local time.
        tz.emplace("TZ", "CET-1");
        // The C library keeps the zone it last read, so changing the variable is not enough; tzset
        // makes it read TZ again.
        tzset();
    }
    // The override has to go before tzset. In the other order the library would reread TZ while
    // the test's value was still set, and later tests would run in that zone.
    void TearDown() override {
        tz.reset();
        tzset();
    }
    // Optional so that the override can start in SetUp and end inside TearDown, before the closing
    // tzset; as a plain member it would last until the fixture is destroyed, after TearDown.
    std::optional<fixtures::ScopedEnv> tz;
};

// File times count 100-nanosecond ticks from 1601, which is 11644473600 seconds before 1970. That
// makes -11644473600 the first valid second, and one second earlier is unknown. The two extreme
// inputs check the range handling: adding the offset to the largest 64-bit value would overflow,
// so it must be refused before the sum is made.
TEST_F(MissedTime, LocalTimeZeroPaddedAndUnknownOutsideFileTimes) {
    EXPECT_EQ(missed_time(1741334700), "2025-03-07 09:05");  // 08:05 UTC
    EXPECT_EQ(missed_time(0), "1970-01-01 01:00");
    EXPECT_EQ(missed_time(-11644473600), "1601-01-01 01:00");
    EXPECT_EQ(missed_time(-11644473601), unknown_time);
    EXPECT_EQ(missed_time(std::numeric_limits<std::int64_t>::max()), unknown_time);
    EXPECT_EQ(missed_time(std::numeric_limits<std::int64_t>::min()), unknown_time);
    // The product must fit 64 bits and stay below the largest calendar file time.
    EXPECT_EQ(missed_time(1844674407370 - 11644473600 + 1), unknown_time);
    // 922337203685 seconds times ten million still fits a signed 64-bit count, but one second more
    // gives 9223372036860000000, above the limit of 9223372036854775807. The row before it passes
    // the unsigned limit too, where a wrapped product would come out as a few ticks after 1601 and
    // look like a real date.
    EXPECT_EQ(missed_time(922337203685 - 11644473600 + 1), unknown_time);
    // 900000000000 seconds make 9 times 10 to the 18th ticks, below the limit, so a date around
    // the year 30120 must still be converted and not be cut off too early.
    EXPECT_NE(missed_time(900000000000 - 11644473600), unknown_time);
}

// Without a time the entry falls at the start of 1970, enough for tests that look only at ids and
// buttons.
missed_calls::Entry entry(std::string id, std::string caller, std::int64_t created = 0) {
    return {std::move(id), std::move(caller), created};
}

// Runs in UTC so that the seconds in an entry can be read straight off the expected line: 120
// gives 1970-01-01 00:02.
class MissedCallsState : public testing::Test {
  protected:
    void SetUp() override {
        tz.emplace("TZ", "UTC0");
        tzset();
    }
    void TearDown() override {
        tz.reset();
        tzset();
    }
    std::optional<fixtures::ScopedEnv> tz;
    std::vector<std::string> contacts{"seat-a", "seat-b"};
    // The second name is only white space, which has to count as no name and show as "Unnamed
    // contact".
    std::map<std::string, std::string> names{{"seat-a", "Ada"}, {"seat-b", " \t "}};
};

// The entry from seat-gone is dropped because it is not among the contacts, and the others keep
// the order of the view. The label counts the lines that are shown, so three entries give 2, and
// the plus sign comes from the truncated flag. The caption takes the first shown line.
TEST_F(MissedCallsState, LinesOnlyFromContactsWithNamesOrUnnamed) {
    View v = idle_view();
    v.history.entries = {entry("3", "seat-gone", 60), entry("2", "seat-b", 120), entry("1", "seat-a", 0)};
    v.history.truncated = true;
    // The last two arguments are the devices flag and the visual review flag, the same pair that
    // the enabled-button table varies.
    const auto missed = missed_calls_state(v, Page::Main, contacts, names, true, false);
    // Stops the test here on a wrong size, since the next lines index into the results.
    ASSERT_EQ(missed.shown.size(), 2u);
    EXPECT_EQ(missed.lines[0], "Unnamed contact — 1970-01-01 00:02");
    EXPECT_EQ(missed.lines[1], "Ada — 1970-01-01 00:00");
    EXPECT_EQ(missed.joined, missed.lines[0] + "\n" + missed.lines[1]);
    EXPECT_EQ(missed.count_label, "Missed calls (2+)");
    EXPECT_EQ(missed.caption, "Missed call: Unnamed contact — 1970-01-01 00:02");
    EXPECT_TRUE(missed.caption_shown);
    EXPECT_TRUE(missed.main_buttons_shown);
}

// On Main a call line comes first and a notice is cut down to " (refresh unavailable)"; the notice
// appears in full only when there is no call. History puts together its introduction, the
// truncation sentence and the notice. The caption is still worked out while busy or on the Audio
// page but is not shown, so text and visibility are checked separately.
TEST_F(MissedCallsState, CaptionFormsAndShownButtonsPerPage) {
    View with_call = idle_view();
    with_call.history.entries = {entry("1", "seat-a", 0)};
    View notice_only = idle_view();
    notice_only.history.notice = "Missed calls could not be refreshed.";
    View both = with_call;
    both.history.notice = notice_only.history.notice;
    both.history.truncated = true;
    View busy = with_call;
    busy.busy = true;
    const std::string line = "Ada — 1970-01-01 00:00";
    // The trailing space is part of the expected caption, even when neither the truncation
    // sentence nor a notice follows it.
    const std::string history_intro = "Calls from saved contacts in the last 24 hours. ";
    const struct {
        const char* name;
        View view;
        Page page;
        std::string caption;
        bool caption_shown, buttons_shown;
    } rows[] = {
        {"main with a call", with_call, Page::Main, "Missed call: " + line, true, true},
        {"main, notice only", notice_only, Page::Main, notice_only.history.notice, true, true},
        {"main, both", both, Page::Main, "Missed call: " + line + " (refresh unavailable)", true, true},
        {"main, nothing", idle_view(), Page::Main, "", false, false},
        {"main while busy", busy, Page::Main, "Missed call: " + line, false, false},
        {"history", with_call, Page::History, history_intro, true, false},
        {"history truncated with notice", both, Page::History,
         history_intro + "Showing the latest 100. " + both.history.notice, true, false},
        {"audio", with_call, Page::Audio, "Missed call: " + line, false, false},
    };
    for (const auto& row : rows) {
        const auto missed = missed_calls_state(row.view, row.page, contacts, names, true, false);
        EXPECT_EQ(missed.caption, row.caption) << row.name;
        EXPECT_EQ(missed.caption_shown, row.caption_shown) << row.name;
        EXPECT_EQ(missed.main_buttons_shown, row.buttons_shown) << row.name;
    }
}

// Each row changes one condition of the idle case. Calling back needs an entry, devices and
// signalling; clearing needs an entry and signalling, with no load or clear request under way, but
// no devices. Opening the list works even with no entries and stops only for an incoming call or
// the visual review.
TEST_F(MissedCallsState, EnabledButtons) {
    View v = idle_view();
    v.history.entries = {entry("1", "seat-a")};
    View down = v;
    down.signaling_up = false;
    View loading = v;
    loading.history.loading = true;
    View clearing = v;
    clearing.history.clear_requested = true;
    View incoming = v;
    incoming.incoming = true;
    const struct {
        const char* name;
        View view;
        bool devices, review;
        bool missed_calls, call_back, clear;
    } rows[] = {
        {"idle with a call", v, true, false, true, true, true},
        {"no entries", idle_view(), true, false, true, false, false},
        {"no devices", v, false, false, true, false, true},
        {"signalling down", down, true, false, true, false, false},
        {"loading", loading, true, false, true, true, false},
        {"clear requested", clearing, true, false, true, true, false},
        {"incoming", incoming, true, false, false, false, false},
        {"visual review", v, true, true, false, false, false},
    };
    for (const auto& row : rows) {
        const auto missed =
            missed_calls_state(row.view, Page::Main, contacts, names, row.devices, row.review);
        EXPECT_EQ(missed.missed_calls_enabled, row.missed_calls) << row.name;
        EXPECT_EQ(missed.call_back_enabled, row.call_back) << row.name;
        EXPECT_EQ(missed.clear_enabled, row.clear) << row.name;
    }
}

// All three entries share a caller, so only the id can tell them apart. An id that is gone, or
// none at all, falls back to the first row, and an empty list has no row to give.
TEST_F(MissedCallsState, TheSelectionFollowsItsEntryId) {
    const std::vector<missed_calls::Entry> shown{entry("3", "seat-a"), entry("2", "seat-a"),
                                                 entry("1", "seat-a")};
    EXPECT_EQ(missed_row(shown, std::string("2")), 1);
    EXPECT_EQ(missed_row(shown, std::string("9")), 0);
    EXPECT_EQ(missed_row(shown, std::nullopt), 0);
    EXPECT_EQ(missed_row({}, std::string("2")), std::nullopt);
    // Only the time of the first entry differs here, so comparing ids alone would not be enough to
    // notice that its line has changed.
    EXPECT_FALSE(same_entries(shown, {entry("3", "seat-a", 1), entry("2", "seat-a"), entry("1", "seat-a")}));
    EXPECT_TRUE(same_entries(shown, shown));
}

// A found release is offered whatever the last argument says. That argument decides whether the
// other outcomes are put into words: true gives a text, false leaves it empty. An empty optional
// is a check that worked and found nothing, which is different from a failed one.
TEST(RefreshReleaseCheck, ResultsAndTheControlsTheyShow) {
    const Release release{"0.7.0", "https://download.example/ferrolin-0.7.0"};
    const UpdateNotice offered{"Ferrolin 0.7.0 is available.", release};
    EXPECT_EQ(after_release_check({}, release, false), offered);
    EXPECT_EQ(after_release_check(offered, std::optional<Release>(), true),
              (UpdateNotice{std::string(no_newer_release), release}));
    // A release found earlier stays in the notice when a later check finds nothing newer; only the
    // text is cleared.
    EXPECT_EQ(after_release_check(offered, std::optional<Release>(), false), (UpdateNotice{"", release}));
    EXPECT_EQ(after_release_check({}, error::fail("HTTP 500"), true),
              (UpdateNotice{std::string(update_check_failed), std::nullopt}));
    EXPECT_EQ(after_release_check({}, error::fail("HTTP 500"), false), UpdateNotice{});

    View busy = idle_view();
    busy.busy = true;
    View incoming = idle_view();
    incoming.incoming = true;
    // The first value drops during a call, an incoming call or on the Incoming page, and takes the
    // third and fourth with it. The second drops when either of the two flags is set. The third
    // needs a text and the fourth a release, so {"x", {}} gives true and then false.
    EXPECT_EQ(release_controls(idle_view(), Page::Main, false, false, offered),
              (ReleaseControls{true, true, true, true}));
    EXPECT_EQ(release_controls(idle_view(), Page::Main, true, false, {}),
              (ReleaseControls{true, false, false, false}));
    EXPECT_EQ(release_controls(idle_view(), Page::Audio, false, true, {"x", {}}),
              (ReleaseControls{true, false, true, false}));
    EXPECT_EQ(release_controls(busy, Page::Main, false, false, offered),
              (ReleaseControls{false, true, false, false}));
    EXPECT_EQ(release_controls(incoming, Page::Main, false, false, offered),
              (ReleaseControls{false, true, false, false}));
    EXPECT_EQ(release_controls(idle_view(), Page::Incoming, false, false, offered),
              (ReleaseControls{false, true, false, false}));
}

// The numbered rows follow the order in which the rules are tried, and several inputs also fit
// later rules. Row 1 is busy and lacks a microphone too, row 7 has signalling down as well, and
// row 9 has no contacts. Moving a rule in the code makes such a row return another text.
TEST(RefreshGuidance, EveryRowInOrder) {
    View incoming = idle_view();
    incoming.incoming = true;
    incoming.busy = true;
    View busy = idle_view();
    busy.busy = true;
    View down = idle_view();
    down.signaling_up = false;
    // Calling was not enabled here, so the guidance depends on the status: a failed one leads to
    // Diagnostics, while the blank status of a default view gives "Checking setup…".
    View failed_start;
    failed_start.status = "Failed: Device identity mismatch.";
    const auto without = [](auto change) {
        Selections s = all_chosen();
        change(s);
        return s;
    };
    // The devices flag is cleared along with the microphone because nothing derives it. The ring
    // output case below leaves it true, so there the ring output alone decides the guidance.
    const Selections no_mic = without([](Selections& s) { s.microphone = false, s.devices = false; });
    const Selections no_phones = without([](Selections& s) { s.headphones = false, s.devices = false; });
    const Selections no_ring = without([](Selections& s) { s.ring_output = false; });
    const Selections no_devices = without([](Selections& s) { s.devices = false; });
    const Selections no_contacts = without([](Selections& s) { s.contacts_empty = true, s.contact = false; });
    const Selections no_contact = without([](Selections& s) { s.contact = false; });
    const struct {
        const char* name;
        View view;
        Page page;
        Selections selections;
        std::string_view text;
        // Empty where the user can only wait, so that no control is highlighted.
        std::optional<int> control;
    } rows[] = {
        {"1 incoming on any page", incoming, Page::Audio, no_mic,
         "Next: answer or decline the incoming call.", id::answer},
        {"2 busy", busy, Page::Audio, no_mic, "Call or audio test in progress.", std::nullopt},
        {"3 microphone", idle_view(), Page::Audio, no_mic, "Next: choose your microphone.", id::microphone},
        {"4 headphones", idle_view(), Page::Audio, no_phones, "Next: choose your headphones.",
         id::headphones},
        {"5 ring output", idle_view(), Page::Audio, no_ring, "Next: choose where incoming calls ring.",
         id::ring_output},
        {"6 save", down, Page::Audio, all_chosen(), "Next: save your audio choices.", id::save_continue},
        {"7 no devices", down, Page::Main, no_devices, "Next: open Audio settings to choose your devices.",
         id::audio_settings},
        {"8 signalling down", down, Page::History, all_chosen(), "Waiting for the calling connection…",
         std::nullopt},
        {"9 another page", idle_view(), Page::History, no_contacts,
         "Next: return to Contacts when ready to call.", id::back},
        {"10 no contacts", idle_view(), Page::Main, no_contacts,
         "Next: invite a colleague or use their invitation code.", id::contacts_window},
        {"11 a contact selected", idle_view(), Page::Main, all_chosen(),
         "Next: select Call when you are ready.", id::call},
        {"12 otherwise", idle_view(), Page::Main, no_contact, "Next: choose the contact you want to call.",
         id::contacts},
        {"before calling is enabled", View{}, Page::Setup, no_devices, "Checking setup…", std::nullopt},
        {"calling could not start", failed_start, Page::Setup, no_devices,
         "Calling could not start. Open Diagnostics for more information.", id::diagnostics},
    };
    for (const auto& row : rows) {
        const Guidance got = guidance(row.view, row.page, row.selections);
        EXPECT_EQ(got.text, row.text) << row.name;
        EXPECT_EQ(got.control, row.control) << row.name;
    }
}

// The window applies the decisions: enabled states, the notice line, the guidance and its
// highlighted control, and the missed-call list with its selection kept by entry id.
class WindowRefresh : public window_fixture::WindowTest {};

// Devices and calling must be in place before the first check, or the guidance would ask for
// devices or report the setup instead of pointing at Call. The test then takes one window from
// idle through missed calls to an incoming call, so each step builds on the state left by the one
// before.
TEST_F(WindowRefresh, TheTickAppliesTheDecisions) {
    window_fixture::save_audio_choices(profile);
    open_window();
    select_devices();
    enable_calling();
    auto& s = state();
    s.contacts = {"seat-a"};
    s.names = {{"seat-a", "Ada"}};
    // A leftover action notice would be put in front of the notice on the Main page and break the
    // exact comparison below.
    s.action_notice.clear();
    // The cast is unchecked, so the id must belong to a list widget. The list is filled by hand to
    // match s.contacts, with row 0 standing for seat-a.
    auto* list = static_cast<QListWidget*>(control(id::contacts));
    list->clear();
    list->addItem("Ada");
    // Adding an item does not select it, and without a current row the guidance would ask for a
    // contact instead of pointing at Call.
    list->setCurrentRow(0);
    s.update();
    EXPECT_TRUE(control(id::call)->isEnabled());
    EXPECT_FALSE(control(id::answer)->isEnabled());
    EXPECT_EQ(brand::value(control(id::guidance)), "Next: select Call when you are ready.");
    EXPECT_EQ(s.ui.guided(), control(id::call));
    EXPECT_EQ(brand::value(control(id::notice)), voice_call::status::ready);

    // The list is checked straight after set_view with no call to update, so the helper has to
    // leave the window refreshed. Both entries have the same caller and time and so the same line
    // of text.
    set_view([](View& v) { v.history.entries = {entry("2", "seat-a", 0), entry("1", "seat-a", 0)}; });
    auto* missed = static_cast<QListWidget*>(control(id::missed_list));
    ASSERT_EQ(missed->count(), 2);
    missed->setCurrentRow(1);
    // The new entry goes in front, which moves entry "1" from row 1 to row 2. A selection kept by
    // row number would now sit on entry "2", and one matched by text could not tell the three
    // lines apart.
    set_view([](View& v) { v.history.entries.insert(v.history.entries.begin(), entry("3", "seat-a", 0)); });
    ASSERT_EQ(missed->count(), 3);
    EXPECT_EQ(missed->currentRow(), 2);  // still entry "1"
    EXPECT_EQ(brand::value(control(id::missed_calls)), "Missed calls (3)");
    // Asks whether the button would show if the frame were shown, so the result does not depend on
    // the test window being on screen.
    EXPECT_TRUE(control(id::missed_calls)->isVisibleTo(&frame()));

    // The contact stays selected and the devices stay chosen, so the incoming call alone turns
    // Call off, turns Answer on, moves the highlight and hides the update check.
    set_view([](View& v) {
        v.incoming = true;
        v.detail = "seat-a";
    });
    EXPECT_FALSE(control(id::call)->isEnabled());
    EXPECT_TRUE(control(id::answer)->isEnabled());
    EXPECT_EQ(s.ui.guided(), control(id::answer));
    EXPECT_FALSE(control(id::check_updates)->isVisibleTo(&frame()));
}

}  // namespace
