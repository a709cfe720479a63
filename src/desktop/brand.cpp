/*
 * Turns the Qt events of a top-level window into calls on an attached Procedure, and draws its
 * frame and buttons from 96-dpi lengths scaled to device pixels. Ui holds the fonts and wordmark
 * of one DPI; a page draws with them through Canvas, and a Button asks its kit for its look
 * whenever it paints. Controls are children of the viewport and report clicks and selections
 * through Window::command. The highlighted control in Ui feeds both button looks and palettes. The
 * QApplication must exist before any widget, and a kit must outlive the buttons that follow it.
 */
#include "desktop/brand.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontDatabase>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/display/message_box.h"

// Resources of a static library must be registered by name, outside any namespace.
static void register_assets() {
    Q_INIT_RESOURCE(ferrolin_assets);
}

namespace brand {

namespace {

constexpr int max_text_units = 4096;
constexpr int header_height = 100;
// The last logical row of the 100-high header, so the line closes the white band instead of lying
// below it.
constexpr int divider_y = 99;
// The wordmark: where it sits in the header and which band of the bitmap it shows (the
// bitmap's own rows count from the bottom; Qt's from the top).
constexpr int wordmark_x_from_centre = -140;
constexpr int wordmark_y = 12;
// Width and height are the source band divided by the same 5.5 (1540 / 280 and 264 / 48), so
// scaling with the aspect ratio ignored does not distort it. Change these four numbers together.
constexpr int wordmark_width = 280;
constexpr int wordmark_height = 48;
constexpr int wordmark_image_height = 916;
constexpr int source_x = 100;
constexpr int source_y_from_bottom = 352;
constexpr int source_width = 1540;
constexpr int source_height = 264;
constexpr int product_x_from_centre = -160;
constexpr int product_y = 65;
// Twice the offset from the centre, which is what centres the box; the wordmark's 280 and -140 are
// tied in the same way.
constexpr int product_width = 320;
constexpr int product_height = 24;
// A diameter: draw_button halves it after scaling to get the corner radius.
constexpr int corner_ellipse = 12;
constexpr int focus_inset = 4;
constexpr int min_width = 720;
constexpr int min_height = 340;
constexpr int screen_margin_x = 50;
constexpr int screen_margin_y = 100;

// Its presence is the state, not its value: hot() tests whether the property is valid, and
// leaveEvent removes it with an empty QVariant.
constexpr const char* hot_property = "fe.hot";
constexpr const char* id_property = "fe.id";

struct FontStyle {
    int height;
    int weight;
};
// Indexed by FontIndex, so the order must stay body, title, small, heading. Heights are logical
// pixels.
constexpr std::array<FontStyle, 4> font_styles{{{14, 400}, {28, 600}, {12, 400}, {16, 600}}};

// These ids and those of is_danger must match the ones passed to Ui::control, as the id alone
// selects the button's look.
bool is_primary(int id) {
    return id == 201 || id == 202 || id == 230;
}

bool is_danger(int id) {
    return id == 203 || id == 204;
}

// Gives 0 for a widget without the property, which belongs to neither the primary nor the danger
// group.
int control_id(const QWidget* control) {
    return control->property(id_property).toInt();
}

// A combo box that the wheel changes only while it has the keyboard focus, as native
// drop-down lists do; otherwise the wheel scrolls the window under it.
class ComboBox final : public QComboBox {
  public:
    using QComboBox::QComboBox;

