/*
 * Checks the look of the desktop interface in two ways: fonts, colours and sizes as plain values,
 * and real buttons drawn offscreen and compared pixel by pixel. The fixture opens a window and
 * builds a kit for that window's DPI; the tests create controls through the kit, change their
 * state with synthetic events or setters, and grab the image again after each change. State
 * carries over from step to step within a test, so the order of the steps matters.
 */
#include "desktop/brand.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QLineEdit>
#include <QMouseEvent>
#include <cmath>
#include <memory>

#include "window_fixture.h"

namespace {

using window_fixture::px;
using window_fixture::screen_dpi;
namespace colour = brand::colour;

TEST(BrandKit, FontsAreBuiltForTheDpiAndNeverBelow96) {
    struct Case {
        int dpi;
        int body, title, small, heading;
    };
    // The base sizes 14, 28, 12 and 16 are scaled by dpi / 96 and cut to whole pixels: at 120 the
    // body size is 14 * 1.25 = 17.5 and becomes 17, while the title is exactly 35. At 72 the sizes
    // are those of 96.
    const Case cases[] = {
        {72, 14, 28, 12, 16}, {96, 14, 28, 12, 16}, {120, 17, 35, 15, 20}, {144, 21, 42, 18, 24}};
    for (const auto& c : cases) {
        const brand::Ui ui(c.dpi);
        EXPECT_EQ(ui.dpi(), std::max(c.dpi, 96)) << c.dpi;
        EXPECT_EQ(ui.font(brand::body).pixelSize(), c.body) << c.dpi;
        EXPECT_EQ(ui.font(brand::title).pixelSize(), c.title) << c.dpi;
        EXPECT_EQ(ui.font(brand::small).pixelSize(), c.small) << c.dpi;
        EXPECT_EQ(ui.font(brand::heading).pixelSize(), c.heading) << c.dpi;
        EXPECT_EQ(ui.font(brand::body).weight(), QFont::Normal);
        EXPECT_EQ(ui.font(brand::small).weight(), QFont::Normal);
        EXPECT_EQ(ui.font(brand::title).weight(), QFont::DemiBold);
        EXPECT_EQ(ui.font(brand::heading).weight(), QFont::DemiBold);
        EXPECT_EQ(ui.guided(), nullptr);
    }
}

TEST(BrandKit, SegoeUiIsDrawnWithOpenSansAtTheScreenDpi) {
    const brand::Ui ui(screen_dpi());
    for (auto index : {brand::body, brand::title, brand::small, brand::heading}) {
        // A QFont holds what was asked for, and QFontInfo tells which font is really used. The
        // comparison therefore fails when Open Sans is not available and another family steps in.
        const QFontInfo info(ui.font(index));
        EXPECT_EQ(info.family(), "Open Sans") << index;
        EXPECT_EQ(info.pixelSize(), ui.font(index).pixelSize()) << index;
    }
    // Shows that a semi-bold face is really found and not replaced by the regular one.
    EXPECT_EQ(QFontInfo(ui.font(brand::heading)).weight(), QFont::DemiBold);
}

TEST(BrandKit, ButtonLookFollowsStateInOrder) {
    struct Case {
        brand::ButtonState state;
        brand::Look look;
    };
    const brand::Look disabled{colour::disabled_fill, colour::border, colour::grey_blue};
    // After the id the flags are disabled, pressed, hot and guided, and a look is fill, outline
    // and text. The id picks the family: 201, 202 and 230 are primary, 206 is secondary, 203 and
    // 204 have the danger text. Disabled wins over all the rest, guided wins over hot, and pressed
    // wins over hot. A pressed secondary button looks as it does at rest.
    const Case cases[] = {
        {{201, false, false, false, false}, {colour::primary, colour::primary, colour::white}},
        {{202, false, false, true, false}, {colour::primary_hot, colour::primary_hot, colour::white}},
        {{230, false, true, false, false}, {colour::primary_pressed, colour::primary_pressed, colour::white}},
        {{201, false, true, true, false}, {colour::primary_pressed, colour::primary_pressed, colour::white}},
        {{206, false, false, false, false}, {colour::white, colour::border, colour::navy}},
        {{206, false, false, true, false}, {colour::secondary_hot, colour::border, colour::navy}},
        {{206, false, true, false, false}, {colour::white, colour::border, colour::navy}},
        {{203, false, false, false, false}, {colour::white, colour::border, colour::danger_text}},
        {{204, false, false, true, false}, {colour::secondary_hot, colour::border, colour::danger_text}},
        {{201, false, false, false, true}, {colour::guided_fill, colour::guided_fill, colour::white}},
        {{208, false, false, true, true}, {colour::guided_fill, colour::border, colour::white}},
        {{201, true, false, false, true}, disabled},
        {{204, true, true, true, false}, disabled},
    };
    for (const auto& c : cases) EXPECT_EQ(brand::button_look(c.state), c.look) << c.state.id;
}

TEST(BrandKit, WindowSizeAndMinimumSizeStayOnTheScreen) {
    // The wanted size is scaled by dpi / 96, so 144 turns 1060 x 800 into 1590 x 1200. On the 1366
    // x 768 screen that does not fit, and the result is 50 less than the screen's width and 100
    // less than its height: 1316 x 668.
    EXPECT_EQ(brand::initial_size(96, {2400, 1600}, 1060, 800), QSize(1060, 800));
    EXPECT_EQ(brand::initial_size(144, {2400, 1600}, 1060, 800), QSize(1590, 1200));
    EXPECT_EQ(brand::initial_size(144, {1366, 768}, 1060, 800), QSize(1316, 668));
    // The system DPI is taken as it is, without the floor of 96.
    EXPECT_EQ(brand::initial_size(72, {2400, 1600}, 1060, 800), QSize(795, 600));
    // The minimum does have the floor of 96, so 72 gives the same 720 x 340. It is limited by the
    // screen itself, without a margin: at 192 it would be 1440 x 680, and the 1280 pixels of the
    // screen cut the width alone.
    EXPECT_EQ(brand::minimum_size(96, {2400, 1600}), QSize(720, 340));
    EXPECT_EQ(brand::minimum_size(72, {2400, 1600}), QSize(720, 340));
    EXPECT_EQ(brand::minimum_size(144, {2400, 1600}), QSize(1080, 510));
    EXPECT_EQ(brand::minimum_size(192, {1280, 720}), QSize(1280, 680));
}

// A kit, a window and one button of each class, drawn offscreen.
class BrandButtons : public testing::Test {
  protected:
    void SetUp() override {
        auto created = brand::window("Buttons", "BrandTest", 400, 300);
        ASSERT_TRUE(created);
        window = std::move(*created);
        ui = std::make_unique<brand::Ui>(window->dpi());
        window->show();
    }

