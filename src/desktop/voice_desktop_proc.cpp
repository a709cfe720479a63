#include "desktop/voice_desktop_proc.h"

#include <QPainter>

#include "desktop/voice_desktop.h"
#include "desktop/voice_desktop_review.h"

namespace voice_desktop {

namespace {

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
        const int old_dpi = state_.ui.dpi();
        state_.change_dpi(dpi);
        // The window keeps its logical size on the new screen.
        brand::Window& window = *state_.hwnd;
        window.resize(window.width() * state_.ui.dpi() / old_dpi,
                      window.height() * state_.ui.dpi() / old_dpi);
        brand::apply_minimum_size(window);
        state_.layout();
    }

    void activated() override {}

    void command(int control, int code) override {
        // Review mode performs nothing live: a blocked button says so, a blocked box's new
        // item is left as it is.
        if (state_.visual_review && blocked_in_review(control)) {
            if (code == 0) brand::alert(state_.hwnd, std::string(review_only));
            return;
        }
        // A new contact in the list changes what the Main page paints.
        if (control == id::contacts && code == 1) {
            state_.name_field();
            state_.layout_key.clear();
        }
        state_.update();
    }

  private:
    State& state_;
};

}  // namespace

std::unique_ptr<brand::Procedure> make_procedure(State& state) {
    return std::make_unique<Proc>(state);
}

}  // namespace voice_desktop