  protected:
    void wheelEvent(QWheelEvent* event) override {
        if (!hasFocus()) {
            event->ignore();
            return;
        }
        QComboBox::wheelEvent(event);
    }
};

// The viewport becomes the parent and so owns the new control. Buttons, lists and combo boxes are
// wired to Window::command with code 0 for a click and 1 for a selection; edits and statics send
// nothing. `text` is not used for lists and combo boxes, which start empty.
QWidget* make_widget(Window& window, Class cls, const QString& text, unsigned styles, int id) {
    QWidget* parent = window.client();
    const bool border = (styles & style::border) != 0;
    switch (cls) {
        case Class::button: {
            auto* button = new Button(parent, id, text);
            // The window is the connection's context object, so Qt drops the connection when the
            // window dies and the captured reference is not used after that.
            QObject::connect(button, &QAbstractButton::clicked, &window,
                             [&window, id] { window.command(id, 0); });
            return button;
        }
        case Class::listbox: {
            auto* list = new QListWidget(parent);
            list->setFrameShape(border ? QFrame::Box : QFrame::NoFrame);
            list->setVerticalScrollBarPolicy((styles & style::vscroll) ? Qt::ScrollBarAsNeeded
                                                                       : Qt::ScrollBarAlwaysOff);
            list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            list->setSelectionMode(QAbstractItemView::SingleSelection);
            list->setUniformItemSizes(true);
            // Emitted for changes made by code as well as by the user, including clearing the
            // list, so filling a list can produce commands.
            QObject::connect(list, &QListWidget::currentRowChanged, &window,
                             [&window, id](int) { window.command(id, 1); });
            return list;
        }
        case Class::combobox: {
            auto* combo = new ComboBox(parent);
            // Keeps "nothing selected" after the first item is added (Qt selects row 0).
            combo->setPlaceholderText(" ");
            // Unlike the list's signal, this one comes from the user's choice alone, and also when
            // the item already selected is chosen again.
            QObject::connect(combo, &QComboBox::activated, &window,
                             [&window, id](int) { window.command(id, 1); });
            return combo;
        }
        case Class::edit: {
            if (styles & style::multiline) {
                auto* edit = new QPlainTextEdit(parent);
                edit->setPlainText(text);
                edit->setReadOnly((styles & style::read_only) != 0);
                edit->setVerticalScrollBarPolicy((styles & style::vscroll) ? Qt::ScrollBarAsNeeded
                                                                           : Qt::ScrollBarAlwaysOff);
                edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
                return edit;
            }
            auto* edit = new QLineEdit(text, parent);
            edit->setReadOnly((styles & style::read_only) != 0);
            return edit;
        }
        case Class::static_text: {
            auto* label = new QLabel(parent);
            // Without this, QLabel would guess the format and could render text that looks like
            // markup as rich text.
            label->setTextFormat(Qt::PlainText);
            label->setWordWrap(true);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            label->setText(text);
            return label;
        }
    }
    // Reached only with a value outside the enumerators; Ui::control turns the null into an error.
    return nullptr;
}

// Decodes UTF-16 with every unpaired surrogate replaced by U+FFFD.
std::string encode(const QString& text) {
    QString clean;
    clean.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // The bound is tested before the next unit is read, so a high surrogate at the very end
        // falls through to the replacement branch.
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            clean.append(c);
            // The increment consumes the low half here; otherwise the next round would see it
            // alone and replace it.
            clean.append(text[++i]);
        } else if (c.isSurrogate()) {
            clean.append(QChar(QChar::ReplacementCharacter));
        } else {
            clean.append(c);
        }
    }
    return utf8(clean);
}

// A button is asked for its own label because Qt's text property is never set on it. A control of
// a type not tested here reads as empty.
QString raw_text(const QWidget* control) {
    if (const auto* button = qobject_cast<const Button*>(control)) return button->label();
    if (const auto* label = qobject_cast<const QLabel*>(control)) return label->text();
    if (const auto* line = qobject_cast<const QLineEdit*>(control)) return line->text();
    if (const auto* edit = qobject_cast<const QPlainTextEdit*>(control)) return edit->toPlainText();
    if (const auto* combo = qobject_cast<const QComboBox*>(control)) return combo->currentText();
    return {};
}

}  // namespace

// The length is passed explicitly, so the view needs no terminating zero.
QString qt(std::string_view utf8_text) {
    return QString::fromUtf8(utf8_text.data(), static_cast<qsizetype>(utf8_text.size()));
}

