// The calling window's layout, painting and refresh.
#include <QComboBox>
#include <QListWidget>
#include <QSignalBlocker>
#include <QWidget>
#include <string>

#include "desktop/voice_desktop.h"

namespace voice_desktop {

namespace {

using brand::Canvas;
namespace colour = brand::colour;

// Every painted rectangle below is in window coordinates; the page frame sits page_offset
// lower than the header frame, so each y is taken back by it.
int in_page(int y) {
    return y - page_offset;
}

// Paints a left column of 260 with a border of one unit, and the chosen contact or the call's peer
// to the right of it. The controls themselves are placed by layout(), so a moved label needs its
// control moved too.
void paint_main(const State& state, const Canvas& canvas, const voice_call::View& view, int w) {
    canvas.fill(0, in_page(138), 260, in_page(738), colour::white);
    canvas.fill(260, in_page(138), 261, in_page(738), colour::border);
    canvas.text("Contacts", 20, in_page(154), 220, 36, brand::heading, colour::navy);
    canvas.text("Edit this contact's name", 20, in_page(550), 220, 26, brand::body, colour::navy);
    // The right pane's text starts at 292 and ends 30 before the window's edge: at w = 1000, g is
    // 678 and the text ends at 970.
    const int g = w - 322;
    canvas.text(view.busy ? "VOICE CALL" : "CONTACT", 292, in_page(173), g, 30, brand::small,
                colour::grey_blue);
    // During a call the peer takes precedence over the list's selection, so picking another
    // contact does not change the name shown for the call. A busy view with an empty detail falls
    // back to the selection.
    const std::optional<std::string> shown =
        view.busy && !view.detail.empty() ? std::optional<std::string>(view.detail) : state.current();
    if (!shown) {
        canvas.text("Add your first contact", 292, in_page(306), g, 90, brand::title, colour::navy, true);
    } else {
        canvas.text(display_name(state.names, *shown), 292, in_page(306), g, 90, brand::title, colour::navy,
                    true);
        // The raw id is added only for a contact without an entry in `names`.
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
    // Cards are 128 high and start 140 apart, which leaves gaps of 12: the first covers 197 to 325
    // and the second begins at 337. The last ends at 605, so Ring volume at 586 lies inside it and
    // Hear myself at 628 lies below it.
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
    // Centres the card of 520: at w = 1000 it runs from 240 to 760, and its text, 460 wide from x0
    // + 30, keeps 30 free on both sides.
    const int x0 = (w - 520) / 2;
    canvas.fill(x0, in_page(182), x0 + 520, in_page(692), colour::white);
    canvas.text("INCOMING VOICE CALL", x0 + 30, in_page(214), 460, 28, brand::small, colour::grey_blue, true);
    canvas.text(display_name(state.names, view.detail), x0 + 30, in_page(280), 460, 96, brand::title,
                colour::navy, true);
    canvas.text("Would you like to answer?", x0 + 30, in_page(395), 460, 28, brand::body, colour::grey_blue,
                true);
    // Below the notice line (544 to 608), which paints its own background over the card,
    // and above Diagnostics (642).
    if (!state.selection())
        canvas.text("Choose your call devices in Audio settings after this call.", x0 + 30, in_page(610), 460,
                    30, brand::small, colour::grey_blue, true);
}

}  // namespace

// Sets the scroll range, then which controls are visible, then where they stand. It runs before a
// window exists too, and then does nothing.
void State::layout() {
    if (!hwnd) return;
    const QSize size = ui.size(*hwnd);
    const int w = size.width();
    const int h_logical = size.height();
    const Page shown = page();
    // Clamping comes first because the scroll bar and every placement below use the value; a
    // window that has grown taller may leave the old offset past the end.
    scroll = clamp_scroll(scroll, h_logical);
    hwnd->set_scroll(scroll_max(h_logical), scroll_page(h_logical), scroll);
    // Reads the one flag through the view's own accessor instead of copying the whole View.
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
    // The loop above goes by page and calling_enabled alone. The release-check controls also
    // depend on the check's state, so their visibility is set again after it.
    update_controls();
    // The painted labels move with the scroll offset just as the controls do, so they have to be
    // drawn again.
    hwnd->client()->update();
}

void State::paint(Canvas& canvas, const voice_call::View& copy, int w, Page shown) {
    // Painted before the origin moves, so this line stays in place while the page below it
    // scrolls.
    canvas.text(copy.signaling_up ? "Calling connected" : "Calling disconnected", 20, 49, 210, 36,
                brand::small, colour::grey_blue);
    // At scroll 0 this moves the origin down by page_offset, which in_page() has taken off each y,
    // so the two cancel. Multiplying before dividing keeps fractional scales: at one and a half
    // times base_dpi, a difference of 30 gives 45, where dividing first would give 30.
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

// Call shows exactly when End call and Mute do not. The callers check for the Main page first; on
// another page this would bring buttons back that layout() has hidden.
void State::show_call_buttons(bool busy) {
    brand::show(h(id::call), !busy);
    brand::show(h(id::end_call), busy);
    brand::show(h(id::mute), busy);
}

// Gathers what enabled_controls(), notice() and guidance() need to know about the user's choices.
// The cast is unchecked, so each id passed to `chosen` must belong to a combo box; its index is -1
// while nothing is chosen.
Selections State::selections() const {
    const auto chosen = [this](int control) {
        return static_cast<const QComboBox*>(h(control))->currentIndex() >= 0;
    };
    return {.devices = selection().has_value(),
            .microphone = chosen(id::microphone),
            .headphones = chosen(id::headphones),
            .ring_output = chosen(id::ring_output),
            .contact = current().has_value(),
            .contacts_empty = contacts.empty()};
}

// Brings the whole window in line with the current state and may be called at any time. The
// release result is taken first so that the controls set further down already show it in the same
// pass.
void State::update() {
    // 1. A release-check result, taken without waiting.
    if (update_check) {
        auto result = update_check->results.try_recv();
        // Empty means the check is still running and is looked at again on the next refresh. Any
        // other error means no result will come; it is turned into a failed answer so that
        // `checking` is cleared and a new check can start.
        if (result || result.error() != channel::RecvError::empty) {
            update_check.reset();
            checking = false;
            const ReleaseResult answer =
                result ? std::move(*result) : ReleaseResult(error::fail(std::string(update_check_stopped)));
            update_notice = after_release_check(std::move(update_notice), answer, manual_check);
        }
    }
    // 2. - 5. Enabled controls, the mute caption and the notice line.
    const voice_call::View copy = view->copy();
    const Page shown = page();
    const Selections chosen = selections();
    for (const auto& [control, enabled] : enabled_controls(copy, chosen)) brand::enable(h(control), enabled);
    brand::text(h(id::mute), mute_caption(copy));
    brand::text(h(id::notice), notice_line(shown, copy, action_notice, notice(copy, shown, chosen)));
    // 6. A new layout when what it depends on changed.
    if (std::string key = voice_desktop::layout_key(shown, copy, action_notice); key != layout_key) {
        layout_key = std::move(key);
        layout();
    }
    // 7., 8. The call buttons and the release-check controls.
    if (shown == Page::Main) show_call_buttons(copy.busy);
    update_controls();
    // 9., 10. Missed calls from a fresh copy, then the guidance.
    const voice_call::View second = view->copy();
    update_history(second, page());
    update_guidance();
}

// Called from both layout() and update(), since either may have changed what is visible. Download
// update and Later share one flag because both act on the same offer.
void State::update_controls() {
    const voice_call::View copy = view->copy();
    const ReleaseControls shown = release_controls(copy, page(), checking, visual_review, update_notice);
    brand::show(h(id::check_updates), shown.check_shown);
    brand::enable(h(id::check_updates), shown.check_enabled);
    brand::text(h(id::update_notice), update_notice.text);
    brand::show(h(id::update_notice), shown.notice_shown);
    brand::show(h(id::download_update), shown.download_shown);
    brand::show(h(id::later), shown.download_shown);
}

// Rebuilds the list only when its entries or their joined key changed, so an ordinary refresh
// leaves the user's selection alone. The captions and buttons are set every time.
void State::update_history(const voice_call::View& copy, Page shown) {
    MissedCalls missed =
        missed_calls_state(copy, shown, contacts, names, selection().has_value(), visual_review);
    if (!same_entries(missed.shown, shown_missed) || missed.joined != missed_key) {
        auto* list = static_cast<QListWidget*>(h(id::missed_list));
        const int row = list->currentRow();
        // The selection is remembered by id, not by row: if a new call is added above selected row
        // 0, the same entry is found again at row 1. This must be read before shown_missed is
        // replaced below.
        const std::optional<std::string> remembered =
            row >= 0 && static_cast<std::size_t>(row) < shown_missed.size()
                ? std::optional<std::string>(shown_missed[static_cast<std::size_t>(row)].id)
                : std::nullopt;
        missed_key = missed.joined;
        // clear() and setCurrentRow() would otherwise emit selection signals while the list is
        // half built. The blocker lasts until the end of this block.
        const QSignalBlocker block(list);
        list->clear();
        for (const auto& line : missed.lines) list->addItem(brand::qt(line));
        if (const auto select = missed_row(missed.shown, remembered)) list->setCurrentRow(*select);
        // Moved last, because missed_row() above still reads these entries. From here on
        // shown_missed matches the list row for row, which the lookup of the remembered id relies
        // on.
        shown_missed = std::move(missed.shown);
    }
    brand::text(h(id::missed_caption), missed.caption);
    brand::show(h(id::missed_caption), missed.caption_shown);
    brand::show(h(id::missed_calls), missed.main_buttons_shown);
    brand::show(h(id::call_back_latest), missed.main_buttons_shown);
    brand::text(h(id::missed_calls), missed.count_label);
    brand::enable(h(id::missed_calls), missed.missed_calls_enabled);
    brand::enable(h(id::call_back_latest), missed.call_back_enabled);
    brand::enable(h(id::call_back), missed.call_back_enabled);
    brand::enable(h(id::clear_history), missed.clear_enabled);
}

// Takes its own copy of the view and the selections, so the hint follows the state after the other
// controls were updated.
void State::update_guidance() {
    const voice_call::View copy = view->copy();
    const Guidance next = guidance(copy, page(), selections());
    brand::text(h(id::guidance), next.text);
    // The kit repaints the previous and the new guided control.
    ui.guide(next.control ? h(*next.control) : nullptr);
}

}  // namespace voice_desktop