    // All buttons are placed at the same spot, so two in one test overlap. That does no harm to
    // the pixel checks, because grab() draws the one widget it is called on.
    brand::Button* button(int id, const char* label) {
        auto made = ui->control(*window, brand::Class::button, label, brand::style::tabstop, id);
        EXPECT_TRUE(made);
        auto* control = static_cast<brand::Button*>(*made);
        ui->place(control, 20, 20, 168, 48);
        return control;
    }

    // The fill beside the label, the outline in the middle of the top edge.
    static void expect_look(brand::Button* control, const QColor& fill, const QColor& outline,
                            const char* what) {
        const QImage image = control->grab().toImage();
        EXPECT_EQ(image.pixelColor(image.width() / 10, image.height() / 2), fill) << what;
        EXPECT_EQ(image.pixelColor(image.width() / 2, 0), outline) << what;
        EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() - 1), outline) << what;
    }

    // The label's strokes: the pixel of the label area furthest from the fill is (nearly)
    // the text colour.
    static void expect_text(brand::Button* control, const QColor& fill, const QColor& text,
                            const char* what) {
        // Only the middle half in each direction is searched, which keeps the outline out of it.
        // Smooth edges blend the text with the fill, so few pixels have the pure text colour;
        // hence the tolerance of 60, summed over three channels. If no label were drawn, the
        // furthest pixel would be the fill itself and the comparison with the text colour would
        // fail.
        const QImage image = control->grab().toImage();
        QColor furthest = fill;
        int best = -1;
        for (int y = image.height() / 4; y < image.height() * 3 / 4; ++y)
            for (int x = image.width() / 4; x < image.width() * 3 / 4; ++x) {
                const QColor c = image.pixelColor(x, y);
                const int d = std::abs(c.red() - fill.red()) + std::abs(c.green() - fill.green()) +
                              std::abs(c.blue() - fill.blue());
                if (d > best) best = d, furthest = c;
            }
        const int off = std::abs(furthest.red() - text.red()) + std::abs(furthest.green() - text.green()) +
                        std::abs(furthest.blue() - text.blue());
        EXPECT_LT(off, 60) << what << ": " << furthest.name().toStdString();
    }

    // Sends the mouse move straight to the widget, so no real pointer is needed. sendEvent returns
    // after the event has been handled, and the hot state can be checked at once.
    static void hover(QWidget* control) {
        QMouseEvent move(QEvent::MouseMove, QPointF(10, 10), control->mapToGlobal(QPointF(10, 10)),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(control, &move);
    }

    static void leave(QWidget* control) {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(control, &event);
    }

    // Members are destroyed in reverse order, so the kit goes before the window it was built for.
    std::unique_ptr<brand::Window> window;
    std::unique_ptr<brand::Ui> ui;
};

