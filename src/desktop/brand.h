// The calling window's drawing kit: its top-level window and child controls, the fonts and
// brushes of one DPI, the owner-drawn buttons, the plain controls' colours and the common
// frame (background, white header band, wordmark, product name). Callers speak 96-dpi
// logical units; the kit scales them to device pixels itself, with Qt's own scaling off.
#pragma once

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QBrush>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QSize>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

class QPainter;
class QScreen;

namespace brand {

inline constexpr int base_dpi = 96;
inline constexpr std::string_view product_name = "Ferrolin";

// A logical length at `dpi`, truncated toward zero.
constexpr int scale(int logical, int dpi) {
    return logical * dpi / base_dpi;
}

// The fixed colours of the calling window; never theme colours.
namespace colour {
inline const QColor background{243, 246, 249};
inline const QColor white{255, 255, 255};
inline const QColor border{204, 214, 223};
inline const QColor navy{20, 43, 67};
inline const QColor grey_blue{82, 99, 118};
inline const QColor mint{228, 243, 237};
inline const QColor guided_text{25, 92, 55};
inline const QColor guided_fill{40, 113, 77};
inline const QColor primary{8, 127, 128};
inline const QColor primary_hot{6, 103, 104};
inline const QColor primary_pressed{5, 77, 78};
inline const QColor secondary_hot{233, 241, 245};
inline const QColor danger_text{180, 35, 54};
inline const QColor disabled_fill{237, 240, 243};
}  // namespace colour

enum FontIndex : int { body = 0, title = 1, small = 2, heading = 3 };

// The control classes the calling window creates, and the styles it gives them.
enum class Class { button, listbox, combobox, edit, static_text };
namespace style {
inline constexpr unsigned none = 0;
inline constexpr unsigned border = 1U << 0;
inline constexpr unsigned vscroll = 1U << 1;
inline constexpr unsigned tabstop = 1U << 2;
inline constexpr unsigned notify = 1U << 3;
inline constexpr unsigned dropdown_list = 1U << 4;
inline constexpr unsigned auto_hscroll = 1U << 5;
inline constexpr unsigned multiline = 1U << 6;
inline constexpr unsigned auto_vscroll = 1U << 7;
inline constexpr unsigned read_only = 1U << 8;
}  // namespace style

// What a button looks like in one state.
struct Look {
    QColor fill;
    QColor outline;
    QColor text;
    bool operator==(const Look&) const = default;
};

// One owner-drawn button's state at the moment it is drawn.
struct ButtonState {
    int id = 0;
    bool disabled = false;
    bool pressed = false;
    bool hot = false;
    bool guided = false;
};

// The look of a button, first match wins: disabled, guided, primary, secondary.
Look button_look(const ButtonState& state);

// Where a plain control takes its colours from: guided controls are mint with green text.
struct Colors {
    QColor text;
    QColor background;
    bool opaque = false;
    bool operator==(const Colors&) const = default;
};

class Window;
class Ui;

// The surface handed to a painter during one paint: the painter and the kit's DPI.
class Canvas {
  public:
    Canvas(QPainter& painter, const Ui& ui) : painter_(painter), ui_(ui) {}

    // Text in a logical rectangle, word-wrapped and clipped to it, "&" drawn as typed.
    void text(std::string_view text, int x, int y, int width, int height, FontIndex font,
              const QColor& colour, bool centred = false) const;
    // Fills the logical rectangle from (x0, y0) to (x1, y1).
    void fill(int x0, int y0, int x1, int y1, const QColor& colour) const;
    // Moves the device origin to (0, `device_y`), as a viewport origin does.
    void origin(int device_y) const;
    int dpi() const;

  private:
    QPainter& painter_;
    const Ui& ui_;
};

// The window's drawing kit for one DPI: fonts, brushes, the highlighted control.
class Ui {
  public:
    // Builds the fonts for max(dpi, 96); no control is guided.
    explicit Ui(int dpi);

    const QFont& font(FontIndex index) const { return fonts_[index]; }
    // Gives `control` font `index` and lets it follow this kit (buttons draw with it).
    void font(QWidget* control, FontIndex index) const;
    // The client area of `window` in logical units (integer division).
    QSize size(const Window& window) const;
    // Moves `control` to a logical rectangle; widths below 1 become 1.
    void place(QWidget* control, int x, int y, int width, int height) const;
    // Creates one child control of `window`'s client area, named by its id, at 0,0 and
    // 1 by 1 until the layout places it, in the body font; buttons are owner-drawn.
    error::Result<QWidget*> control(Window& window, Class cls, std::string_view text, unsigned styles,
                                    int id) const;
    // The colours of a plain control (edits, lists, statics, combo boxes).
    Colors next_colors(const QWidget* control) const;
    // Applies next_colors to `control` (a button keeps its own drawing).
    void color(QWidget* control) const;
    // Paints the frame at `scroll` (logical), then runs `painter` on the same canvas.
    void paint(QPainter& painter, const Window& window, int scroll,
               const std::function<void(Canvas&)>& page_painter) const;
    // Draws one owner-drawn button in the state it is in.
    void draw_button(QPainter& painter, const QAbstractButton& button, const QString& label, bool hot) const;

