// The pages of the calling window as laid out on a real (offscreen) window at the DPI of
// this run: which controls each page shows and where, against the rectangles the window
// is designed with, and the scroll canvas.
#include <QApplication>
#include <QComboBox>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <map>

#include "window_fixture.h"

namespace {

using namespace window_fixture;
using voice_desktop::Page;
using voice_desktop::Rect;
namespace id = voice_desktop::id;

// The designed rectangles of each page at logical width w, written out independently of
// the layout's own tables.
std::map<int, Rect> designed(Page page, int w) {
    const auto at_least_one = [](int width) { return std::max(width, 1); };
    // Rectangles shared by the pages, as x, y, width and height in logical units. Those on the
    // right are measured from w: at 1060, Video starts at 905 and ends at 1040, 20 short of the
    // edge.
    std::map<int, Rect> r{
        {id::video, {w - 155, 28, 135, 40}},
        {id::guidance, {20, 105, at_least_one(w - 40), 28}},
        {id::update_notice, {20, 772, at_least_one(w - 40), 28}},
        {id::check_updates, {20, 812, 180, 36}},
        {id::download_update, {212, 812, 174, 36}},
        {id::later, {398, 812, 100, 36}},
    };
    // At w = 1060, c is 376. Control 201 then spans 576 to 744, and the pair 205 and 204 spans 492
    // to 828, so both are centred on 660 and the swap during a call keeps the middle.
    const int c = (w - 308) / 2;
    const int m = w / 2;
    switch (page) {
        case Page::Main:
            // insert() leaves an existing key alone, so a page entry that repeated one of the
            // shared controls would be dropped without a sign.
            r.insert({{241, {292, 213, at_least_one(w - 320), 45}},
                      {242, {292, 260, 180, 34}},
                      {243, {484, 260, 160, 34}},
                      {210, {20, 196, 220, 210}},
                      {235, {20, 412, 220, 65}},
                      {208, {20, 488, 220, 40}},
                      {220, {20, 578, 220, 36}},
                      {221, {20, 622, 220, 38}},
                      {206, {20, 678, 220, 36}},
                      {249, {w - 172, 154, 152, 40}},
                      {230, {w - 460, 674, 170, 36}},
                      {201, {c + 200, 428, 168, 48}},
                      {204, {c + 292, 428, 160, 48}},
                      {205, {c + 116, 428, 160, 48}},
                      {233, {290, 520, at_least_one(w - 320), 64}},
                      {232, {w - 136, 674, 112, 36}}});
            break;
        case Page::History:
            r.insert({{232, {40, 680, 140, 36}},
                      {241, {40, 198, at_least_one(w - 80), 48}},
                      {245, {40, 258, at_least_one(w - 80), 350}},
                      {246, {40, 628, 180, 40}},
                      {244, {240, 628, 180, 40}},
                      {247, {w - 160, 628, 120, 40}}});
            break;
        case Page::Audio:
            // The 230 high rectangles overlap the rows below them: 245 + 230 = 475 reaches past
            // 385. They describe opened lists, which is why expect_page() compares a closed
            // drop-down's height differently.
            r.insert({{247, {w - 310, 678, 140, 40}},
                      {211, {40, 245, at_least_one(w - 246), 230}},
                      {212, {40, 385, at_least_one(w - 246), 230}},
                      {214, {40, 525, at_least_one(w - 246), 230}},
                      {217, {w - 186, 245, 146, 40}},
                      {218, {w - 186, 385, 146, 40}},
                      {216, {w - 186, 525, 146, 40}},
                      {215, {150, 584, 126, 190}},
                      {206, {w - 232, 583, 192, 36}},
                      {231, {w - 152, 678, 112, 40}},
                      {234, {260, 628, 130, 160}},
                      {233, {400, 624, at_least_one(w - 450), 44}},
                      {232, {40, 680, 120, 36}}});
            break;
        case Page::Setup:
            r.insert({{230, {70, 318, 180, 40}},
                      {233, {70, 514, at_least_one(w - 140), 96}},
                      {232, {70, 660, 130, 36}},
                      {247, {w - 220, 660, 150, 36}}});
            break;
        case Page::Incoming:
            // The two answer buttons mirror each other about the middle m: one ends at m - 12 and
            // the other starts at m + 12, leaving a gap of 24.
            r.insert({{203, {m - 200, 454, 188, 48}},
                      {202, {m + 12, 454, 188, 48}},
                      {233, {m - 230, 544, 460, 64}},
                      {232, {m - 60, 642, 120, 36}}});
            break;
    }
    return r;
}

// The controls each page shows (Video and the guidance line on every page; the refresh
// shows Check for updates when no call is going on and swaps Call for Mute and End call).
std::vector<int> designed_visible(Page page, bool calling_enabled) {
    switch (page) {
        case Page::Main:
            return {249, 235, 210, 201, 206, 208, 220, 221, 230, 248, 232, 233, 250, 236};
        case Page::History:
            return {241, 244, 245, 246, 247, 232, 248, 250, 236};
        case Page::Audio:
            return {247, 234, 211, 212, 214, 215, 216, 217, 218, 206, 231, 232, 233, 248, 250, 236};
        case Page::Setup:
            // Before calling is enabled, the Setup page leaves out 247 and 230, so there is no way
            // on from it by those controls.
            if (calling_enabled) return {247, 230, 232, 233, 248, 250, 236};
            return {232, 233, 248, 250, 236};
        case Page::Incoming:
            return {202, 203, 232, 233, 248, 250};
    }
    return {};
}

class WindowLayout : public WindowTest {
  protected:
    void SetUp() override {
        save_audio_choices(profile);
        open_window();
    }