TEST_F(BrandButtons, PrimaryButtonLooksByPixelColour) {
    auto* call = button(201, "Call");
    expect_look(call, colour::primary, colour::primary, "normal");
    expect_text(call, colour::primary, colour::white, "normal");
    hover(call);
    EXPECT_TRUE(call->hot());
    expect_look(call, colour::primary_hot, colour::primary_hot, "hot");
    // The button is still hot from the hover above, so this checks that pressed comes first.
    // Leaving then clears hot while the button stays down, and the look does not change.
    call->setDown(true);
    expect_look(call, colour::primary_pressed, colour::primary_pressed, "pressed and hot");
    leave(call);
    EXPECT_FALSE(call->hot());
    expect_look(call, colour::primary_pressed, colour::primary_pressed, "pressed");
    call->setDown(false);
    ui->guide(call);
    expect_look(call, colour::guided_fill, colour::guided_fill, "guided");
    // The guide is still on this button; disabling it has to hide the mint fill without the guide
    // being removed first.
    call->setEnabled(false);
    expect_look(call, colour::disabled_fill, colour::border, "disabled and guided");
    expect_text(call, colour::disabled_fill, colour::grey_blue, "disabled");
}

TEST_F(BrandButtons, SecondaryAndDangerButtonLooksByPixelColour) {
    auto* refresh = button(206, "Refresh devices / contacts");
    auto* decline = button(203, "Decline");
    expect_look(refresh, colour::white, colour::border, "secondary");
    expect_text(refresh, colour::white, colour::navy, "secondary");
    expect_text(decline, colour::white, colour::danger_text, "danger");
    hover(refresh);
    expect_look(refresh, colour::secondary_hot, colour::border, "secondary hot");
    leave(refresh);
    refresh->setDown(true);
    expect_look(refresh, colour::white, colour::border, "secondary pressed looks unpressed");
    refresh->setDown(false);
    ui->guide(refresh);
    expect_look(refresh, colour::guided_fill, colour::border, "guided secondary keeps its border");
    expect_text(refresh, colour::guided_fill, colour::white, "guided");
    // A null control ends the guiding, and the button goes back to its normal look by itself.
    ui->guide(nullptr);
    expect_look(refresh, colour::white, colour::border, "no longer guided");
}

TEST_F(BrandButtons, FocusDrawsARectangleInsideTheButton) {
    auto* settings = button(249, "Settings");
    const QImage before = settings->grab().toImage();
    // A widget has keyboard focus only inside the active window, and offscreen nobody activates
    // one, so the test does it before setFocus().
    QApplication::setActiveWindow(window.get());
    settings->setFocus();
    ASSERT_TRUE(settings->hasFocus());
    const QImage after = settings->grab().toImage();
    // Compares the pixel row 4 units below the top edge, where the upper side of the focus
    // rectangle should run. The fill beside the label must be the same before and after, so a
    // changed background cannot pass for the rectangle.
    const int inset = px(4);
    int changed = 0;
    for (int x = inset; x < before.width() - inset; ++x)
        changed += before.pixel(x, inset) != after.pixel(x, inset) ? 1 : 0;
    EXPECT_GT(changed, 0);
    EXPECT_EQ(before.pixel(before.width() / 10, before.height() / 2),
              after.pixel(after.width() / 10, after.height() / 2));
}