std::string utf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// A guided button ignores hot and pressed, and pressed matters to primary buttons alone, where it
// wins over hot. For example, 201 when guided gets an outline in its fill colour, while 203 when
// guided keeps the grey border and loses its danger text colour to white.
Look button_look(const ButtonState& state) {
    if (state.disabled) return {colour::disabled_fill, colour::border, colour::grey_blue};
    if (state.guided)
        return {colour::guided_fill, is_primary(state.id) ? colour::guided_fill : colour::border,
                colour::white};
    if (is_primary(state.id)) {
        const QColor fill = state.pressed ? colour::primary_pressed
                            : state.hot   ? colour::primary_hot
                                          : colour::primary;
        return {fill, fill, colour::white};
    }
    return {state.hot ? colour::secondary_hot : colour::white, colour::border,
            is_danger(state.id) ? colour::danger_text : colour::navy};
}

// --- Canvas -------------------------------------------------------------------------------

void Canvas::text(std::string_view text, int x, int y, int width, int height, FontIndex font,
                  const QColor& colour, bool centred) const {
    const int dpi = ui_.dpi();
    const int left = scale(x, dpi);
    const int top = scale(y, dpi);
    const QRect rect(left, top, scale(width, dpi), scale(height, dpi));
    // Saving and restoring keeps this font and pen from leaking into whatever the page draws next.
    painter_.save();
    painter_.setFont(ui_.font(font));
    painter_.setPen(colour);
    const int flags = Qt::TextWordWrap | Qt::AlignTop | (centred ? Qt::AlignHCenter : Qt::AlignLeft);
    painter_.drawText(rect, flags, qt(text));
    painter_.restore();
}

// Both edges are scaled and the size is their difference, so rectangles that share a logical edge
// also meet in pixels. At 120 dpi, 3 to 4 becomes 3 to 5, two pixels wide; scaling the width of 1
// by itself would give one pixel and leave a gap before a neighbour starting at 4.
void Canvas::fill(int x0, int y0, int x1, int y1, const QColor& colour) const {
    const int dpi = ui_.dpi();
    const int left = scale(x0, dpi);
    const int top = scale(y0, dpi);
    const int width = scale(x1, dpi) - left;
    const int height = scale(y1, dpi) - top;
    // Empty and reversed rectangles draw nothing.
    if (width <= 0 || height <= 0) return;
    painter_.fillRect(QRect(left, top, width, height), colour);
}

// Replaces the current transform instead of adding to it, so the scroll offset set by Ui::paint is
// gone for everything drawn afterwards. `device_y` is in pixels and is not scaled.
void Canvas::origin(int device_y) const {
    painter_.resetTransform();
    painter_.translate(0, device_y);
}

int Canvas::dpi() const {
    return ui_.dpi();
}

// --- Ui -----------------------------------------------------------------------------------

Ui::Ui(int dpi) : white_brush_(colour::white), mint_brush_(colour::mint), dpi_(std::max(dpi, base_dpi)) {
    // The fonts below name "Segoe UI" and depend on the substitution registered here; the wordmark
    // needs the resources.
    register_fonts();
    for (std::size_t i = 0; i < fonts_.size(); ++i) {
        QFont font("Segoe UI");
        // A pixel size, not a point size, so Qt does not apply the screen's DPI a second time:
        // body is 14 pixels at 96 dpi and 21 at 144.
        font.setPixelSize(scale(font_styles[i].height, dpi_));
        font.setWeight(static_cast<QFont::Weight>(font_styles[i].weight));
        font.setItalic(false);
        font.setUnderline(false);
        font.setStrikeOut(false);
        font.setStyleStrategy(QFont::PreferAntialias);
        fonts_[i] = font;
    }
    // Cropped and smoothed once per kit, so that each paint merely copies pixels. At 144 dpi the
    // result is 420 by 72.
    wordmark_ = wordmark()
                    .copy(wordmark_source())
                    .scaled(scale(wordmark_width, dpi_), scale(wordmark_height, dpi_), Qt::IgnoreAspectRatio,
                            Qt::SmoothTransformation);
}

