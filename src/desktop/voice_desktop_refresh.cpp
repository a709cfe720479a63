/*
 * Maps a copy of the call engine's view and the window's selections to the texts, flags and
 * control ids that the window applies; nothing is remembered between calls. notice() picks the
 * base text, with status_notice() as its fallback, and notice_line() may put an action notice in
 * front of it. idle() is the common gate for most controls, the ready notice and the missed-call
 * buttons. missed_calls_state() builds its rows through missed_line() and missed_time(), and
 * missed_row() finds the row to select among the entries it kept.
 */
#include "desktop/voice_desktop_refresh.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <limits>

namespace voice_desktop {

namespace {

using voice_call::View;

// 134,774 days of 86,400 seconds lie between the start of 1601 and the start of 1970.
constexpr std::int64_t seconds_1601_to_1970 = 11644473600;
constexpr std::uint64_t ticks_per_second = 10'000'000;
// File times from this value on have no calendar form.
constexpr std::uint64_t largest_file_time = 0x7FFF'FFFF'FFFF'FFFF;
constexpr std::string_view checking_setup = "Checking setup…";
constexpr std::string_view calling_not_started =
    "Calling could not start. Open Diagnostics for more information.";
constexpr std::string_view no_devices_notice =
    "Connect your saved headset. Ferrolin will detect it automatically, or choose devices in Audio settings.";
constexpr std::string_view ring_error_notice =
    "Ringing needs attention. Open Diagnostics for the device error.";
constexpr std::string_view ready_notice =
    "Ferrolin is ready. Choose Add contact / invite to exchange a pairing code. Both contact lists update "
    "automatically.";

struct StatusRow {
    std::string_view prefix;
    std::string_view notice;
};
constexpr std::string_view failed_prefix = "Failed:";
// The first matching prefix wins and case counts: "failed:" gives a fixed text, while "Failed:"
// shows the error itself. Keep the array size equal to the number of rows, since a spare row would
// have an empty prefix, which matches every status that reaches it.
constexpr std::array<StatusRow, 11> status_rows{{
    {"Microphone test failed:",
     "The audio test could not finish. Check your device selection and open Diagnostics for more "
     "information."},
    {"Playback test failed:",
     "The audio test could not finish. Check your device selection and open Diagnostics for more "
     "information."},
    {"failed:", "The call could not finish. Open Diagnostics for more information."},
    {"Microphone activity detected", "Microphone activity detected. No audio was saved or sent."},
    {"Signaling unavailable", "Unable to connect. Check your connection; Diagnostics has more information."},
    {failed_prefix, ""},  // built from the error text
    {"Calling enabled", "Choose a contact to start a call."},
    {"Connecting —", "Preparing your call…"},
    {"expired:", "The call was not answered."},
    {"ended:", "Call ended."},
    {"cancelled:", "Call ended."},
}};

std::string_view flag(bool value) {
    return value ? "true" : "false";
}

// The result points into the caller's text and must not outlive it. For " busy\n" the first kept
// index is 1 and the last is 4, which gives the four characters of "busy".
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

// Range checks come before the arithmetic they protect: the first keeps the addition from
// overflowing, and the later ones keep the tick count within a signed 64-bit value. For example, 0
// becomes 11644473600 seconds since 1601, passes, and prints as 1970-01-01 00:00 where local time
// is UTC.
std::string missed_time(std::int64_t created) {
    if (created > std::numeric_limits<std::int64_t>::max() - seconds_1601_to_1970)
        return std::string(unknown_time);
    const std::int64_t since_1601 = created + seconds_1601_to_1970;
    if (since_1601 < 0) return std::string(unknown_time);
    const auto seconds = static_cast<std::uint64_t>(since_1601);
    // Tested by division because the product in the next check would wrap around in unsigned
    // arithmetic and could then look small enough.
    if (seconds > std::numeric_limits<std::uint64_t>::max() / ticks_per_second)
        return std::string(unknown_time);
    if (seconds * ticks_per_second > largest_file_time) return std::string(unknown_time);
    const auto unix_time = static_cast<std::time_t>(created);
    std::tm local{};
    if (localtime_r(&unix_time, &local) == nullptr) return std::string(unknown_time);
    const long long year = static_cast<long long>(local.tm_year) + 1900;
    // The year is checked after conversion to local time, because a zone west of UTC can move the
    // first hours of 1601 back into 1600.
    if (year < 1601 || year > 30827) return std::string(unknown_time);
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%04lld-%02d-%02d %02d:%02d", year, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min);
    return text.data();
}

bool idle(const View& view) {
    return view.calling_enabled && !view.busy && !view.incoming;
}

// Separators are added for empty parts too, so text cannot shift unnoticed from one field to the
// next. An idle, connected Main page with status "Calling enabled" gives "Main|Calling
// enabled||false|false|true|false|". Ring errors, history and selections are not in the key, so a
// change in those alone leaves it the same.
std::string layout_key(Page page, const View& view, std::string_view action_notice) {
    std::string key(page_name(page));
    for (std::string_view part :
         {std::string_view(view.status), std::string_view(view.detail), flag(view.busy), flag(view.incoming),
          flag(view.signaling_up), flag(view.mute_requested), action_notice}) {
        key += '|';
        key += part;
    }
    return key;
}

std::string status_notice(std::string_view status) {
    for (const auto& row : status_rows) {
        if (!status.starts_with(row.prefix)) continue;
        if (row.prefix == failed_prefix) {
            // "Failed: timeout" becomes "Call failed: timeout. Diagnostics has the full message."
            const std::string_view error = trimmed(status.substr(failed_prefix.size()));
            // Many errors are whole sentences: they keep their own full stop.
            return "Call failed: " + std::string(error) + (error.ends_with('.') ? " " : ". ") +
                   "Diagnostics has the full message.";
        }
        return std::string(row.notice);
    }
    return std::string(status);
}

// The order is the priority: missing devices hide a ring error, and a ring error hides both the
// ready text and the status. The ready text is for an empty contact list only; with contacts
// present the status speaks.
std::string notice(const View& view, Page page, const Selections& selections) {
    if (view.calling_enabled && !view.busy && !selections.devices) return std::string(no_devices_notice);
    if (!view.ring_error.empty()) return std::string(ring_error_notice);
    if (idle(view) && view.signaling_up && page == Page::Main && selections.devices &&
        selections.ring_output && selections.contacts_empty)
        return std::string(ready_notice);
    return status_notice(view.status);
}

std::string notice_line(Page page, const View& view, std::string_view action_notice,
                        std::string_view notice) {
    // The Audio page takes this path even without an action notice, so that a running call or test
    // replaces the notice there with the hint about audio controls. On Main, "Saved" and "Call
    // ended." become "Saved. Call ended." when not busy.
    const bool leads = page == Page::Audio || (page == Page::Main && !action_notice.empty());
    if (!leads) return std::string(notice);
    std::string line(action_notice);
    // Most action notices are phrases, some whole sentences: a sentence keeps its own stop.
    if (!action_notice.empty()) line += action_notice.ends_with('.') ? " " : ". ";
    line += view.busy ? audio_controls_later : notice;
    return line;
}

// Answer needs working device choices but Decline does not, so a call can be refused without a
// headset. End call and Mute follow busy, which also covers audio tests. The missed-call buttons
// are decided in missed_calls_state() instead.
std::vector<std::pair<int, bool>> enabled_controls(const View& view, const Selections& selections) {
    const bool idle_now = idle(view);
    std::vector<std::pair<int, bool>> states;
    for (int control :
         {id::contacts, id::refresh, id::microphone, id::headphones, id::ring_output, id::ring_volume,
          id::test_ring, id::test_microphone, id::test_headphones, id::contacts_window, id::save_continue})
        states.emplace_back(control, idle_now);
    states.emplace_back(id::name_field, idle_now && selections.contact);
    states.emplace_back(id::rename, idle_now && selections.contact);
    states.emplace_back(id::call, idle_now && view.signaling_up && selections.devices && selections.contact);
    states.emplace_back(id::answer, view.incoming && selections.devices);
    states.emplace_back(id::decline, view.incoming);
    states.emplace_back(id::end_call, view.busy);
    states.emplace_back(id::mute, view.busy);
    return states;
}

std::string_view mute_caption(const View& view) {
    return view.mute_requested ? "Unmute" : "Mute";
}

// The result has two layers: an empty outer one means the check failed, an empty inner one that no
// newer release exists. Both replace the text, with an empty one after an automatic check, but
// leave a release found earlier in the notice, so release_controls() still offers its download.
UpdateNotice after_release_check(UpdateNotice notice, const ReleaseResult& result, bool manual_check) {
    if (!result) {
        notice.text = manual_check ? std::string(update_check_failed) : std::string();
    } else if (*result) {
        notice.text = "Ferrolin " + (*result)->version + " is available.";
        notice.release = **result;
    } else {
        notice.text = manual_check ? std::string(no_newer_release) : std::string();
    }
    return notice;
}

ReleaseControls release_controls(const View& view, Page page, bool checking, bool visual_review,
                                 const UpdateNotice& notice) {
    const bool s = !view.busy && !view.incoming && page != Page::Incoming;
    return {.check_shown = s,
            .check_enabled = !checking && !visual_review,
            .notice_shown = s && !notice.text.empty(),
            .download_shown = s && notice.release.has_value()};
}

// A stored name made only of white space counts as no name; any other name is shown untrimmed.
std::string missed_line(const std::map<std::string, std::string>& names, const missed_calls::Entry& entry) {
    const auto found = names.find(entry.caller);
    const bool named = found != names.end() && !trimmed(found->second).empty();
    return (named ? found->second : std::string(unnamed_contact)) + " — " + missed_time(entry.created);
}

MissedCalls missed_calls_state(const View& view, Page page, const std::vector<std::string>& contacts,
                               const std::map<std::string, std::string>& names, bool devices,
                               bool visual_review) {
    const auto& history = view.history;
    MissedCalls state;
    for (const auto& entry : history.entries) {
        // Callers who are not saved contacts are skipped before either list grows, so shown and
        // lines keep matching indexes and a selected row can be traced to its entry.
        if (std::find(contacts.begin(), contacts.end(), entry.caller) == contacts.end()) continue;
        state.shown.push_back(entry);
        state.lines.push_back(missed_line(names, entry));
        if (state.lines.size() > 1) state.joined += '\n';
        state.joined += state.lines.back();
    }
    const bool a = idle(view);
    const bool any = !state.shown.empty();
    std::string main_form;
    if (any) {
        main_form = "Missed call: " + state.lines.front();
        if (!history.notice.empty()) main_form += " (refresh unavailable)";
    } else {
        main_form = history.notice;
    }
    // Main shows the caption only while idle and with something to say. On pages other than Main
    // and History the text is still filled in, but caption_shown stays false.
    if (page == Page::Main && a && (any || !history.notice.empty())) {
        state.caption_shown = true;
        state.main_buttons_shown = true;
        state.caption = main_form;
    } else {
        state.caption_shown = page == Page::History;
        if (page == Page::History) {
            state.caption = "Calls from saved contacts in the last 24 hours. ";
            if (history.truncated) state.caption += "Showing the latest 100. ";
            state.caption += history.notice;
        } else {
            state.caption = main_form;
        }
    }
    // Counts only the kept entries: 97 of them from a truncated history give "Missed calls (97+)".
    state.count_label =
        "Missed calls (" + std::to_string(state.shown.size()) + (history.truncated ? "+" : "") + ")";
    state.missed_calls_enabled = a && !visual_review;
    state.call_back_enabled = a && view.signaling_up && devices && any && !visual_review;
    // Clearing also waits for a running load or an earlier clear request to finish, so it cannot
    // be asked for twice at once.
    state.clear_enabled =
        a && view.signaling_up && !history.loading && !history.clear_requested && any && !visual_review;
    return state;
}

bool same_entries(const std::vector<missed_calls::Entry>& a, const std::vector<missed_calls::Entry>& b) {
    return a == b;
}

std::optional<int> missed_row(const std::vector<missed_calls::Entry>& shown,
                              const std::optional<std::string>& id) {
    if (shown.empty()) return std::nullopt;
    if (id) {
        const auto found =
            std::find_if(shown.begin(), shown.end(), [&](const auto& e) { return e.id == *id; });
        if (found != shown.end()) return static_cast<int>(found - shown.begin());
    }
    return 0;
}

// Returns the first step that still stands in the way, so the order of the tests matters. The
// Audio page is handled before the general device test; otherwise it would tell the user to open
// the page already on screen.
Guidance guidance(const View& view, Page page, const Selections& selections) {
    if (view.incoming) return {"Next: answer or decline the incoming call.", id::answer};
    if (view.busy) return {"Call or audio test in progress.", std::nullopt};
    // Until the call worker has started calling, the status line tells what it is doing; a
    // start-up that failed is not still being checked.
    if (!view.calling_enabled) {
        if (view.status.starts_with(failed_prefix))
            return {std::string(calling_not_started), id::diagnostics};
        return {std::string(checking_setup), std::nullopt};
    }
    if (page == Page::Audio) {
        if (!selections.microphone) return {"Next: choose your microphone.", id::microphone};
        if (!selections.headphones) return {"Next: choose your headphones.", id::headphones};
        if (!selections.ring_output) return {"Next: choose where incoming calls ring.", id::ring_output};
        return {"Next: save your audio choices.", id::save_continue};
    }
    if (!selections.devices) return {"Next: open Audio settings to choose your devices.", id::audio_settings};
    if (!view.signaling_up) return {"Waiting for the calling connection…", std::nullopt};
    if (page != Page::Main) return {"Next: return to Contacts when ready to call.", id::back};
    if (selections.contacts_empty)
        return {"Next: invite a colleague or use their invitation code.", id::contacts_window};
    if (selections.contact) return {"Next: select Call when you are ready.", id::call};
    return {"Next: choose the contact you want to call.", id::contacts};
}

}  // namespace voice_desktop
