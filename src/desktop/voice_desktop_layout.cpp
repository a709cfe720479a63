/*
 * Turns window state into page geometry without touching a widget: `page_for` picks the page to
 * show, `shown_on` says which controls belong to it, and `placements` gives their rectangles for a
 * width `w`. Membership and position are kept apart, in the constant tables and the per-page
 * functions, so a control added to a page needs an entry in both. The scroll functions work on
 * plain offsets: `scrolled` and `wheeled` give a new offset that may lie outside the canvas, and
 * `clamp_scroll` brings it back. Nothing here keeps state between calls.
 */
#include "desktop/voice_desktop_layout.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace voice_desktop {

namespace {

// `main_page` also places missed_caption, missed_calls and call_back_latest. They are absent here,
// so `shown_on` answers false for them on Main.
constexpr std::array main_controls{
    id::settings,       id::pending_summary, id::contacts,        id::call,       id::end_call,
    id::mute,           id::refresh,         id::contacts_window, id::name_field, id::rename,
    id::audio_settings, id::video,           id::diagnostics,     id::notice};
constexpr std::array history_controls{id::missed_caption, id::clear_history, id::missed_list,
                                      id::call_back,      id::back,          id::diagnostics};
constexpr std::array audio_controls{
    id::back,          id::sidetone,    id::microphone,      id::headphones,      id::ring_output,
    id::ring_volume,   id::test_ring,   id::test_microphone, id::test_headphones, id::refresh,
    id::save_continue, id::diagnostics, id::notice};
// Setup has two tables: Back and Audio settings are offered only while calling is enabled, since
// without it `page_for` would lead straight back to Setup.
constexpr std::array setup_enabled_controls{id::back, id::audio_settings, id::diagnostics, id::notice};
constexpr std::array setup_controls{id::diagnostics, id::notice};
constexpr std::array incoming_controls{id::answer, id::decline, id::diagnostics, id::notice};

constexpr int line_step = 24;
// A fixed distance, independent of the height-based value `scroll_page` returns.
constexpr int page_step = 200;
constexpr int wheel_notch = 120;
constexpr int wheel_step = 48;

// Keeps a width positive in a narrow window: at `w` 300, `w - 320` is -20 and becomes 1. Only
// stretching widths pass through it; x positions counted from the right edge can still go
// negative.
int at_least_one(int width) {
    return std::max(width, 1);
}

void main_page(std::vector<Placement>& out, int w) {
    // Centres the call buttons between x 260 and the right edge. At `w` 1060, `c` is 376: Call
    // spans 576 to 744 and the Mute and End call pair 492 to 828, both centred on 660. The two
    // sets overlap, so they must not be visible together.
    const int c = (w - 308) / 2;
    out.insert(out.end(), {
                              {id::missed_caption, {292, 213, at_least_one(w - 320), 45}},
                              {id::missed_calls, {292, 260, 180, 34}},
                              {id::call_back_latest, {484, 260, 160, 34}},
                              {id::contacts, {20, 196, 220, 210}},
                              {id::pending_summary, {20, 412, 220, 65}},
                              {id::contacts_window, {20, 488, 220, 40}},
                              {id::name_field, {20, 578, 220, 36}},
                              {id::rename, {20, 622, 220, 38}},
                              {id::refresh, {20, 678, 220, 36}},
                              {id::settings, {w - 172, 154, 152, 40}},
                              {id::audio_settings, {w - 460, 674, 170, 36}},
                              {id::call, {c + 200, 428, 168, 48}},
                              {id::end_call, {c + 292, 428, 160, 48}},
                              {id::mute, {c + 116, 428, 160, 48}},
                              {id::notice, {290, 520, at_least_one(w - 320), 64}},
                              {id::diagnostics, {w - 136, 674, 112, 36}},
                          });
}

void history_page(std::vector<Placement>& out, int w) {
    out.insert(out.end(), {
                              {id::diagnostics, {40, 680, 140, 36}},
                              {id::missed_caption, {40, 198, at_least_one(w - 80), 48}},
                              {id::missed_list, {40, 258, at_least_one(w - 80), 350}},
                              {id::call_back, {40, 628, 180, 40}},
                              {id::clear_history, {240, 628, 180, 40}},
                              {id::back, {w - 160, 628, 120, 40}},
                          });
}

void audio_page(std::vector<Placement>& out, int w) {
    // Leaves 20 before the test buttons at `w - 186`: at `w` 1060 the boxes run from 40 to 854 and
    // the buttons start at 874. The boxes' heights exceed the row spacing (microphone covers 245
    // to 475, headphones starts at 385), so their rectangles overlap.
    const int list_width = at_least_one(w - 246);
    out.insert(out.end(), {
                              {id::back, {w - 310, 678, 140, 40}},
                              {id::microphone, {40, 245, list_width, 230}},
                              {id::headphones, {40, 385, list_width, 230}},
                              {id::ring_output, {40, 525, list_width, 230}},
                              {id::test_microphone, {w - 186, 245, 146, 40}},
                              {id::test_headphones, {w - 186, 385, 146, 40}},
                              {id::test_ring, {w - 186, 525, 146, 40}},
                              {id::ring_volume, {150, 584, 126, 190}},
                              {id::refresh, {w - 232, 583, 192, 36}},
                              {id::save_continue, {w - 152, 678, 112, 40}},
                              {id::sidetone, {260, 628, 130, 160}},
                              {id::notice, {400, 624, at_least_one(w - 450), 44}},
                              {id::diagnostics, {40, 680, 120, 36}},
                          });
}

void setup_page(std::vector<Placement>& out, int w) {
    // Places Back and Audio settings whether or not calling is enabled; `page_controls` decides if
    // they belong.
    out.insert(out.end(), {
                              {id::audio_settings, {70, 318, 180, 40}},
                              {id::notice, {70, 514, at_least_one(w - 140), 96}},
                              {id::diagnostics, {70, 660, 130, 36}},
                              {id::back, {w - 220, 660, 150, 36}},
                          });
}

void incoming_page(std::vector<Placement>& out, int w) {
    // Decline and Answer mirror each other around the middle with a gap of 24: at `w` 1060 they
    // span 330 to 518 and 542 to 730.
    const int m = w / 2;
    out.insert(out.end(), {
                              {id::decline, {m - 200, 454, 188, 48}},
                              {id::answer, {m + 12, 454, 188, 48}},
                              {id::notice, {m - 230, 544, 460, 64}},
                              {id::diagnostics, {m - 60, 642, 120, 36}},
                          });
}

}  // namespace