void Ui::font(QWidget* control, FontIndex index) const {
    control->setFont(fonts_[index]);
    // The button stores a plain pointer to this kit. Before a kit is destroyed, its buttons must
    // be given another through this method, or be gone.
    if (auto* button = qobject_cast<Button*>(control)) button->follow(this);
    color(control);
    control->update();
}

// Divides by the kit's DPI, not the window's current one, so it matches what place and Canvas
// scale by. A client 1000 pixels wide is 666 units at 144 dpi.
QSize Ui::size(const Window& window) const {
    const QSize client = window.client()->size();
    return {client.width() * base_dpi / dpi_, client.height() * base_dpi / dpi_};
}

void Ui::place(QWidget* control, int x, int y, int width, int height) const {
    const QRect rect(scale(x, dpi_), scale(y, dpi_), scale(std::max(width, 1), dpi_), scale(height, dpi_));
    if (auto* combo = qobject_cast<QComboBox*>(control)) {
        // A drop-down list's height is its open list's; the closed box keeps its own height.
        const int closed = combo->sizeHint().height();
        const int item = std::max(1, combo->fontMetrics().height() + scale(4, dpi_));
        // With a closed height of 24, rows of 20 and a requested height of 200, (200 - 24) / 20
        // shows 8 rows. A height smaller than the closed box gives a negative quotient, which is
        // raised to one row.
        combo->setMaxVisibleItems(std::max(1, (rect.height() - closed) / item));
        control->setGeometry(rect.x(), rect.y(), rect.width(), closed);
        return;
    }
    control->setGeometry(rect);
}

error::Result<QWidget*> Ui::control(Window& window, Class cls, std::string_view text, unsigned styles,
                                    int id) const {
    QWidget* control = make_widget(window, cls, qt(text), styles, id);
    if (control == nullptr) return error::fail("Control creation failed");
    control->setObjectName(QString::number(id));
    // draw_button reads the id back from this property through control_id.
    control->setProperty(id_property, id);
    const bool takes_focus = (styles & style::tabstop) != 0;
    // Without the tabstop style a control can still take focus by a click but is skipped by the
    // Tab key; a static then takes none at all.
    control->setFocusPolicy(takes_focus                 ? Qt::StrongFocus
                            : cls == Class::static_text ? Qt::NoFocus
                                                        : Qt::ClickFocus);
    control->setGeometry(0, 0, 1, 1);
    // Comes before show() because a button draws nothing until it follows a kit.
    font(control, body);
    // Qt keeps a child hidden when it is added to a parent that is already visible, so it must be
    // shown explicitly.
    control->show();
    return control;
}

Colors Ui::next_colors(const QWidget* control) const {
    // The null test matters: with nothing guided, `guided_` is null too and a null control would
    // count as highlighted.
    if (control != nullptr && control == guided_) return {colour::guided_text, colour::mint, true};
    return {colour::navy, colour::white, false};
}

void Ui::color(QWidget* control) const {
    if (qobject_cast<Button*>(control) != nullptr) return;
    const Colors colors = next_colors(control);
    QPalette palette = control->palette();
    // Both groups get the same colours, so nothing changes tint when the window loses activation.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            palette.setColor(group, role, colors.text);
        for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button})
            palette.setColor(group, role, colors.background);
    }
    // A disabled control keeps its mint surround when guided, but its entry area turns white. The
    // disabled text colours are left as the palette has them.
    palette.setColor(QPalette::Disabled, QPalette::Window, colors.background);
    palette.setColor(QPalette::Disabled, QPalette::Base, colour::white);
    control->setPalette(palette);
    // Statics paint their background in the control's colour, as the native ones do.
    if (qobject_cast<QLabel*>(control) != nullptr) control->setAutoFillBackground(true);
}