TEST_F(BrandButtons, LabelKeepsItsAmpersandAndRegistersNoShortcut) {
    auto* save = button(231, "Save & continue");
    // The label is kept apart from Qt's own button text, which stays empty. The kit's value() must
    // still return the whole label, ampersand included.
    EXPECT_EQ(save->label(), "Save & continue");
    EXPECT_TRUE(save->text().isEmpty()) << "Qt would turn the & into Alt+Space";
    EXPECT_EQ(brand::value(save), "Save & continue");
    // The label fits its 112-unit button with room to spare on both sides.
    const QFontMetrics metrics(ui->font(brand::body));
    EXPECT_LT(metrics.horizontalAdvance("Save & continue"), px(112));
}

TEST_F(BrandButtons, PlaceScalesAndNeverGoesBelowOneUnit) {
    auto* call = button(201, "Call");
    ui->place(call, 10, -30, 0, 48);
    // A width of 0 becomes one unit, scaled like any other length. The position has no such floor:
    // a y of -30 stays negative and is scaled by its amount, with the sign put back.
    EXPECT_EQ(call->geometry(), QRect(px(10), -px(30), px(1), px(48)));
    ui->place(call, 33, 17, -5, 7);
    EXPECT_EQ(call->geometry(), QRect(px(33), px(17), px(1), px(7)));
}

TEST_F(BrandButtons, ControlTextIsSetOnlyWhenItDiffers) {
    auto made = ui->control(*window, brand::Class::edit, "", brand::style::border, 220);
    ASSERT_TRUE(made);
    auto* edit = static_cast<QLineEdit*>(*made);
    edit->setMaxLength(100000);
    brand::text(edit, "Ada Lovelace");
    // Setting the text of a QLineEdit moves its cursor to the end. A cursor parked at 3 therefore
    // gives away whether the text was set again.
    edit->setCursorPosition(3);
    brand::text(edit, "Ada Lovelace");
    EXPECT_EQ(edit->cursorPosition(), 3) << "the same text was set again";
    // Longer than 4096 units: the value is cut, so it differs and is set on every refresh.
    const std::string long_text(5000, 'x');
    brand::text(edit, long_text);
    EXPECT_EQ(brand::value(edit).size(), 4096U);
    edit->setCursorPosition(3);
    brand::text(edit, long_text);
    // The value read back has 4096 units and the wanted text 5000, so the two never match, and the
    // cursor has gone to the end of the full text.
    EXPECT_EQ(edit->cursorPosition(), 5000);
    // An unpaired surrogate reads back as U+FFFD.
    edit->setText(QString(QChar(0xD800)) + "a");
    EXPECT_EQ(brand::value(edit),
              "\xEF\xBF\xBD"
              "a");
}

TEST_F(BrandButtons, GuidedPlainControlIsMintWithGreenText) {
    auto made = ui->control(*window, brand::Class::static_text, "Next step", brand::style::none, 250);
    ASSERT_TRUE(made);
    QWidget* label = *made;
    // The order is text colour, background, and whether the control is the guided one.
    EXPECT_EQ(ui->next_colors(label), (brand::Colors{colour::navy, colour::white, false}));
    ui->guide(label);
    EXPECT_EQ(ui->next_colors(label), (brand::Colors{colour::guided_text, colour::mint, true}));
    ui->place(label, 0, 0, 200, 28);
    const QImage image = label->grab().toImage();
    // Sampled two pixels from the bottom right corner, away from the short label, so that the
    // background is measured and not a letter.
    EXPECT_EQ(image.pixelColor(image.width() - 2, image.height() - 2), colour::mint);
    ui->guide(nullptr);
    EXPECT_EQ(label->grab().toImage().pixelColor(image.width() - 2, image.height() - 2), colour::white);
}

}  // namespace