std::string_view page_name(Page page) {
    switch (page) {
        case Page::Main:
            return "Main";
        case Page::History:
            return "History";
        case Page::Audio:
            return "Audio";
        case Page::Setup:
            return "Setup";
        case Page::Incoming:
            return "Incoming";
    }
    return "Main";
}

// The order is the priority: an incoming call wins even when calling is disabled or audio still
// needs choosing, so Answer and Decline can be reached. `chosen` counts only when nothing else
// claims the window, which is why Save & continue and Back clear `needs_audio` before going to
// Main.
Page page_for(bool incoming, bool calling_enabled, bool needs_audio, Page chosen) {
    if (incoming) return Page::Incoming;
    if (!calling_enabled) return Page::Setup;
    if (needs_audio) return Page::Audio;
    return chosen;
}

// The spans point at constants with static storage, so callers may keep them. `calling_enabled`
// matters only for Setup.
std::span<const int> page_controls(Page page, bool calling_enabled) {
    switch (page) {
        case Page::Main:
            return main_controls;
        case Page::History:
            return history_controls;
        case Page::Audio:
            return audio_controls;
        case Page::Setup:
            // The two arrays differ in size and so in type; the explicit span gives both branches
            // a common type.
            return calling_enabled ? std::span<const int>(setup_enabled_controls) : setup_controls;
        case Page::Incoming:
            return incoming_controls;
    }
    return {};
}

bool shown_on(Page page, bool calling_enabled, int control) {
    // These two belong to every page, whatever the tables list. The update controls get no such
    // exception: they are in no table, so the answer for them is false.
    if (control == id::video || control == id::guidance) return true;
    const auto table = page_controls(page, calling_enabled);
    return std::find(table.begin(), table.end(), control) != table.end();
}

// Positions ignore the scroll offset, which the caller has to apply. The buttons at y 812 lie
// below the edge of a window 800 high until it is scrolled.
std::vector<Placement> placements(Page page, int w) {
    std::vector<Placement> out;
    out.push_back({id::video, {w - 155, 28, 135, 40}});
    switch (page) {
        case Page::Main:
            main_page(out, w);
            break;
        case Page::History:
            history_page(out, w);
            break;
        case Page::Audio:
            audio_page(out, w);
            break;
        case Page::Setup:
            setup_page(out, w);
            break;
        case Page::Incoming:
            incoming_page(out, w);
            break;
    }
    const int wide = at_least_one(w - 40);
    out.insert(out.end(), {
                              {id::guidance, {20, 105, wide, 28}},
                              {id::update_notice, {20, 772, wide, 28}},
                              {id::check_updates, {20, 812, 180, 36}},
                              {id::download_update, {212, 812, 174, 36}},
                              {id::later, {398, 812, 100, 36}},
                          });
    return out;
}

// The inner max keeps the upper bound from falling below 0, which `std::clamp` requires; a window
// taller than the canvas therefore always gets 0.
int clamp_scroll(int scroll, int h) {
    return std::clamp(scroll, 0, std::max(canvas_height - h, 0));
}

int scroll_page(int h) {
    return std::max(h, 1);
}

// For heights of 1 or more this equals the upper bound in `clamp_scroll`.
int scroll_max(int h) {
    return std::max(canvas_height - scroll_page(h), 0);
}

// `track_position` is used only for `thumb`, as an absolute offset; the steps are relative to
// `scroll`.
int scrolled(int scroll, Scroll request, int track_position) {
    switch (request) {
        case Scroll::line_up:
            return scroll - line_step;
        case Scroll::line_down:
            return scroll + line_step;
        case Scroll::page_up:
            return scroll - page_step;
        case Scroll::page_down:
            return scroll + page_step;
        case Scroll::thumb:
            return track_position;
        case Scroll::other:
            return scroll;
    }
    return scroll;
}

int wheeled(int scroll, int delta) {
    // Only the low 16 bits of `delta` count, read as signed, and the division drops partial
    // notches: 120 scrolls up by 48, -240 down by 96, and 60 not at all.
    const auto notches = static_cast<std::int16_t>(static_cast<std::int16_t>(delta) / wheel_notch);
    return scroll - static_cast<std::int16_t>(notches * wheel_step);
}

}  // namespace voice_desktop