    // Clears layout_key before update() so that the page is laid out afresh, then settles so that
    // the geometry can be read.
    void choose(Page page) {
        state().chosen_page = page;
        state().layout_key.clear();
        state().update();
        settle();
    }

    int logical_width() { return state().ui.size(frame()).width(); }

    // Makes two passes: visibility over the controls the window has, then geometry over the
    // designed rectangles. A control missing from designed_visible() must be hidden, so a new
    // control fails here until it is listed.
    void expect_page(Page page, bool calling_enabled) {
        ASSERT_EQ(state().page(), page);
        const int w = logical_width();
        const int scroll = state().scroll;
        const auto visible = designed_visible(page, calling_enabled);
        for (const auto& [control_id, widget] : state().controls) {
            const bool shown = std::find(visible.begin(), visible.end(), control_id) != visible.end();
            // Asks whether the control would show if the client did, so the answer does not depend
            // on the state of the window around it.
            EXPECT_EQ(widget->isVisibleTo(frame().client()), shown)
                << voice_desktop::page_name(page) << " control " << control_id;
        }
        // Covers hidden controls too, such as 204 and 205 on Main outside a call, so they are
        // already in place when they are shown.
        for (const auto& [control_id, r] : designed(page, w)) {
            const QRect actual = control(control_id)->geometry();
            const std::string where =
                std::string(voice_desktop::page_name(page)) + " control " + std::to_string(control_id);
            EXPECT_EQ(actual.x(), px(r.x)) << where;
            // The scroll offset is logical, so it is taken off before scaling and the position is
            // rounded once.
            EXPECT_EQ(actual.y(), px(r.y - scroll)) << where;
            EXPECT_EQ(actual.width(), px(r.width)) << where;
            // A drop-down list's designed height is its open list; closed it is one line.
            if (qobject_cast<QComboBox*>(control(control_id)) == nullptr)
                EXPECT_EQ(actual.height(), px(r.height)) << where;
            else
                EXPECT_LT(actual.height(), px(r.height)) << where;
        }
    }
};

TEST_F(WindowLayout, EveryPageShowsItsControlsAtTheirRectangles) {
    expect_page(Page::Setup, false);
    enable_calling();
    select_devices();
    expect_page(Page::Main, true);
    choose(Page::History);
    expect_page(Page::History, true);
    choose(Page::Audio);
    expect_page(Page::Audio, true);
    choose(Page::Setup);
    expect_page(Page::Setup, true);
    // An incoming call overrides the page but leaves chosen_page at Setup, so Setup must come back
    // once the flag is cleared.
    set_view([](voice_call::View& v) {
        v.incoming = true;
        v.detail = "seat-b";
    });
    expect_page(Page::Incoming, true);
    // Answered or declined: the chosen page returns.
    set_view([](voice_call::View& v) { v.incoming = false; });
    expect_page(Page::Setup, true);
}

// Pixels of `image` inside `area` that are not white.
int inked(const QImage& image, const QRect& area) {
    int count = 0;
    // QRect's bottom() and right() are the last row and column inside it, hence <=. An empty area
    // runs no loop and counts 0.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += image.pixelColor(x, y) != Qt::white ? 1 : 0;
    return count;
}

// The Incoming page's hint for a caller without chosen devices is read whole: none of it
// lies under the notice line, which paints its own background over the card.
TEST_F(WindowLayout, TheIncomingHintWithoutDevicesIsNotHiddenByTheNoticeLine) {
    enable_calling();
    set_view([](voice_call::View& v) {
        v.incoming = true;
        v.detail = "seat-b";
    });
    ASSERT_EQ(state().page(), Page::Incoming);
    // Without chosen devices the page paints the hint; with a selection there would be nothing to
    // measure.
    ASSERT_FALSE(state().selection());

    const std::string hint = "Choose your call devices in Audio settings after this call.";
    // The hint is first drawn alone on white, with the same font and colour, to learn how many
    // pixels it inks when nothing covers it.
    QImage alone(px(460), px(42), QImage::Format_RGB32);
    alone.fill(Qt::white);
    {
        // The painter has a block of its own so that it has finished with the image before the
        // pixels are counted.
        QPainter painter(&alone);
        painter.setFont(state().ui.font(brand::small));
        painter.setPen(brand::colour::grey_blue);
        painter.drawText(alone.rect(), Qt::AlignHCenter | Qt::TextWordWrap, brand::qt(hint));
    }
    const int whole = inked(alone, alone.rect());
    // With no ink at all, as when a font draws nothing, the final comparison would be 0 >= 0 and
    // prove nothing.
    ASSERT_GT(whole, 0);

    // Between the notice line and Diagnostics, across the notice line's column (the card's).
    const QRect notice = control(id::notice)->geometry();
    // Both corners belong to the rectangle, so the + 1 and - 1 leave out the last row of the
    // notice and the first row of Diagnostics.
    const QRect below_notice(QPoint(notice.left(), notice.bottom() + 1),
                             QPoint(notice.right(), control(id::diagnostics)->geometry().top() - 1));
    // Grabs the parent with its children, so a notice background lying over the hint hides it here
    // as it does on screen.
    const QImage window = control(id::notice)->parentWidget()->grab().toImage();
    // Nine tenths of the ink must be in the strip: of 1000 inked pixels, 900. A hint partly under
    // the notice line falls short.
    EXPECT_GE(inked(window, below_notice), whole * 9 / 10);
}

TEST_F(WindowLayout, AWiderWindowMovesTheRightHandControls) {
    enable_calling();
    resize_client(1400, 700);
    EXPECT_EQ(logical_width(), 1400);
    expect_page(Page::Main, true);
    // 720 is the window's minimum width. Here c is (720 - 308) / 2 = 206, so control 201 moves to
    // x = 406.
    resize_client(720, 700);
    expect_page(Page::Main, true);
}

// The page stays Main during a call; only the buttons change. Check for updates is hidden for as
// long as the call lasts.
TEST_F(WindowLayout, ACallShowsMuteAndEndCallInPlaceOfCall) {
    enable_calling();
    set_view([](voice_call::View& v) {
        v.busy = true;
        v.detail = "seat-b";
    });
    EXPECT_FALSE(control(id::call)->isVisibleTo(frame().client()));
    EXPECT_TRUE(control(id::mute)->isVisibleTo(frame().client()));
    EXPECT_TRUE(control(id::end_call)->isVisibleTo(frame().client()));
    EXPECT_FALSE(control(id::check_updates)->isVisibleTo(frame().client()));
}

TEST_F(WindowLayout, ScrollingStaysOnTheCanvas) {
    enable_calling();
    resize_client(1060, 500);
    ASSERT_EQ(state().ui.size(frame()).height(), 500);
    QScrollBar* bar = frame().verticalScrollBar();
    // The lowest designed row ends at 812 + 36 = 848 and the canvas at 868, so 368 logical units
    // remain to scroll in a client 500 high.
    EXPECT_EQ(bar->maximum(), 868 - 500);
    EXPECT_EQ(bar->pageStep(), 500);

    // Set directly, past the end, because layout() has to bring any offset back into range and
    // move the bar with it.
    state().scroll = 1000;
    state().layout();
    EXPECT_EQ(state().scroll, 368) << "an offset past the canvas is cut back";
    EXPECT_EQ(bar->value(), 368);
    EXPECT_EQ(control(id::call)->y(), px(428 - 368));

    // Sends one wheel event to the client as Qt would. A delta of 120 is one notch and moves 48
    // logical units; a positive delta scrolls up.
    const auto wheel = [&](int delta) {
        QWheelEvent event(QPointF(100, 100), frame().mapToGlobal(QPointF(100, 100)), QPoint(),
                          QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(frame().client(), &event);
        settle();
    };
    wheel(120);
    EXPECT_EQ(state().scroll, 368 - 48);
    wheel(60);
    EXPECT_EQ(state().scroll, 368 - 48) << "less than a notch scrolls nothing";
    // Two notches down from 320 would reach 320 + 96 = 416, so the offset stops at 368.
    wheel(-240);
    EXPECT_EQ(state().scroll, 368) << "clamped at the end of the canvas";
    wheel(3 * 120);
    EXPECT_EQ(state().scroll, 368 - 144);

    // A single step is 24: 224 - 24 = 200.
    bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
    EXPECT_EQ(state().scroll, 368 - 144 - 24);
    // A page action moves 200 although pageStep() is 500; that value describes how much of the
    // canvas is visible. From 200 one page up lands exactly on 0, and one page down returns to
    // 200.
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    EXPECT_EQ(state().scroll, 0) << "a page up of 200 stops at the top";
    bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_EQ(state().scroll, 200);
    bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(state().scroll, 224);
    bar->setSliderPosition(300);
    EXPECT_EQ(state().scroll, 300) << "dragging the thumb";
    EXPECT_EQ(control(id::call)->y(), px(428 - 300));

    // 900 is more than the canvas height of 868, so nothing is left to scroll, and the earlier
    // offset of 300 must go back to 0.
    resize_client(1060, 900);
    EXPECT_EQ(state().scroll, 0) << "a client taller than the canvas never scrolls";
    EXPECT_FALSE(bar->isVisible());
}

// Expected sizes scale by dpi / 96. At 144 the body font is 21 pixels and the title 42, the
// minimum size is 1080 by 510, and the opening size is 1590 by 1200.
TEST_F(WindowLayout, KitFontsAndMinimumSizeFollowTheScreen) {
    const int dpi = screen_dpi();
    EXPECT_EQ(state().ui.dpi(), dpi);
    EXPECT_EQ(state().ui.font(brand::body).pixelSize(), 14 * dpi / 96);
    EXPECT_EQ(state().ui.font(brand::title).pixelSize(), 28 * dpi / 96);
    EXPECT_EQ(control(id::notice)->font().pixelSize(), 14 * dpi / 96);
    EXPECT_EQ(frame().minimumSize(), QSize(720 * dpi / 96, 340 * dpi / 96));
    EXPECT_EQ(frame().size(), QSize(1060 * dpi / 96, 800 * dpi / 96));
}

TEST_F(WindowLayout, ADpiChangeRebuildsTheKitAndTheLayout) {
    enable_calling();
    const int before = screen_dpi();
    // Switches to the other tested DPI, so the run at 96 covers growing and the run at 144 covers
    // shrinking.
    const int after = before == 96 ? 144 : 96;
    state().change_dpi(after);
    state().layout();
    settle();
    EXPECT_EQ(state().ui.dpi(), after);
    EXPECT_EQ(state().ui.guided(), nullptr);
    EXPECT_EQ(control(id::call)->font().pixelSize(), 14 * after / 96);
    // Read after the change, because the same frame in pixels has a different logical width at the
    // new DPI, and the right-hand controls are placed from that width.
    const int w = state().ui.size(frame()).width();
    EXPECT_EQ(control(id::settings)->geometry().topLeft(), QPoint((w - 172) * after / 96, 154 * after / 96));
}

// Each call lets an earlier argument beat the later ones: a true first argument gives Incoming
// even with the second false, a false second gives Setup, a true third gives Audio, and only then
// does the chosen page count.
TEST(WindowPages, PageRuleFirstMatchWins) {
    EXPECT_EQ(voice_desktop::page_for(true, false, true, Page::History), Page::Incoming);
    EXPECT_EQ(voice_desktop::page_for(false, false, true, Page::History), Page::Setup);
    EXPECT_EQ(voice_desktop::page_for(false, true, true, Page::History), Page::Audio);
    EXPECT_EQ(voice_desktop::page_for(false, true, false, Page::History), Page::History);
    EXPECT_EQ(voice_desktop::page_for(false, true, false, Page::Setup), Page::Setup);
}

TEST(WindowPages, AVeryNarrowWindowGetsWidthOneControls) {
    for (auto page : {Page::Main, Page::History, Page::Audio, Page::Setup, Page::Incoming})
        for (const auto& placement : voice_desktop::placements(page, 30))
            EXPECT_GE(placement.rect.width, 1) << voice_desktop::page_name(page) << " " << placement.id;
    const auto main = voice_desktop::placements(Page::Main, 30);
    const auto notice = std::find_if(main.begin(), main.end(), [](auto& p) { return p.id == id::notice; });
    ASSERT_NE(notice, main.end());
    // On Main the width is w - 320, which is -290 at 30, so the lower bound of 1 takes effect.
    EXPECT_EQ(notice->rect.width, 1);
}

}  // namespace

namespace {

// Every label fits where it is drawn, at the DPI of this run: button labels on one line
// inside their buttons, the single-line painted texts inside their rectangles.
TEST(WindowTexts, EveryLabelFitsItsRectangle) {
    const brand::Ui ui(window_fixture::screen_dpi());
    std::map<int, int> widths;  // the narrowest rectangle each button gets on any page
    for (auto page : {Page::Main, Page::History, Page::Audio, Page::Setup, Page::Incoming})
        for (const auto& placement : voice_desktop::placements(page, 1060)) {
            // emplace() keeps the width already stored for an id and says whether it added one, so
            // the next line only has to lower it.
            auto [at, added] = widths.emplace(placement.id, placement.rect.width);
            if (!added) at->second = std::min(at->second, placement.rect.width);
        }
    const QFontMetrics body(ui.font(brand::body));
    for (const auto& entry : voice_desktop::control_table()) {
        // Buttons with no rectangle on any page are skipped; looking them up with [] would add a
        // width of 0 and fail them.
        if (entry.cls != brand::Class::button || !widths.contains(entry.id)) continue;
        // Two device pixels are kept free so that the label does not touch the button's edges.
        EXPECT_LE(body.horizontalAdvance(brand::qt(entry.text)), window_fixture::px(widths[entry.id]) - 2)
            << entry.text;
    }
    // Measured apart from the control table, against widths written out here: 160 is that of
    // controls 204 and 205, 180 that of 244 and 246.
    EXPECT_LE(body.horizontalAdvance("Unmute"), window_fixture::px(160));
    EXPECT_LE(body.horizontalAdvance("Missed calls (100+)"), window_fixture::px(180));

    struct Painted {
        const char* text;
        brand::FontIndex font;
        int width;
    };
    // The widths are logical and written out by hand, so they must be changed together with the
    // rectangles these texts are painted in. Those with 1060 assume the opening width; a narrower
    // window leaves less room.
    const Painted painted[] = {
        {"Calling disconnected", brand::small, 210},          {"Contacts", brand::heading, 220},
        {"Edit this contact's name", brand::body, 220},       {"Ring volume", brand::body, 110},
        {"Hear myself (headset only)", brand::body, 215},     {"INCOMING VOICE CALL", brand::small, 460},
        {"Would you like to answer?", brand::body, 460},      {"Ferrolin", brand::heading, 320},
        {"Add your first contact", brand::title, 1060 - 322}, {"Audio settings", brand::title, 1060 - 80},
    };
    for (const auto& p : painted)
        EXPECT_LE(QFontMetrics(ui.font(p.font)).horizontalAdvance(p.text), window_fixture::px(p.width))
            << p.text;
    // The Incoming page's hint has room for one line only.
    EXPECT_LE(QFontMetrics(ui.font(brand::small))
                  .horizontalAdvance("Choose your call devices in Audio settings after this call."),
              window_fixture::px(460));
    // Heights: one line of each font fits the rectangles drawn with it.
    EXPECT_LE(QFontMetrics(ui.font(brand::body)).height(), window_fixture::px(24));
    EXPECT_LE(QFontMetrics(ui.font(brand::heading)).height(), window_fixture::px(24));
    EXPECT_LE(QFontMetrics(ui.font(brand::small)).height(), window_fixture::px(20));
    EXPECT_LE(QFontMetrics(ui.font(brand::title)).height(), window_fixture::px(38));
}

}  // namespace