// Passing null clears the highlight. A deleted control needs no call, since the QPointer resets
// itself.
void Ui::guide(QWidget* control) {
    QWidget* previous = guided_;
    if (previous == control) return;
    // Must be set before the loop, because color() compares each control with it: the old one then
    // gets plain colours and the new one mint.
    guided_ = control;
    for (QWidget* changed : {previous, control}) {
        if (changed == nullptr) continue;
        color(changed);
        changed->update();
    }
}

void Ui::paint(QPainter& painter, const Window& window, int scroll,
               const std::function<void(Canvas&)>& page_painter) const {
    const QSize logical = size(window);
    const int w = logical.width();
    // Filled before the translation, so the whole viewport is covered whatever the scroll
    // position.
    painter.fillRect(window.client()->rect(), colour::background);
    // From here on everything, the header included, moves up with the page. The translation is
    // still in force when the page painter runs.
    painter.translate(0, -scale(scroll, dpi_));
    Canvas canvas(painter, *this);
    canvas.fill(0, 0, w, header_height, colour::white);
    // Centred on the logical width: at 1000 units the wordmark spans 360 to 640.
    const QRect target(scale(w / 2 + wordmark_x_from_centre, dpi_), scale(wordmark_y, dpi_),
                       scale(wordmark_width, dpi_), scale(wordmark_height, dpi_));
    painter.drawImage(target.topLeft(), wordmark_);
    canvas.text(product_name, w / 2 + product_x_from_centre, product_y, product_width, product_height,
                heading, colour::navy, true);
    // The thickness is a whole number of pixels: 1 at 96 and 144 dpi, 2 at 192. It cannot be 0, as
    // the constructor raises the DPI to at least 96.
    painter.fillRect(QRect(0, scale(divider_y, dpi_), scale(w, dpi_), dpi_ / base_dpi), colour::border);
    if (page_painter) page_painter(canvas);
}

// Gathers the live state, takes colours from button_look, then draws the body, the label and the
// focus mark in that order. The label uses the body font whatever font the control was given.
void Ui::draw_button(QPainter& painter, const QAbstractButton& button, const QString& label, bool hot) const {
    const int id = control_id(&button);
    const Look look = button_look({id, !button.isEnabled(), button.isDown(), hot, &button == guided_});
    const QRect rect = button.rect();
    const int pen_width = std::max(1, dpi_ / base_dpi);
    const double corner = scale(corner_ellipse, dpi_) / 2.0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(look.outline, pen_width));
    painter.setBrush(look.fill);
    // A pen is centred on its path, so moving the path in by half the pen width keeps the whole
    // outline inside the widget, where it is not clipped.
    const double half = pen_width / 2.0;
    painter.drawRoundedRect(QRectF(rect).adjusted(half, half, -half, -half), corner, corner);
    // Switched off again so the dotted focus rectangle stays on whole pixels.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setFont(fonts_[body]);
    painter.setPen(look.text);
    painter.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, label);
    if (button.hasFocus()) {
        // A dotted rectangle in the label's colour, as a native focus rectangle looks.
        const int inset = scale(focus_inset, dpi_);
        QPen dotted(look.text, 1, Qt::DotLine);
        dotted.setCosmetic(true);
        painter.setPen(dotted);
        painter.setBrush(Qt::NoBrush);
        // A one-pixel pen draws the right and bottom edges one pixel beyond the rectangle's size;
        // the extra -1 makes the inset equal on all four sides.
        painter.drawRect(rect.adjusted(inset, inset, -inset - 1, -inset - 1));
    }
    painter.restore();
}

// --- Button -------------------------------------------------------------------------------

Button::Button(QWidget* parent, int id, QString label)
    : QAbstractButton(parent), id_(id), label_(std::move(label)) {
    // Lets move events arrive with no mouse button held; the hot state depends on them.
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover, false);
}

