// Where the calling window's controls go: the control ids, the page rule, which controls
// each page shows and their rectangles in 96-dpi logical units on the 868-unit canvas.
// Pure: the layout and the tests read the same tables.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace voice_desktop {

enum class Page { Main, History, Audio, Setup, Incoming };

// "Main", "History", "Audio", "Setup" or "Incoming".
std::string_view page_name(Page page);

namespace id {
inline constexpr int call = 201;
inline constexpr int answer = 202;
inline constexpr int decline = 203;
inline constexpr int end_call = 204;
inline constexpr int mute = 205;
inline constexpr int refresh = 206;
inline constexpr int contacts_window = 208;
inline constexpr int contacts = 210;
inline constexpr int microphone = 211;
inline constexpr int headphones = 212;
inline constexpr int ring_output = 214;
inline constexpr int ring_volume = 215;
inline constexpr int test_ring = 216;
inline constexpr int test_microphone = 217;
inline constexpr int test_headphones = 218;
inline constexpr int name_field = 220;
inline constexpr int rename = 221;
inline constexpr int audio_settings = 230;
inline constexpr int save_continue = 231;
inline constexpr int diagnostics = 232;
inline constexpr int notice = 233;
inline constexpr int sidetone = 234;
inline constexpr int pending_summary = 235;
inline constexpr int check_updates = 236;
inline constexpr int download_update = 237;
inline constexpr int later = 238;
inline constexpr int update_notice = 239;
inline constexpr int missed_caption = 241;
inline constexpr int missed_calls = 242;
inline constexpr int call_back_latest = 243;
inline constexpr int clear_history = 244;
inline constexpr int missed_list = 245;
inline constexpr int call_back = 246;
inline constexpr int back = 247;
inline constexpr int video = 248;
inline constexpr int settings = 249;
inline constexpr int guidance = 250;
}  // namespace id

inline constexpr int canvas_height = 868;
// The header band is drawn at the top of the canvas; pages are drawn this much lower.
inline constexpr int page_offset = 38;

// The page to show: Incoming while a call waits, Setup until calling is enabled, Audio while
// the audio choices are incomplete, otherwise the page the user chose.
Page page_for(bool incoming, bool calling_enabled, bool needs_audio, Page chosen);

// The controls a page shows, besides Video and the guidance line which every page shows.
std::span<const int> page_controls(Page page, bool calling_enabled);
bool shown_on(Page page, bool calling_enabled, int control);

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

struct Placement {
    int id = 0;
    Rect rect;  // window coordinates before scrolling; widths of the form w - N are at least 1
    bool operator==(const Placement&) const = default;
};

// Every rectangle the layout sets for `page` at logical client width `w`: the Video button,
// the page's own controls, then the guidance line and the update controls.
std::vector<Placement> placements(Page page, int w);

// The scroll offset kept within the canvas for a logical client height `h`.
int clamp_scroll(int scroll, int h);
// The scroll bar's highest position and page for a client height `h`.
int scroll_max(int h);
int scroll_page(int h);

// How a scroll request moves the offset (before clamping).
enum class Scroll { line_up, line_down, page_up, page_down, thumb, other };
int scrolled(int scroll, Scroll request, int track_position);
// A wheel turn: whole notches of 120 move 48 units each, in 16-bit arithmetic.
int wheeled(int scroll, int delta);

}  // namespace voice_desktop
