/*
 * Routes each box and file dialog through one Presenter, which active picks at the moment of the
 * call. QtPresenter blocks in a modal dialog until the user answers, while a Fake puts itself in
 * the installed pointer when constructed, replies from its queues and restores the earlier
 * presenter when destroyed. The pointer has no lock.
 */
#include "platform/display/message_box.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QString>

namespace message_box {

namespace {

constexpr const char* alert_caption = "Ferrolin";

QMessageBox::Icon qt_icon(Icon icon) {
    switch (icon) {
        case Icon::none:
            return QMessageBox::NoIcon;
        case Icon::information:
            return QMessageBox::Information;
        case Icon::question:
            return QMessageBox::Question;
        case Icon::warning:
            return QMessageBox::Warning;
        case Icon::error:
            return QMessageBox::Critical;
    }
    return QMessageBox::NoIcon;
}

QString text_of(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

class QtPresenter final : public Presenter {
  public:
    Answer show(QWidget* owner, const Box& box) override {
        QMessageBox dialog(qt_icon(box.icon), text_of(box.caption), text_of(box.text), QMessageBox::NoButton,
                           owner);
        // Qt would otherwise guess the format and could render text that looks like HTML as
        // markup.
        dialog.setTextFormat(Qt::PlainText);
        if (box.buttons == Buttons::yes_no) {
            dialog.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            dialog.setDefaultButton(box.default_answer == Answer::yes ? QMessageBox::Yes : QMessageBox::No);
            // Escape or closing the window means No, even when Enter would press Yes.
            dialog.setEscapeButton(QMessageBox::No);
            return dialog.exec() == QMessageBox::Yes ? Answer::yes : Answer::no;
        }
        dialog.setStandardButtons(QMessageBox::Ok);
        dialog.exec();
        return Answer::ok;
    }

    std::optional<std::filesystem::path> choose_file(QWidget* owner, const FileRequest& request) override {
        const QString start = QString::fromStdString(request.start.string());
        QFileDialog dialog(owner, text_of(request.caption), start, text_of(request.filter));
        const bool open = request.mode == FileMode::open;
        dialog.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        // Opening demands a file that exists; saving also accepts a new name.
        dialog.setFileMode(open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
        if (!request.default_suffix.empty()) dialog.setDefaultSuffix(text_of(request.default_suffix));
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        const QStringList chosen = dialog.selectedFiles();
        if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
        return std::filesystem::path(chosen.front().toStdString());
    }
};

// The one process-wide hook the windows read: a test's fake while it lives, else Qt's.
Presenter* installed = nullptr;

}  // namespace

Presenter& active() {
    // Built on the first call and kept until the process ends, so the returned reference outlasts
    // the call.
    static QtPresenter qt;
    return installed != nullptr ? *installed : qt;
}

void alert(QWidget* owner, const std::string& text) {
    active().show(owner, Box{alert_caption, text, Icon::information, Buttons::ok, Answer::ok});
}

// Remembering the earlier presenter lets fakes nest, provided they are destroyed in reverse order
// of creation.
Fake::Fake() : previous_(installed) {
    installed = this;
}

Fake::~Fake() {
    installed = previous_;
}

Answer Fake::show(QWidget*, const Box& box) {
    boxes.push_back(box);
    // A box with only OK takes nothing from answers, so a test queues replies for yes/no boxes
    // alone.
    if (box.buttons == Buttons::ok) return Answer::ok;
    if (answers.empty()) return Answer::no;
    const Answer answer = answers.front();
    answers.pop_front();
    return answer;
}

std::optional<std::filesystem::path> Fake::choose_file(QWidget*, const FileRequest& request) {
    file_requests.push_back(request);
    // A queued nullopt also cancels, which lets a test cancel one dialog and still answer the
    // next.
    if (files.empty()) return std::nullopt;
    auto file = files.front();
    files.pop_front();
    return file;
}

}  // namespace message_box
