/*
 * Turns the window's events into changes of one shared State and then has that State lay out or
 * refresh itself. Proc keeps only a reference, so the State must outlive it. Scrolling, resizing
 * and DPI changes end in layout(), while activation, contact choice and page changes end in
 * update(). The last two first empty layout_key: a key built by layout_key() always holds
 * separators, so an empty one equals none of them.
 */
#include "desktop/voice_desktop_proc.h"

#include <QPainter>
#include <QPointer>
#include <QTimer>

#include "desktop/voice_desktop.h"
#include "desktop/voice_desktop_review.h"
#include "platform/display/message_box.h"

namespace voice_desktop {

namespace {

// The range also covers ids of lists and boxes, so it is only a coarse filter. A button with an id
// above 249 stays without effect until last_button is raised.
constexpr int first_button = 201;
constexpr int last_button = 249;

bool is_choice_box(int control) {
    switch (control) {
        case id::microphone:
        case id::headphones:
        case id::ring_output:
        case id::ring_volume:
        case id::sidetone:
            return true;
        default:
            return false;
    }
}

Scroll scroll_of(brand::Procedure::ScrollRequest request) {
    using Request = brand::Procedure::ScrollRequest;
    switch (request) {
        case Request::line_up:
            return Scroll::line_up;
        case Request::line_down:
            return Scroll::line_down;
        case Request::page_up:
            return Scroll::page_up;
        case Request::page_down:
            return Scroll::page_down;
        case Request::thumb:
            return Scroll::thumb;
        case Request::other:
            return Scroll::other;
    }
    return Scroll::other;
}

class Proc final : public brand::Procedure {
  public:
    explicit Proc(State& state) : state_(state) {}

    void paint(QPainter& painter) override {
        const voice_call::View copy = state_.view->copy();
        const int w = state_.ui.size(*state_.hwnd).width();
        const Page shown = state_.page();
        state_.ui.paint(painter, *state_.hwnd, state_.scroll,
                        [&](brand::Canvas& canvas) { state_.paint(canvas, copy, w, shown); });
    }

    void resized() override { state_.layout(); }

    // Quit goes out before the window is destroyed, and its result is dropped so that the window
    // closes even if the command was not accepted.
    void close() override {
        (void)state_.commands.try_send(voice_call::Quit{});
        state_.hwnd->destroy_window();
    }

    void scroll(ScrollRequest request, int track_position) override {
        state_.scroll = scrolled(state_.scroll, scroll_of(request), track_position);
        state_.layout();
    }

    void wheel(int delta) override {
        state_.scroll = wheeled(state_.scroll, delta);
        state_.layout();
    }

    void dpi_changed(int dpi) override {
        // Read before change_dpi() replaces it. Multiplying before dividing keeps the integer
        // ratio: a width of 800 going from 96 to 144 dpi becomes 800 * 144 / 96 = 1200, while 144
        // / 96 alone would give 1.
        const int old_dpi = state_.ui.dpi();
        state_.change_dpi(dpi);
        // The window keeps its logical size on the new screen.
        brand::Window& window = *state_.hwnd;
        window.resize(window.width() * state_.ui.dpi() / old_dpi,
                      window.height() * state_.ui.dpi() / old_dpi);
        brand::apply_minimum_size(window);
        state_.layout();
    }

    // Coming back to the window after adding someone elsewhere shows them at once.
    void activated() override {
        if (state_.visual_review) return;
        state_.reload_contacts();
        state_.update();
    }

    // Code 0 is handled as a button press and code 1 as a new selection. The contacts list comes
    // before the review check, so choosing a contact also works in review mode.
    void command(int control, int code) override {
        // A new contact in the list changes what the Main page paints.
        if (control == id::contacts && code == 1) {
            state_.name_field();
            state_.layout_key.clear();
            state_.update();
            return;
        }
        // Review mode performs nothing live: a blocked button says so, a blocked box's new
        // item is left as it is.
        if (state_.visual_review && blocked_in_review(control)) {
            if (code == 0) brand::alert(state_.hwnd, std::string(review_only));
            return;
        }
        if (code == 0 && control >= first_button && control <= last_button) {
            state_.button(control);
        } else if (code == 1 && is_choice_box(control)) {
            state_.combo(control);
        }
    }

  private:
    State& state_;
};

}  // namespace

// Asks the handlers in turn; the next runs only if the one before returned no value. An id that
// none of them claims still ends in a refresh, because value_or() supplies it.
void State::button(int control) {
    std::optional<After> after = call_button(control);
    if (!after) after = audio_button(control);
    if (!after) after = tool_button(control);
    if (after.value_or(After::refresh) == After::refresh) update();
}

void State::combo(int control) {
    audio_combo(control);
}

// The target is only a choice: page_for() puts a waiting call, unfinished setup or incomplete
// audio choices ahead of it.
void State::go_to(Page target, bool to_top) {
    chosen_page = target;
    if (to_top) scroll = 0;
    layout_key.clear();
    update();
}

// Returns at once; the box opens from the event loop after the current handler has finished. The
// owner is the timer's context, so nothing runs if it is destroyed before then, and callers must
// not count on `then` being called.
void ask(QWidget* owner, std::string text, std::string caption, std::function<void(bool yes)> then) {
    const QPointer<QWidget> guard(owner);
    QTimer::singleShot(
        0, owner, [guard, text = std::move(text), caption = std::move(caption), then = std::move(then)] {
            const message_box::Box box{caption, text, message_box::Icon::question,
                                       message_box::Buttons::yes_no, message_box::Answer::no};
            const bool yes = message_box::active().show(guard, box) == message_box::Answer::yes;
            // The window may have closed while the box was open.
            if (guard) then(yes);
        });
}

std::unique_ptr<brand::Procedure> make_procedure(State& state) {
    return std::make_unique<Proc>(state);
}

}  // namespace voice_desktop
