/*
 * Shows a bitmap in a top-level label and holds the caller in a local event loop until that window
 * gets a close event. An event filter on the window ends the loop, and close_all takes the same
 * path by queueing close calls to widgets found by object name. The application object must exist
 * before the image is loaded, because a QPixmap cannot be built without one.
 */
#include "platform/display/qr_window.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QLabel>
#include <QPixmap>

#include "platform/display/display.h"
#include "platform/display/qt_application.h"

namespace qr_window {

namespace {

constexpr const char* object_name = "qr_window";

// Ends the window's loop when the window closes, whichever way it was closed.
class CloseWatch : public QObject {
  public:
    explicit CloseWatch(QEventLoop& loop) : loop_(loop) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) loop_.quit();
        return QObject::eventFilter(watched, event);
    }

  private:
    QEventLoop& loop_;
};

}  // namespace

error::Status show(const std::filesystem::path& bitmap, int side, const std::function<void()>& shown) {
    if (!display::available()) return error::fail(std::string(no_display));
    qt_application::ensure();
    QPixmap image;
    if (!image.load(QString::fromStdString(bitmap.string()), "BMP"))
        return error::fail(std::string(load_failed));
    QLabel window;
    window.setObjectName(object_name);
    window.setWindowTitle(QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())));
    window.setPixmap(image);
    window.setAlignment(Qt::AlignCenter);
    window.setStyleSheet("background: white");
    window.resize(side + 32, side + 72);
    QEventLoop loop;
    CloseWatch watch(loop);
    window.installEventFilter(&watch);
    window.show();
    shown();
    loop.exec();
    return {};
}

void close_all() {
    // Queued calls leave the widget list untouched during the walk; each close is delivered later
    // by the event loop of the widget's own thread.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == object_name)
            QMetaObject::invokeMethod(widget, "close", Qt::QueuedConnection);
}

}  // namespace qr_window
