// The calling window's layout, painting and refresh.
#include <QWidget>
#include <string>

#include "desktop/voice_desktop.h"

namespace voice_desktop {

namespace {

using brand::Canvas;
namespace colour = brand::colour;

std::string_view flag(bool value) {
    return value ? "true" : "false";
}

// Every painted rectangle below is in window coordinates; the page frame sits page_offset
// lower than the header frame, so each y is taken back by it.
int in_page(int y) {
    return y - page_offset;
}

void paint_main(const State& state, const Canvas& canvas, const voice_call::View& view, int w) {
    canvas.fill(0, in_page(138), 260, in_page(738), colour::white);
    canvas.fill(260, in_page(138), 261, in_page(738), colour::border);
    canvas.text("Contacts", 20, in_page(154), 220, 36, brand::heading, colour::navy);
    canvas.text("Edit this contact's name", 20, in_page(550), 220, 26, brand::body, colour::navy);
    const int g = w - 322;
    canvas.text(view.busy ? "VOICE CALL" : "CONTACT", 292, in_page(173), g, 30, brand::small,
                colour::grey_blue);
    const std::optional<std::string> shown =
        view.busy && !view.detail.empty() ? std::optional<std::string>(view.detail) : state.current();
    if (!shown) {
        canvas.text("Add your first contact", 292, in_page(306), g, 90, brand::title, colour::navy, true);
    } else {
        canvas.text(display_name(state.names, *shown), 292, in_page(306), g, 90, brand::title, colour::navy,
                    true);
        if (!state.names.contains(*shown))
            canvas.text("Contact ID: " + *shown, 292, in_page(390), g, 30, brand::small, colour::grey_blue,
                        true);
    }
    canvas.text("Call audio", 292, in_page(612), g, 24, brand::heading, colour::navy);
    const auto selection = state.selection();
    canvas.text(selection ? selection->output.name : "Choose Microphone and Headphones in Audio settings.",
                292, in_page(641), g, 44, brand::small, colour::grey_blue);
}

void paint_audio(const Canvas& canvas, int w) {
    canvas.text("Audio settings", 40, in_page(154), w - 80, 38, brand::title, colour::navy);
    struct Card {
        int y;
        std::string_view caption;
        std::string_view hint;
    };
    constexpr Card cards[] = {
        {197, "Microphone", "Your voice during a call."},
        {337, "Headphones", "Where you hear the other person. Speakers work too."},
        {477, "Ringer", "Where incoming calls ring, separate from speech."},
    };
    for (const auto& card : cards) {
        canvas.fill(24, in_page(card.y), w - 24, in_page(card.y + 128), colour::white);
        canvas.text(card.caption, 40, in_page(card.y + 6), w - 80, 24, brand::heading, colour::navy);
        canvas.text(card.hint, 40, in_page(card.y + 31), w - 80, 20, brand::small, colour::grey_blue);
    }
    canvas.text("Ring volume", 40, in_page(586), 110, 24, brand::body, colour::navy);
    canvas.text("Hear myself (headset only)", 40, in_page(628), 215, 30, brand::body, colour::navy);
}

void paint_incoming(const State& state, const Canvas& canvas, const voice_call::View& view, int w) {
    const int x0 = (w - 520) / 2;
    canvas.fill(x0, in_page(182), x0 + 520, in_page(692), colour::white);
    canvas.text("INCOMING VOICE CALL", x0 + 30, in_page(214), 460, 28, brand::small, colour::grey_blue, true);
    canvas.text(display_name(state.names, view.detail), x0 + 30, in_page(280), 460, 96, brand::title,
                colour::navy, true);
    canvas.text("Would you like to answer?", x0 + 30, in_page(395), 460, 28, brand::body, colour::grey_blue,
                true);
    if (!state.selection())
        canvas.text("Choose your call devices in Audio settings after this call.", x0 + 30, in_page(598), 460,
                    42, brand::small, colour::grey_blue, true);
}

}  // namespace

void State::layout() {
    if (!hwnd) return;
    const QSize size = ui.size(*hwnd);
    const int w = size.width();
    const int h_logical = size.height();
    const Page shown = page();
    scroll = clamp_scroll(scroll, h_logical);
    hwnd->set_scroll(scroll_max(h_logical), scroll_page(h_logical), scroll);
    const bool calling_enabled = view->update([](voice_call::View& v) { return v.calling_enabled; });
    for (const auto& [control_id, control] : controls)
        brand::show(control, shown_on(shown, calling_enabled, control_id));
    // Call and the two in-call buttons share their place: show the right ones at once, so
    // resizing never flashes all three on top of each other until the next refresh.
    if (shown == Page::Main) show_call_buttons(view->copy().busy);
    for (const auto& placement : placements(shown, w)) {
        const Rect& r = placement.rect;
        ui.place(h(placement.id), r.x, r.y - scroll, r.width, r.height);
    }
    update_controls();
    hwnd->client()->update();
}

void State::paint(Canvas& canvas, const voice_call::View& copy, int w, Page shown) {
    canvas.text(copy.signaling_up ? "Calling connected" : "Calling disconnected", 20, 49, 210, 36,
                brand::small, colour::grey_blue);
    canvas.origin(-((scroll - page_offset) * canvas.dpi() / brand::base_dpi));
    switch (shown) {
        case Page::Main:
            paint_main(*this, canvas, copy, w);
            break;
        case Page::History:
            canvas.text("Missed calls", 40, in_page(154), w - 80, 36, brand::title, colour::navy);
            break;
        case Page::Audio:
            paint_audio(canvas, w);
            break;
        case Page::Setup:
            canvas.text("Settings", 70, in_page(154), w - 140, 36, brand::heading, colour::navy);
            break;
        case Page::Incoming:
            paint_incoming(*this, canvas, copy, w);
            break;
    }
}

void State::show_call_buttons(bool busy) {
    brand::show(h(id::call), !busy);
    brand::show(h(id::end_call), busy);
    brand::show(h(id::mute), busy);
}

std::string State::notice_text(const voice_call::View& copy) const {
    return copy.status;
}

void State::update() {
    const voice_call::View copy = view->copy();
    const Page shown = page();
    brand::text(h(id::notice), notice_text(copy));
    std::string key = std::string(page_name(shown)) + "|" + copy.status + "|" + copy.detail + "|" +
                      std::string(flag(copy.busy)) + "|" + std::string(flag(copy.incoming)) + "|" +
                      std::string(flag(copy.signaling_up)) + "|" + std::string(flag(copy.mute_requested)) +
                      "|" + action_notice;
    if (key != layout_key) {
        layout_key = std::move(key);
        layout();
    }
    if (shown == Page::Main) show_call_buttons(copy.busy);
    update_controls();
}

void State::update_controls() {
    const voice_call::View copy = view->copy();
    const bool s = !copy.busy && !copy.incoming && page() != Page::Incoming;
    brand::show(h(id::check_updates), s);
    brand::enable(h(id::check_updates), !checking && !visual_review);
    brand::show(h(id::update_notice), s && !brand::value(h(id::update_notice)).empty());
    brand::show(h(id::download_update), false);
    brand::show(h(id::later), false);
}

}  // namespace voice_desktop