void Button::set_label(QString label) {
    if (label == label_) return;
    label_ = std::move(label);
    update();
}

bool Button::hot() const {
    return property(hot_property).isValid();
}

void Button::paintEvent(QPaintEvent*) {
    // Nothing is drawn until follow() has supplied a kit.
    if (ui_ == nullptr) return;
    QPainter painter(this);
    ui_->draw_button(painter, *this, label_, hot());
}

void Button::mouseMoveEvent(QMouseEvent* event) {
    // Every move marks the button hot again, not only the first one after entering.
    setProperty(hot_property, 1);
    update();
    QAbstractButton::mouseMoveEvent(event);
}

void Button::leaveEvent(QEvent* event) {
    setProperty(hot_property, QVariant());
    update();
    QAbstractButton::leaveEvent(event);
}

// --- Window -------------------------------------------------------------------------------

Window::Window() {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
    // Tells Qt not to erase the viewport before painting, so paintEvent or the procedure it calls
    // must cover every pixel, or old contents remain.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    // This signal reports what the user does to the bar before its value changes, which lets
    // scroll_action hold the value back.
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this,
            [this](int action) { scroll_action(action); });
}

Window::~Window() = default;

// Only hides the window; the object lives on until its owner deletes it. The flag is set before
// the handler runs, so a nested call returns at once.
void Window::destroy_window() {
    if (destroyed_) return;
    destroyed_ = true;
    hide();
    if (on_destroyed_) on_destroyed_();
}

// Not floored at 96, unlike the kit's DPI, so the two can differ on a screen that reports less.
int Window::dpi() const {
    const QScreen* on = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    return on != nullptr ? qRound(on->logicalDotsPerInch()) : base_dpi;
}

void Window::set_scroll(int range_max, int page, int position) {
    QScrollBar* bar = verticalScrollBar();
    // Keeps the bar's value change from being announced as a scroll while the layout is setting
    // it.
    const QSignalBlocker block(bar);
    setting_scroll_ = true;
    // The range goes first because setValue clamps to the range in force.
    bar->setRange(0, range_max);
    bar->setPageStep(page);
    bar->setValue(position);
    setting_scroll_ = false;
}

void Window::command(int id, int code) {
    if (procedure_ != nullptr) procedure_->command(id, code);
}

void Window::scroll_action(int action) {
    using Request = Procedure::ScrollRequest;
    QScrollBar* bar = verticalScrollBar();
    Request request = Request::other;
    switch (action) {
        case QAbstractSlider::SliderSingleStepSub:
            request = Request::line_up;
            break;
        case QAbstractSlider::SliderSingleStepAdd:
            request = Request::line_down;
            break;
        case QAbstractSlider::SliderPageStepSub:
            request = Request::page_up;
            break;
        case QAbstractSlider::SliderPageStepAdd:
            request = Request::page_down;
            break;
        case QAbstractSlider::SliderMove:
            request = Request::thumb;
            break;
        // Jumps to either end of the bar arrive here too and are passed on as `other`.
        default:
            break;
    }
    // While this signal is handled, the slider position is already the proposed one and the value
    // still the old one. Dragging from 100 to 160 reads 160 here, puts the slider back to 100 and
    // hands (thumb, 160) to the procedure. The reset comes before that call so that it cannot undo
    // a position the procedure sets.
    const int track = bar->sliderPosition();
    // The slider moved itself by its own steps; the procedure decides the real position
    // and the layout puts the bar there.
    bar->setSliderPosition(bar->value());
    if (procedure_ != nullptr) procedure_->scroll(request, track);
}

void Window::paintEvent(QPaintEvent*) {
    // In a scroll area painting goes to the viewport, not to the widget itself.
    QPainter painter(viewport());
    if (procedure_ != nullptr) {
        procedure_->paint(painter);
        return;
    }
    painter.fillRect(viewport()->rect(), colour::background);
}

