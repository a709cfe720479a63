// What the calling window's refresh decides, as pure functions over a copy of the engine's
// view and the window's own selections: enabled controls, the notice line, the layout key,
// the missed-call list, the release-check controls and the guidance. No Qt here: the
// window only applies the results.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calling/missed_calls.h"
#include "calling/voice_call.h"
#include "desktop/voice_desktop_layout.h"
#include "entry/update_release.h"

namespace voice_desktop {

// What the window's controls hold at the time of a refresh.
struct Selections {
    bool devices = false;      // microphone and headphones both name a listed device
    bool microphone = false;   // the microphone box has a selected item
    bool headphones = false;   // the headphones box has a selected item
    bool ring_output = false;  // the ring-output box has a selected item
    bool contact = false;      // the contacts list has a selected item within the contacts
    bool contacts_empty = true;
};

inline constexpr std::string_view unknown_time = "Unknown time";
inline constexpr std::string_view unnamed_contact = "Unnamed contact";
inline constexpr std::string_view update_check_stopped = "Update check stopped";
inline constexpr std::string_view no_newer_release = "No newer published Windows version is available.";
inline constexpr std::string_view update_check_failed = "Could not check for updates. Try again later.";
inline constexpr std::string_view audio_controls_later =
    "Audio controls will be available when the call or test ends.";

// Local date and time of a service time (unix seconds) as "YYYY-MM-DD hh:mm", or "Unknown
// time" when it lies before 1601 or beyond what a 64-bit file time holds.
std::string missed_time(std::int64_t created);

// Calling is enabled and neither a call nor a test runs nor a call waits.
bool idle(const voice_call::View& view);

// Page, status, detail, the four flags and the action notice, joined by "|".
std::string layout_key(Page page, const voice_call::View& view, std::string_view action_notice);

// The notice a status stands for; a status the table does not know is its own notice.
std::string status_notice(std::string_view status);
// The notice before the action notice is considered.
std::string notice(const voice_call::View& view, Page page, const Selections& selections);
// What the notice line shows on `page`.
std::string notice_line(Page page, const voice_call::View& view, std::string_view action_notice,
                        std::string_view notice);

// Every control whose enabled state the refresh owns, with that state.
std::vector<std::pair<int, bool>> enabled_controls(const voice_call::View& view,
                                                   const Selections& selections);
std::string_view mute_caption(const voice_call::View& view);

using Release = update_release::Release;
using UpdateNotice = update_release::Notice;
using ReleaseResult = update_release::CheckResult;

// The notice after a check result; a manual check also reports no release or a failure.
UpdateNotice after_release_check(UpdateNotice notice, const ReleaseResult& result, bool manual_check);

struct ReleaseControls {
    bool check_shown = false;
    bool check_enabled = false;
    bool notice_shown = false;
    bool download_shown = false;  // Download update and Later
    bool operator==(const ReleaseControls&) const = default;
};
ReleaseControls release_controls(const voice_call::View& view, Page page, bool checking, bool visual_review,
                                 const UpdateNotice& notice);

// The missed-call list, its caption and its buttons.
struct MissedCalls {
    std::vector<missed_calls::Entry> shown;  // entries from saved contacts, newest first
    std::vector<std::string> lines;
    std::string joined;  // the lines joined by line feeds
    std::string caption;
    bool caption_shown = false;
    bool main_buttons_shown = false;  // Missed calls and Call back latest
    std::string count_label;
    bool missed_calls_enabled = false;
    bool call_back_enabled = false;  // Call back latest and Call back
    bool clear_enabled = false;
};
std::string missed_line(const std::map<std::string, std::string>& names, const missed_calls::Entry& entry);
MissedCalls missed_calls_state(const voice_call::View& view, Page page,
                               const std::vector<std::string>& contacts,
                               const std::map<std::string, std::string>& names, bool devices,
                               bool visual_review);
// Shown entries compared by id, caller and time.
bool same_entries(const std::vector<missed_calls::Entry>& a, const std::vector<missed_calls::Entry>& b);
// The row to select after a refill: the remembered id's row, else row 0; none for no rows.
std::optional<int> missed_row(const std::vector<missed_calls::Entry>& shown,
                              const std::optional<std::string>& id);

struct Guidance {
    std::string text;
    std::optional<int> control;  // the guided control
    bool operator==(const Guidance&) const = default;
};
Guidance guidance(const voice_call::View& view, Page page, const Selections& selections);

}  // namespace voice_desktop