    // Makes `control` (or nothing) the highlighted next step; the old and new ones repaint.
    void guide(QWidget* control);
    QWidget* guided() const { return guided_; }

    int dpi() const { return dpi_; }
    const QBrush& white_brush() const { return white_brush_; }
    const QBrush& mint_brush() const { return mint_brush_; }

  private:
    std::array<QFont, 4> fonts_;
    QImage wordmark_;  // the header's band of the wordmark, at this DPI's size
    QBrush white_brush_;
    QBrush mint_brush_;
    QPointer<QWidget> guided_;
    int dpi_;
};

// The owner-drawn push button: the kit paints every look; its label is kept here and never
// handed to Qt, which would turn an "&" into a keyboard shortcut.
class Button final : public QAbstractButton {
    Q_OBJECT
  public:
    Button(QWidget* parent, int id, QString label);

    int id() const { return id_; }
    const QString& label() const { return label_; }
    void set_label(QString label);
    bool hot() const;
    void follow(const Ui* ui) { ui_ = ui; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    int id_;
    QString label_;
    const Ui* ui_ = nullptr;
};

// What the top-level window hands to its owner: the window procedure's messages.
class Procedure {
  public:
    virtual ~Procedure() = default;
    virtual void paint(QPainter& painter) = 0;
    virtual void resized() = 0;
    // The user closes the window; the procedure decides what follows.
    virtual void close() = 0;
    enum class ScrollRequest { line_up, line_down, page_up, page_down, thumb, other };
    virtual void scroll(ScrollRequest request, int track_position) = 0;
    virtual void wheel(int delta) = 0;
    virtual void dpi_changed(int dpi) = 0;
    virtual void activated() = 0;
    // A control's notification: code 0 a click, 1 a selection change.
    virtual void command(int id, int code) = 0;
};

// The calling window: a top-level frame whose client area holds the controls and the
// painting, with a vertical scroll bar on its right edge.
class Window final : public QAbstractScrollArea {
    Q_OBJECT
  public:
    Window();
    ~Window() override;

    // Until a procedure is attached, closing only destroys the window.
    void attach(Procedure* procedure) { procedure_ = procedure; }
    // Called once when the window is destroyed (closed for good).
    void on_destroyed(std::function<void()> handler) { on_destroyed_ = std::move(handler); }
    // Hides the window for good and runs the destroy handler once.
    void destroy_window();
    bool destroyed() const { return destroyed_; }

    // The DPI of the screen the window is on (the system DPI before it is shown).
    int dpi() const;
    QWidget* client() const { return viewport(); }
    // Sets the vertical bar: range 0 to `range_max`, a page of `page`, at `position`.
    void set_scroll(int range_max, int page, int position);
    void command(int id, int code);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void showEvent(QShowEvent* event) override;

  private:
    void scroll_action(int action);
    void follow_screen();
    void screen_changed(QScreen* screen);
    void dpi_may_have_changed();

    Procedure* procedure_ = nullptr;
    std::function<void()> on_destroyed_;
    bool destroyed_ = false;
    bool setting_scroll_ = false;
    int shown_dpi_ = 0;
};

// The QApplication of a window process, with Qt's own DPI scaling off and "Segoe UI"
// mapped to Open Sans; reuses the process's application when one exists.
class Application {
  public:
    Application(int& argc, char** argv);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

  private:
    std::unique_ptr<QObject> owned_;
};

// Sets the font substitution the kit's fonts rely on; safe to call more than once.
void register_fonts();

// The window's icon in every size shipped.
QIcon icon();
// The wordmark bitmap and the band of it that the header shows.
const QImage& wordmark();
QRect wordmark_source();

// Creates the top-level window: its size is the logical size at the system DPI, kept
// within the screen less 50 by 100 pixels.
error::Result<std::unique_ptr<Window>> window(std::string_view title, std::string_view class_name, int width,
                                              int height);
// The first client size of a window of logical `width` by `height` at the system `dpi` (not
// floored at 96) on a screen of `screen` pixels.
QSize initial_size(int dpi, QSize screen, int width, int height);
// The smallest size a window at `dpi` (floored at 96) may be dragged to on `screen`.
QSize minimum_size(int dpi, QSize screen);
QSize minimum_size(const Window& window);
void apply_minimum_size(Window& window);

// A control's text: buttons their label, lists their current item, edits and statics
// their text; at most 4096 UTF-16 units.
std::string value(const QWidget* control);
// Sets a control's text only when it differs, so the periodic refresh does not flicker.
void text(QWidget* control, std::string_view text);
void show(QWidget* control, bool visible);
void enable(QWidget* control, bool enabled);
// The information box: caption "Ferrolin", one OK button.
void alert(QWidget* owner, const std::string& text);

QString qt(std::string_view utf8);
std::string utf8(const QString& text);

}  // namespace brand