void Window::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    if (procedure_ != nullptr) procedure_->resized();
}

void Window::closeEvent(QCloseEvent* event) {
    // Stops Qt from closing the window itself. With a procedure attached it stays open until
    // destroy_window is called.
    event->ignore();
    if (procedure_ != nullptr) {
        procedure_->close();
        return;
    }
    destroy_window();
}

// The base class is not called, so the wheel does not move the bar directly. One notch of an
// ordinary wheel gives 120, positive away from the user.
void Window::wheelEvent(QWheelEvent* event) {
    event->accept();
    if (procedure_ != nullptr) procedure_->wheel(event->angleDelta().y());
}

void Window::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    // Qt sends this event both on gaining and on losing activation; the second test leaves only
    // the gain.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && procedure_ != nullptr)
        procedure_->activated();
}

bool Window::viewportEvent(QEvent* event) {
    // The viewport also changes size when the scroll bar appears or disappears, with the window
    // itself unchanged. As resizeEvent reports too, one change can reach resized() more than once,
    // so the procedure must tolerate repeats.
    if (event->type() == QEvent::Resize) {
        QAbstractScrollArea::viewportEvent(event);
        if (procedure_ != nullptr) procedure_->resized();
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void Window::scrollContentsBy(int, int) {
    // The layout moves the controls and repaints; nothing is scrolled by pixels.
}

void Window::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    follow_screen();
}

void Window::follow_screen() {
    QWindow* handle = windowHandle();
    // The native handle exists only once the window is being shown, hence the call from showEvent.
    // A non-zero DPI marks the work as done, so later shows do not connect again.
    if (handle == nullptr || shown_dpi_ != 0) return;
    // Recorded before screen_changed runs, so an unchanged DPI is not reported as a change on the
    // first show.
    shown_dpi_ = dpi();
    connect(handle, &QWindow::screenChanged, this, &Window::screen_changed);
    screen_changed(handle->screen());
}

// The unique connection keeps a return to an earlier screen from adding a second one. Screens left
// behind stay connected, but their signal only causes a fresh look at the DPI of the current
// screen.
void Window::screen_changed(QScreen* screen) {
    if (screen != nullptr)
        connect(screen, &QScreen::logicalDotsPerInchChanged, this, &Window::dpi_may_have_changed,
                Qt::UniqueConnection);
    dpi_may_have_changed();
}

void Window::dpi_may_have_changed() {
    const int now = dpi();
    if (now == shown_dpi_) return;
    // Stored before the callback, so a further signal during it compares with the new value and is
    // not reported twice.
    shown_dpi_ = now;
    if (procedure_ != nullptr) procedure_->dpi_changed(now);
}

// --- Application and assets ---------------------------------------------------------------

namespace {

// A window process has no console of its own: Qt's notes and warnings go nowhere, its
// critical messages still reach standard error.
void quiet_messages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", qPrintable(message));
}

}  // namespace

Application::Application(int& argc, char** argv) {
    // The message handler and the environment variable must be in place before QApplication is
    // constructed, because it reads its scaling settings then. An application that already exists
    // keeps its own settings and style.
    if (QCoreApplication::instance() == nullptr) {
        qInstallMessageHandler(quiet_messages);
        // Qt's own scaling would turn our device pixels into 1.5 pixels at 144 dpi.
        ::setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
        // QApplication keeps referring to `argc` and `argv`, so the caller's variables must live
        // as long as it does.
        owned_ = std::make_unique<QApplication>(argc, argv);
        QApplication::setStyle("Fusion");
    }
    register_fonts();
}

Application::~Application() = default;

void register_fonts() {
    // A function-local static runs its initialiser once, even with several callers, so each user
    // of the assets can simply call this first.
    static const bool registered = [] {
        register_assets();
        QFont::insertSubstitution("Segoe UI", "Open Sans");
        return true;
    }();
    (void)registered;
}

