/*
 * Exercises message boxes from both ends: the recording fake, and Qt's own save dialog worked by a
 * timer. The fake tests fill its answer and file queues, call through message_box::active() and
 * read back what was recorded. The file dialog test installs no fake, so choose() blocks in a
 * modal loop, and that loop fires the DialogUser timer that types, answers and cancels. The
 * DialogUser must therefore exist before choose() is called.
 */
#include "platform/display/message_box.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <string>
#include <vector>

#include "contacts/invitation_files.h"
#include "support/fixtures.h"

namespace {

using message_box::Answer;
using message_box::Box;
using message_box::Buttons;
using message_box::Icon;

TEST(MessageBox, FakeRecordsBoxesAndAnswersFromItsQueue) {
    message_box::Fake fake;
    fake.answers.push_back(Answer::yes);
    message_box::alert(nullptr, "Ring volume is zero. Increase it to hear the test.");
    // The default is No, so the queued Yes shows that the queue goes first, and the second showing
    // falls back to this default.
    const Box question{"Clear missed calls", "Clear?", Icon::question, Buttons::yes_no, Answer::no};
    EXPECT_EQ(message_box::active().show(nullptr, question), Answer::yes)
        << "the alert took no answer from the queue";
    EXPECT_EQ(message_box::active().show(nullptr, question), Answer::no) << "an empty queue answers No";
    ASSERT_EQ(fake.boxes.size(), 3U);
    EXPECT_EQ(fake.boxes[0], (Box{"Ferrolin", "Ring volume is zero. Increase it to hear the test.",
                                  Icon::information, Buttons::ok, Answer::ok}));
    EXPECT_EQ(fake.boxes[1], question);

    const message_box::FileRequest open{message_box::FileMode::open, "Open invitation", "/tmp",
                                        "Text (*.txt)", "txt"};
    fake.files.push_back(std::filesystem::path("/tmp/a.txt"));
    EXPECT_EQ(message_box::active().choose_file(nullptr, open), std::filesystem::path("/tmp/a.txt"));
    EXPECT_EQ(message_box::active().choose_file(nullptr, open), std::nullopt) << "an empty queue cancels";
    EXPECT_EQ(fake.file_requests.size(), 2U);
}

TEST(MessageBox, FakeIsInstalledOnlyForItsLifetime) {
    // Kept outside the block so that the address can still be compared after the outer fake is
    // gone; it is not dereferenced.
    message_box::Presenter* outer_presenter = nullptr;
    {
        message_box::Fake outer;
        outer_presenter = &message_box::active();
        {
            message_box::Fake inner;
            EXPECT_EQ(&message_box::active(), &inner);
        }
        EXPECT_EQ(&message_box::active(), outer_presenter);
        EXPECT_EQ(outer_presenter, &outer);
    }
    EXPECT_NE(&message_box::active(), outer_presenter);
}

// Acts on Qt's own dialogs as a user would, from a timer inside their modal loops: types
// `name` into the save dialog and saves; answers No to any question and then cancels.
class DialogUser {
  public:
    explicit DialogUser(QString name) : name_(std::move(name)) {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] { act(); });
        timer_.start();
    }
    std::vector<std::string> questions;

  private:
    void act() {
        // Matters when no question appears: after 20 seconds the file dialog is rejected, so
        // choose() returns and the test fails on its asserts instead of hanging.
        const bool late = std::chrono::steady_clock::now() > deadline_;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible()) continue;
            if (auto* box = qobject_cast<QMessageBox*>(widget)) {
                questions.push_back(box->text().toStdString());
                box->button(QMessageBox::No)->click();
                answered_ = true;
            } else if (auto* dialog = qobject_cast<QFileDialog*>(widget)) {
                if (answered_ || late) {
                    dialog->reject();
                } else if (!typed_) {
                    // Set before acting, because the timer fires again every 20 ms while the
                    // dialog is open and must not type the name twice.
                    typed_ = true;
                    dialog->selectFile(name_);
                    // Queued, so that accept() runs after this slot has returned; a direct call
                    // could block here in the replace question's own loop. It is named through
                    // QDialog because QFileDialog makes its override protected; the virtual call
                    // still reaches it.
                    QMetaObject::invokeMethod(dialog, &QDialog::accept, Qt::QueuedConnection);
                }
            }
        }
    }

    QString name_;
    QTimer timer_;
    bool typed_ = false;
    bool answered_ = false;
    std::chrono::steady_clock::time_point deadline_ =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
};

TEST(FileDialog, SavingUnderANameWithoutTheSuffixAsksBeforeReplacingTheInvitationFile) {
    fixtures::TempDir dir;
    const auto kept = dir.path() / "keep.ferrolin";
    fixtures::write_file(kept, "ORIGINAL");
    // Only keep.ferrolin exists, not keep, so the question can appear only if the suffix is added
    // before looking for an existing file.
    DialogUser user(QString::fromStdString((dir.path() / "keep").string()));
    auto chosen = invitation_files::choose(nullptr, true);
    ASSERT_TRUE(chosen) << chosen.error().text();
    ASSERT_EQ(user.questions.size(), 1U) << "saved as " << (*chosen ? (*chosen)->string() : "nothing");
    EXPECT_NE(user.questions[0].find("keep.ferrolin"), std::string::npos) << user.questions[0];
    EXPECT_EQ(*chosen, std::nullopt) << "No keeps the file and the dialog was cancelled";
    EXPECT_EQ(fixtures::read_file(kept), "ORIGINAL");
}

}  // namespace
