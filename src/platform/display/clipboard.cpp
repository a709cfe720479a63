#include "platform/display/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>
#include <cerrno>

#include "platform/display/display.h"
#include "platform/display/qt_application.h"

namespace clipboard {

namespace {

constexpr int owner_ready_timeout_ms = 10000;
constexpr char owner_ready = 'Y';

void detach_from_parent() {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd : {0, 1, 2}) ::dup2(null, fd);
        ::close(null);
    }
}

// The child: takes the clipboard, tells the parent, and serves the text until another
// owner takes it or the time is up. Never returns.
[[noreturn]] void serve(int ready, const QString& text, std::chrono::seconds serve_for) {
    detach_from_parent();
    int argc = 1;
    char name[] = "ferrolin-quodell";
    char* argv[] = {name, nullptr};
    QGuiApplication application(argc, argv);
    QClipboard* board = QGuiApplication::clipboard();
    board->setText(text);
    bool owns = board->ownsClipboard();
    char byte = owns ? owner_ready : 'N';
    (void)!::write(ready, &byte, 1);
    ::close(ready);
    if (!owns) ::_exit(1);
    QObject::connect(board, &QClipboard::dataChanged, &application, [board] {
        if (!board->ownsClipboard()) QCoreApplication::quit();
    });
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(serve_for), &application,
                       &QCoreApplication::quit);
    application.exec();
    // No exit handlers: they belong to the parent's image of this process.
    ::_exit(0);
}

bool wait_ready(int ready) {
    pollfd entry{ready, POLLIN, 0};
    int polled;
    do polled = ::poll(&entry, 1, owner_ready_timeout_ms);
    while (polled < 0 && errno == EINTR);
    char byte = 0;
    return polled == 1 && ::read(ready, &byte, 1) == 1 && byte == owner_ready;
}

// A process that already runs windows owns the clipboard itself, for as long as it runs: a
// child forked from it could not use the display (Qt's threads and connection do not
// survive a fork).
error::Status offer_in_process(const QString& text, std::string_view owner_failed) {
    QClipboard* board = QGuiApplication::clipboard();
    board->setText(text);
    if (board->text() != text) return error::fail(std::string(owner_failed));
    return {};
}

}  // namespace

error::Status offer(std::string_view utf8, std::string_view owner_failed, std::chrono::seconds serve_for) {
    QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    if (qt_application::exists()) return offer_in_process(text, owner_failed);
    if (!display::available()) return error::fail(std::string(unavailable));
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return error::fail(error::Error::os(errno));
    pid_t child = ::fork();
    if (child < 0) {
        int saved = errno;
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        return error::fail(error::Error::os(saved));
    }
    if (child == 0) {
        ::close(pipe_ends[0]);
        serve(pipe_ends[1], text, serve_for);
    }
    ::close(pipe_ends[1]);
    bool ready = wait_ready(pipe_ends[0]);
    ::close(pipe_ends[0]);
    if (!ready) {
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        return error::fail(std::string(owner_failed));
    }
    // The child was started in its own session and is reaped by init once this process ends.
    return {};
}

error::Result<std::optional<std::u16string>> read() {
    if (!display::available()) return error::fail(std::string(unavailable));
    qt_application::ensure();
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (data == nullptr || !data->hasText()) return std::optional<std::u16string>{};
    QString text = data->text();
    std::u16string units(reinterpret_cast<const char16_t*>(text.utf16()),
                         static_cast<std::size_t>(text.size()));
    units.push_back(u'\0');
    return std::optional<std::u16string>(std::move(units));
}

}  // namespace clipboard