QIcon icon() {
    register_fonts();
    QIcon set;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        set.addFile(QString(":/ferrolin/icons/ferrolin-%1.png").arg(size), QSize(size, size));
    return set;
}

const QImage& wordmark() {
    register_fonts();
    // Loaded on the first call and kept for the life of the process; the resources must be
    // registered by then.
    static const QImage image(":/ferrolin/wordmark.bmp");
    return image;
}

// Turns the distance from the bottom into Qt's distance from the top: 916 - 352 - 264 = 300, so
// the band is rows 300 to 563.
QRect wordmark_source() {
    return {source_x, wordmark_image_height - source_y_from_bottom - source_height, source_width,
            source_height};
}

error::Result<std::unique_ptr<Window>> window(std::string_view title, std::string_view class_name, int width,
                                              int height) {
    auto created = std::make_unique<Window>();
    created->setObjectName(qt(class_name));
    created->setWindowTitle(qt(title));
    created->setWindowIcon(icon());
    // The system DPI, not floored at 96: the window opens at the size it would have there.
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return error::fail("No screen");
    created->resize(
        initial_size(qRound(screen->logicalDotsPerInch()), screen->geometry().size(), width, height));
    // Comes after the resize and can enlarge the window: at 72 dpi a logical width of 900 gives
    // 675 pixels, which the minimum, floored at 96 dpi, raises to 720 on a wide enough screen.
    apply_minimum_size(*created);
    return created;
}

// For 1000 by 700 at 144 dpi on a 1920 by 1080 screen, the scaled size is 1500 by 1050; the width
// fits, and the height is cut to 1080 - 100 = 980.
QSize initial_size(int dpi, QSize screen, int width, int height) {
    return {std::min(screen.width() - screen_margin_x, width * dpi / base_dpi),
            std::min(screen.height() - screen_margin_y, height * dpi / base_dpi)};
}

// At 144 dpi the minimum is 1080 by 510; a screen 1024 pixels wide lowers the width to 1024, so
// the window never has to be wider than the screen.
QSize minimum_size(int dpi, QSize screen) {
    const int d = std::max(dpi, base_dpi);
    return {std::min(screen.width(), min_width * d / base_dpi),
            std::min(screen.height(), min_height * d / base_dpi)};
}

QSize minimum_size(const Window& window) {
    const QScreen* screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
    // Without a screen the bound is about a million pixels, which in practice leaves the scaled
    // minimum uncapped.
    const QSize available = screen != nullptr ? screen->geometry().size() : QSize(1 << 20, 1 << 20);
    return minimum_size(window.dpi(), available);
}

void apply_minimum_size(Window& window) {
    window.setMinimumSize(minimum_size(window));
}

// --- Control texts ------------------------------------------------------------------------

std::string value(const QWidget* control) {
    // The cut can split a surrogate pair: a high half at index 4095 loses its partner at 4096, and
    // encode then turns it into U+FFFD. That is why cutting comes before encoding.
    return encode(raw_text(control).left(max_text_units));
}

void text(QWidget* control, std::string_view new_text) {
    // Besides saving a repaint, skipping equal text keeps the caret and selection of an edit,
    // which setting it again would reset.
    if (value(control) == new_text) return;
    const QString text = qt(new_text);
    if (auto* button = qobject_cast<Button*>(control)) {
        button->set_label(text);
    } else if (auto* label = qobject_cast<QLabel*>(control)) {
        label->setText(text);
    } else if (auto* line = qobject_cast<QLineEdit*>(control)) {
        line->setText(text);
    } else if (auto* edit = qobject_cast<QPlainTextEdit*>(control)) {
        edit->setPlainText(text);
    }
}

void show(QWidget* control, bool visible) {
    control->setVisible(visible);
}

void enable(QWidget* control, bool enabled) {
    control->setEnabled(enabled);
}

void alert(QWidget* owner, const std::string& text) {
    message_box::alert(owner, text);
}

}  // namespace brand
