#include "platform/display/console_box.h"

#include <QMessageBox>
#include <iostream>
#include <memory>
#include <string>

#include "platform/display/display.h"
#include "platform/display/qt_application.h"

namespace console_box {

namespace {

QString qt_text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Text from outside (seat ids) is never read as markup.
QMessageBox* make_box(QMessageBox::Icon icon, std::string_view caption, std::string_view text) {
    auto* box = new QMessageBox(icon, qt_text(caption), qt_text(text));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    return box;
}

int terminal_question(std::string_view caption, std::string_view text) {
    std::cerr << caption << ": " << text << " [y/n] " << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) return unanswered;
    if (line == "y" || line == "yes") return yes;
    if (line == "n" || line == "no") return no;
    return unanswered;
}

}  // namespace

void show_error(std::string_view caption, std::string_view text) {
    if (!display::available()) {
        std::cerr << caption << ": " << text << '\n' << std::flush;
        return;
    }
    qt_application::ensure();
    std::unique_ptr<QMessageBox> box(make_box(QMessageBox::Critical, caption, text));
    box->exec();
}

int ask_yes_no(std::string_view caption, std::string_view text) {
    if (!display::available()) return terminal_question(caption, text);
    qt_application::ensure();
    std::unique_ptr<QMessageBox> box(make_box(QMessageBox::Question, caption, text));
    box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    int answer = box->exec();
    if (answer == QMessageBox::Yes) return yes;
    if (answer == QMessageBox::No) return no;
    return unanswered;
}

}  // namespace console_box
