// The legacy invitations window with real child processes: a stand-in script that exits as
// told (every invitation code, a signal, a child that will not stop) and the real executable
// for failures it produces itself. Every case also checks that no job file is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "contacts/contact_names.h"
#include "contacts/inbound_introduction.h"
#include "contacts/invitation_text.h"
#include "desktop/desktop.h"
#include "platform/display/message_box.h"
#include "support/fixtures.h"
#include "support/qr_frames.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The installation id that SetUp writes into the profile. Records made with it on one side should
// list the seat on the other side.
constexpr const char* own_id = "seat-me";

fs::path source_dir() {
    const char* dir = std::getenv("FERROLIN_SOURCE_DIR");
    return dir != nullptr ? fs::path(dir) : fs::path(".");
}

fs::path stand_in() {
    return source_dir() / "tests" / "desktop" / "legacy-child";
}

// An empty path means the real executable was not named; the tests that need it check for this and
// skip themselves.
fs::path seams() {
    const char* path = std::getenv("FERROLIN_QUODELL_SEAMS");
    return path != nullptr ? fs::path(path) : fs::path();
}

// Widgets other than labels and buttons give an empty string, so callers compare text only for
// those two kinds.
std::string text_of(QWidget* widget) {
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text().toStdString();
    if (auto* button = qobject_cast<QPushButton*>(widget)) return button->text().toStdString();
    return {};
}

std::string relationship(const std::string& a, const std::string& b) {
    return fixtures::contact_relationship(a, b);
}

// Member order matters here: the environment overrides build their values from the profile, so it
// is declared first. Members are destroyed in reverse, so a window still open would go before the
// environment and the profile it uses.
class LegacyWindow : public testing::Test {
  protected:
    // The members have already pointed XDG_RUNTIME_DIR at this folder, but it must exist before a
    // window opens. The XDG rules want a runtime directory that only its owner can enter, hence
    // the permissions.
    void SetUp() override {
        fs::create_directories(profile.root() / "run");
        fs::permissions(profile.root() / "run", fs::perms::owner_all);
        fixtures::write_file(profile.beta() / "installation-id.txt", own_id);
    }

    // Closes the window before looking for job files, because closing is what ends a running child
    // and removes its file. A test may have closed the window already, and a second close does no
    // harm.
    void TearDown() override {
        if (window) {
            window->close();
            window.reset();
        }
        EXPECT_TRUE(no_job_files()) << "a job file was left";
    }

    // A failed ASSERT leaves only this helper, not the test that called it. On success the new
    // window replaces any earlier one, which is then destroyed.
    void open(fs::path program = stand_in()) {
        auto opened = desktop::open({.program = std::move(program)});
        ASSERT_TRUE(opened) << opened.error().text();
        window = std::move(*opened);
    }

    // Valid only while the window is open: after close the state pointer is null, so control,
    // enabled, status and list must not be used then either.
    desktop::State& state() { return *window->state(); }
    QWidget* control(int id) { return state().h(id); }
    bool enabled(int id) { return control(id)->isEnabled(); }
    std::string status() { return state().status_line->text().toStdString(); }
    std::vector<std::string> list() {
        std::vector<std::string> rows;
        for (int i = 0; i < state().contacts_list->count(); ++i)
            rows.push_back(state().contacts_list->item(i)->text().toStdString());
        return rows;
    }

    // Sends a real mouse click, so a disabled button ignores it just as it would for a user. Tests
    // rely on this to show that task buttons do nothing during an action.
    void click(int id) { QTest::mouseClick(control(id), Qt::LeftButton); }

    // Ticks as the timer would until the action has ended.
    void finish_action(std::chrono::seconds limit = 10s) {
        // Sends its own ticks about every 20 ms instead of waiting for the one-second timer, which
        // keeps the many child runs short. The wait in between lets Qt handle its events, and the
        // deadline stops a child that never exits from hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (window->state() != nullptr && state().running() &&
               std::chrono::steady_clock::now() < deadline) {
            QTest::qWait(20);
            desktop::window_proc(*window, desktop::Tick{});
        }
        ASSERT_FALSE(state().running()) << "the action did not end";
    }

    fs::path jobs() const { return profile.local_app_data() / "Ferrolin" / "Introductions" / "DesktopJobs"; }
    // A missing folder counts as no job files, since a test may never start an action that needs
    // one.
    bool no_job_files() const { return !fs::exists(jobs()) || fs::is_empty(jobs()); }

    // Writes well-formed invitation text that the window accepts into its box. The path is the
    // same each time, so a second call overwrites the first file.
    fs::path invitation_file(const std::string& payload = R"({"an":"introduction"})") {
        const fs::path path = profile.root() / "received.ferrolin";
        fixtures::write_file(path, *invitation_text::encode(payload));
        return path;
    }

    fixtures::Profile profile;
    fixtures::ScopedEnv runtime{"XDG_RUNTIME_DIR", (profile.root() / "run").string()};
    fixtures::ScopedEnv child_mode{"FERROLIN_TEST_CHILD", std::nullopt};
    fixtures::ScopedEnv record{"FERROLIN_TEST_CHILD_RECORD", (profile.root() / "child.txt").string()};
    // Takes the place of message boxes and file dialogs: it keeps what was shown and answers file
    // requests from the paths queued in files. With nothing queued, a file dialog counts as
    // cancelled.
    message_box::Fake boxes;
    std::unique_ptr<desktop::Window> window;
};

TEST_F(LegacyWindow, EveryControlIsAtItsPixelPlaceWithItsTextInTabOrder) {
    open();
    EXPECT_EQ(window->objectName(), "NordquillFerrolinDesktopR1");
    EXPECT_EQ(window->windowTitle(), "Ferrolin - Legacy invitations - 0.6.11");
    EXPECT_EQ(window->size(), QSize(760, 640)) << "fixed, at every DPI";
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);

    // Qt keeps direct children in creation order unless one is raised or lowered, so child number
    // i can be matched with row i of the control table.
    const auto children = window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    const auto control_rows = desktop::control_table();
    // Must be an ASSERT, because the loop below uses row numbers as indexes into the children.
    ASSERT_EQ(children.size(), static_cast<qsizetype>(control_rows.size()));
    std::vector<QWidget*> tab_stops;
    for (std::size_t i = 0; i < control_rows.size(); ++i) {
        const auto& row = control_rows[i];
        QWidget* widget = children[static_cast<qsizetype>(i)];
        EXPECT_EQ(widget->geometry(), QRect(row.x, row.y, row.width, row.height)) << row.text;
        if (row.id > 0) {
            EXPECT_EQ(widget->objectName().toStdString(), std::to_string(row.id));
        }
        if (row.kind == desktop::Kind::label || row.kind == desktop::Kind::button) {
            EXPECT_EQ(text_of(widget), row.text);
        }
        // Only the list and the buttons are expected as tab stops; the walk further down compares
        // the focus chain with this order.
        if (row.kind == desktop::Kind::button || row.kind == desktop::Kind::list) tab_stops.push_back(widget);
    }
    // The loop compares widgets with the same table that describes them, so a wrong table would
    // pass it. These literal values pin a few entries independently.
    EXPECT_EQ(text_of(children[0]), "FERROLIN");
    EXPECT_EQ(text_of(control(107)), "Create &invitation");
    EXPECT_EQ(control(100)->geometry(), QRect(24, 104, 700, 102));
    EXPECT_EQ(control(106)->geometry(), QRect(594, 546, 130, 34));
    EXPECT_TRUE(control(120)->isHidden()) << "the invitation box is hidden";
    EXPECT_EQ(status(), "Choose whether to invite someone or accept their invitation.");

    // Tab walks the list and the buttons in creation order, then wraps around.
    tab_stops.front()->setFocus();
    // Runs one step past the last index on purpose: when i equals the size, the last stop is
    // checked against tab_stops[0], which is the wrap-around.
    for (std::size_t i = 1; i <= tab_stops.size(); ++i) {
        QWidget* next = tab_stops.front()->nextInFocusChain();
        // The focus chain also holds widgets that Tab passes over, so this walks on to the first
        // visible one that takes Tab focus. It does not look at whether a button is enabled, so
        // Cancel, Save and Review count although they are off at this point.
        for (QWidget* w = tab_stops[i - 1]->nextInFocusChain(); w != tab_stops[i - 1];
             w = w->nextInFocusChain()) {
            if (w->isVisible() && (w->focusPolicy() & Qt::TabFocus)) {
                next = w;
                break;
            }
        }
        EXPECT_EQ(next, tab_stops[i % tab_stops.size()]) << i;
    }

    // Idle with an empty box: the task buttons on, Cancel, Save and Review off.
    for (int id : {101, 102, 103, 106, 107, 110, 114}) EXPECT_TRUE(enabled(id)) << id;
    for (int id : {104, 109, 111}) EXPECT_FALSE(enabled(id)) << id;
    // An empty contact list still has one row, the hint, so code that counts rows must not take
    // them all for contacts.
    EXPECT_EQ(list(),
              std::vector<std::string>{"No contacts yet. Send or accept a contact invitation below."});

    click(106);
    ASSERT_EQ(boxes.boxes.size(), 1U);
    EXPECT_EQ(boxes.boxes[0].caption, "Ferrolin");
    EXPECT_EQ(boxes.boxes[0].icon, message_box::Icon::information);
    EXPECT_EQ(
        boxes.boxes[0].text,
        "Adding a contact\n\nA contact invitation connects you with another person.\n\nTo invite someone: "
        "Create invitation, Save invitation, then send the file in your own email or message.\n\nTo "
        "accept: save their invitation attachment, choose Open invitation, then Review and accept. Check "
        "the invitation before accepting it.\n\nYou can also show or scan a QR code when together.");
}

TEST_F(LegacyWindow, EveryExitCodeOfARealChildReachesItsText) {
    open();
    const std::pair<std::string, std::string> cases[] = {
        {"exit:20", "The invitation box is empty. Paste invitation text or open an invitation file."},
        {"exit:21",
         "This is not invitation text. It must begin FERROLIN-INVITATION-V1:. QR images cannot be imported "
         "here."},
        {"exit:22",
         "The invitation text is damaged or the file is not text. Ask the sender to save and send an "
         ".ferrolin "
         "file."},
        {"exit:23", "The invitation is empty or too large. Open a single invitation file from the sender."},
        {"exit:24", "This invitation has expired. Ask the sender to create a new invitation."},
        {"exit:25", "This invitation belongs to this PC. Use an invitation created on the other PC."},
        {"exit:26",
         "The invitation failed signature or validity checks. Ask the sender for a fresh invitation; check "
         "this "
         "PC's date and time."},
        {"exit:27",
         "The clipboard contains no text. Copy invitation text, or open the saved invitation file."},
        {"exit:28", "Another app is using the clipboard. Try again, or use Open invitation."},
        {"exit:29", "Drop one invitation file at a time."},
        {"exit:30", "A record already exists. Refresh saved contacts before retrying."},
        {"exit:31", "Windows denied file access. Choose a folder you can read or write."},
        {"exit:32", std::string(desktop::generic_failure)},
        {"exit:1", std::string(desktop::generic_failure)},
        {"exit:2", std::string(desktop::generic_failure)},
        // Killed by signal 9: a wait status of 137 is not an exit code.
        {"signal", std::string(desktop::generic_failure)},
    };
    // The cases compare with the constant itself, so its wording is pinned here once; otherwise a
    // changed text would go unnoticed.
    EXPECT_EQ(std::string(desktop::generic_failure),
              "The action failed. Check connection when creating; check the invitation and file access when "
              "reviewing. No call was started.");
    // All cases share one window, so each round also shows that the failure before it left the
    // window ready to start another action.
    for (const auto& [mode, text] : cases) {
        fixtures::ScopedEnv child("FERROLIN_TEST_CHILD", mode);
        click(107);
        ASSERT_TRUE(state().running()) << mode;
        EXPECT_EQ(status(), "Creating your invitation...");
        EXPECT_TRUE(enabled(104));
        // Checked before finish_action sends the first tick: even if the child has already exited,
        // the window still treats the action as running until it polls.
        for (int id : {101, 102, 107, 110, 109, 111}) EXPECT_FALSE(enabled(id)) << id;
        finish_action();
        EXPECT_EQ(status(), text) << mode;
        EXPECT_TRUE(no_job_files()) << mode;
        EXPECT_FALSE(enabled(104));
    }
}

TEST_F(LegacyWindow, ActionsRunTheExecutableWithTheirRoleAndJobFile) {
    open();
    const std::string invitation = *invitation_text::encode(R"({"an":"introduction"})");
    {
        fixtures::ScopedEnv child("FERROLIN_TEST_CHILD", "write:" + invitation);
        click(107);
        finish_action();
    }
    const std::string created_args = fixtures::read_file(profile.root() / "child.txt");
    // The slash after the folder shows that the job file lies under the jobs folder. Its name is
    // left open, and only the extension is checked on the next line.
    EXPECT_TRUE(created_args.starts_with("create-invitation-file " + jobs().string() + "/")) << created_args;
    EXPECT_TRUE(created_args.ends_with(".ferrolin\n")) << "the child creates the file: " << created_args;
    EXPECT_EQ(status(),
              "Your contact invitation is ready. Choose Save invitation, then attach the saved file to your "
              "message.");
    // The text travelled from the child through the job file into the box; the window had no other
    // source for it. Save and Review become available because the box is now filled.
    EXPECT_EQ(state().invitation_box->toPlainText().toStdString(), invitation);
    EXPECT_TRUE(enabled(111));
    EXPECT_TRUE(enabled(109));

    // Save: the dialog's path gets the text, and a name without an extension gets ".ferrolin".
    boxes.files.push_back(profile.root() / "for-b");
    click(111);
    ASSERT_EQ(boxes.file_requests.size(), 1U);
    EXPECT_EQ(boxes.file_requests[0].mode, message_box::FileMode::save);
    EXPECT_EQ(boxes.file_requests[0].caption, "Save invitation to send");
    EXPECT_EQ(boxes.file_requests[0].start, "Ferrolin-invitation.ferrolin");
    // The dialog returned "for-b", so finding the text under "for-b.ferrolin" proves that the
    // extension was added before writing.
    EXPECT_EQ(fixtures::read_file(profile.root() / "for-b.ferrolin"), invitation);
    EXPECT_EQ(status(), "Invitation saved. Send the file; the recipient can open or drag it into Ferrolin.");

    // Review: the job file holds the box's text, private to the user, and goes afterwards.
    {
        fixtures::ScopedEnv child("FERROLIN_TEST_CHILD", "exit:24");
        click(109);
        EXPECT_EQ(status(), "Verifying invitation. If valid, an Accept/Decline prompt will appear.");
        finish_action();
    }
    const std::string reviewed = fixtures::read_file(profile.root() / "child.txt");
    EXPECT_TRUE(reviewed.starts_with("review-invitation-file " + jobs().string() + "/")) << reviewed;
    // After the argument line the record holds the job file's mode, 600, meaning read and write
    // for the owner alone, and then its contents without a closing newline.
    EXPECT_TRUE(reviewed.ends_with(".ferrolin\n600\n" + invitation)) << reviewed;
    EXPECT_EQ(status(), "This invitation has expired. Ask the sender to create a new invitation.");

    // The QR roles and Voice calling take no job file.
    const std::pair<int, std::string> others[] = {
        {101, "Close the QR window or use Cancel action before starting another action."},
        {102, "Scanning with the first camera. Cancel stops scanning."},
    };
    for (const auto& [id, text] : others) {
        fixtures::ScopedEnv child("FERROLIN_TEST_CHILD", "exit:0");
        click(id);
        EXPECT_EQ(status(), text);
        finish_action();
        EXPECT_EQ(
            status(),
            "Action finished. If you accepted the invitation, the contact is now listed above. Return to "
            "Voice calling to call them.");
    }
    // The scan ran last and each run replaces the record, so only its line remains. No path
    // follows the role, which shows that no job file was passed.
    EXPECT_EQ(fixtures::read_file(profile.root() / "child.txt"), "scan-ferrolin\n");
    {
        fixtures::ScopedEnv child("FERROLIN_TEST_CHILD", "exit:0");
        click(114);
        EXPECT_FALSE(state().running()) << "Voice calling is not an action";
        // The window does not track this child, so finish_action cannot wait for it. The record
        // still holds the scan's line from before, so waiting for the file to exist is not enough
        // and its content must be compared.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return fs::exists(profile.root() / "child.txt") &&
                       fixtures::read_file(profile.root() / "child.txt") == "voice-ui\n";
            },
            10000));
    }
}

TEST_F(LegacyWindow, ACreationWithoutOutputAndAFailedStartShowTheirProblem) {
    open();
    {
        // The child reports success but writes nothing, so the failure comes from the window
        // reading the job file, not from the exit code.
        fixtures::ScopedEnv child("FERROLIN_TEST_CHILD", "exit:0");
        click(107);
        finish_action();
    }
    EXPECT_EQ(status(), desktop::generic_failure) << "a missing job file is a read error";
    EXPECT_FALSE(enabled(111));

    window->close();
    open(profile.root() / "no-such-program");
    click(107);
    EXPECT_FALSE(state().running());
    EXPECT_EQ(status(), desktop::generic_failure);
    EXPECT_TRUE(no_job_files()) << "a failed start removes its job file";
    // The button is on again, so a program that could not be started does not leave the window
    // stuck in a running state.
    EXPECT_TRUE(enabled(107));
}

TEST_F(LegacyWindow, OpeningAndDroppingFilesFillTheInvitationBox) {
    open();
    const fs::path file = invitation_file();
    boxes.files.push_back(file);
    click(110);
    ASSERT_EQ(boxes.file_requests.size(), 1U);
    EXPECT_EQ(boxes.file_requests[0].caption, "Open invitation");
    EXPECT_EQ(boxes.file_requests[0].mode, message_box::FileMode::open);
    EXPECT_EQ(status(),
              "Contact invitation loaded. Choose Review and accept to check it before adding this person.");
    EXPECT_TRUE(enabled(109));
    // Loading an invitation moves the keyboard focus to Review, the next step for the user.
    EXPECT_EQ(window->focusWidget(), control(109));

    click(110);  // cancelled: nothing changes
    EXPECT_TRUE(enabled(109));

    // The same file twice still counts as two: the number of dropped paths decides, not how many
    // different files they name.
    desktop::window_proc(*window, desktop::Drop{{file, file}});
    EXPECT_EQ(status(), "Drop one invitation file at a time.");

    fixtures::write_file(profile.root() / "mail.txt", "Hello, here is my invitation.");
    desktop::window_proc(*window, desktop::Drop{{profile.root() / "mail.txt"}});
    EXPECT_EQ(status(),
              "This is not invitation text. It must begin FERROLIN-INVITATION-V1:. QR images cannot be "
              "imported here.");
    EXPECT_TRUE(enabled(109)) << "the box keeps the last good invitation";

    // A real drop event through Qt.
    QMimeData mime;
    // File managers hand over dropped files as URLs, so this also covers turning a file URL back
    // into a local path.
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
    QDragEnterEvent enter(QPoint(100, 60), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &enter);
    // Events sent by hand reach the window whether or not the drag was accepted. With a real drag
    // Qt offers the drop only after acceptance, so it is checked separately.
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(100, 60), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &drop);
    // The status last showed the error for the mail file, so this text can only come from the drop
    // just sent.
    EXPECT_EQ(status(),
              "Contact invitation loaded. Choose Review and accept to check it before adding this person.");

    fixtures::ScopedEnv child("FERROLIN_TEST_CHILD", "sleep");
    click(102);
    ASSERT_TRUE(state().running());
    desktop::window_proc(*window, desktop::Drop{{file}});
    EXPECT_EQ(status(), "Finish or cancel the current action before opening an invitation.");
    // Both buttons are off during the scan, so the refusal from the drop must stay in the status
    // line after the two clicks.
    click(114);
    click(107);
    EXPECT_EQ(status(), "Finish or cancel the current action before opening an invitation.")
        << "task buttons are ignored while an action runs";
    click(104);
}

TEST_F(LegacyWindow, CancelEndsTheChildAndRemovesTheJobFile) {
    open();
    invitation_file();
    // Review is off while the box is empty, so an invitation is loaded first. It stays in the box
    // after the cancel, which lets the second round start without loading again.
    desktop::window_proc(*window, desktop::Drop{{profile.root() / "received.ferrolin"}});
    for (const char* mode : {"sleep", "stubborn"}) {
        fixtures::ScopedEnv child("FERROLIN_TEST_CHILD", mode);
        // Removes the first round's record; otherwise the wait below would succeed at once in the
        // second round, before the stubborn child had begun to ignore SIGTERM.
        fs::remove(profile.root() / "child.txt");
        click(109);
        ASSERT_TRUE(state().running()) << status();
        // Once it has written its record, the stand-in ignores SIGTERM when it should.
        ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(profile.root() / "child.txt"); }, 10000));
        // Copied before Cancel, because the state no longer describes a running child afterwards.
        const pid_t pid = *state().child;
        EXPECT_FALSE(no_job_files());
        const auto started = std::chrono::steady_clock::now();
        // Cancel does its work within the click: when it returns, the child is gone and the job
        // file removed, so the checks below need no waiting.
        click(104);
        EXPECT_FALSE(state().running()) << mode;
        // Signal 0 sends nothing and only asks whether the process exists. A child that had exited
        // without being waited for would still be found, so -1 proves that it was reaped too.
        EXPECT_EQ(::kill(pid, 0), -1) << "the child has ended and was reaped";
        EXPECT_EQ(status(), "Action stopped. Any contact already accepted remains saved.");
        EXPECT_TRUE(no_job_files());
        if (std::string_view(mode) == "stubborn") {
            EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms)
                << "SIGKILL only after the grace time";
        }
        EXPECT_TRUE(enabled(109));
    }
}

TEST_F(LegacyWindow, ClosingTheWindowEndsARunningChild) {
    open();
    fixtures::ScopedEnv child("FERROLIN_TEST_CHILD", "sleep");
    click(107);
    ASSERT_TRUE(state().running());
    const pid_t pid = *state().child;
    EXPECT_TRUE(window->close());
    EXPECT_EQ(window->state(), nullptr);
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_TRUE(no_job_files());
    // Messages after the close find no state and do nothing.
    EXPECT_TRUE(desktop::window_proc(*window, desktop::Command{107}));
    EXPECT_TRUE(desktop::window_proc(*window, desktop::Tick{}));
    EXPECT_TRUE(desktop::window_proc(*window, desktop::Drop{{}}));
}

TEST_F(LegacyWindow, TheTimerPollsTheChildEverySecond) {
    open();
    EXPECT_EQ(window->timer()->interval(), 1000);
    EXPECT_TRUE(window->timer()->isActive());
    fixtures::ScopedEnv child("FERROLIN_TEST_CHILD", "exit:25");
    click(107);
    // Sends no ticks of its own, unlike finish_action, so only the window's timer can notice the
    // exit. Five seconds leaves room for several one-second intervals.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !state().running(); }, 5000));
    EXPECT_EQ(status(), "This invitation belongs to this PC. Use an invitation created on the other PC.");
}

TEST_F(LegacyWindow, TheRealExecutableFailsWithItsOwnCodes) {
    if (seams().empty()) GTEST_SKIP() << "FERROLIN_QUODELL_SEAMS is not set";
    open(seams());
    // Valid invitation text whose payload is no introduction: the child's own check says 22.
    fixtures::write_file(profile.root() / "text.ferrolin", *invitation_text::encode("not json"));
    // The window checks only the outer form of the text and so accepts this file; the payload is
    // not looked at until the child opens it.
    desktop::window_proc(*window, desktop::Drop{{profile.root() / "text.ferrolin"}});
    click(109);
    finish_action(30s);
    EXPECT_EQ(status(),
              "The invitation text is damaged or the file is not text. Ask the sender to save and send an "
              ".ferrolin "
              "file.");

    // No service to ask for an introduction: a generic failure, and no file is left behind.
    fixtures::ScopedEnv service("FERROLIN_SERVICE_URL", "https://127.0.0.1:9");
    click(107);
    finish_action(30s);
    EXPECT_EQ(status(), desktop::generic_failure);
}

TEST_F(LegacyWindow, CancelDuringARealScanEndsItAndAddsNoContact) {
    if (seams().empty()) GTEST_SKIP() << "FERROLIN_QUODELL_SEAMS is not set";
    // A picture with no QR code in it, so the scan finds nothing and keeps running until it is
    // cancelled.
    const auto blank = qr_frames::frame(qr_frames::blank(320, 240), camera::Format::gray);
    fixtures::ScopedEnv camera("FERROLIN_TEST_CAMERA_PIPELINE",
                               qr_frames::camera_pipeline(blank, profile.root() / "blank.frame"));
    fixtures::ScopedEnv seconds("FERROLIN_TEST_SCAN_SECONDS", "60");
    // The prompt would be answered with yes, so the empty contacts folder at the end cannot be
    // explained by a declined invitation.
    fixtures::ScopedEnv answer("FERROLIN_TEST_ACCEPT_ANSWER", "yes");
    open(seams());
    click(102);
    ASSERT_TRUE(state().running()) << status();
    EXPECT_EQ(status(), "Scanning with the first camera. Cancel stops scanning.");
    const pid_t pid = *state().child;
    // The scan is under way: ticks see it running.
    QTest::qWait(1500);
    desktop::window_proc(*window, desktop::Tick{});
    ASSERT_TRUE(state().running()) << status();
    click(104);
    EXPECT_FALSE(state().running());
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(status(), "Action stopped. Any contact already accepted remains saved.");
    const fs::path contacts = profile.local_app_data() / "Ferrolin" / "Contacts";
    EXPECT_TRUE(!fs::exists(contacts) || fs::is_empty(contacts));
    EXPECT_EQ(list(),
              std::vector<std::string>{"No contacts yet. Send or accept a contact invitation below."});
}

TEST_F(LegacyWindow, TheListShowsTheOtherSeatsOfGoodRecordsByName) {
    const fs::path contacts = profile.local_app_data() / "Ferrolin" / "Contacts";
    fs::create_directories(contacts);
    // The record for seat-zed comes first by file name, so a list in file order would put Zed on
    // top. Seat-amy has two records but gets one row, and no name is saved for it, which gives
    // "Unnamed contact".
    fixtures::write_file(contacts / "c1.json", relationship(own_id, "seat-zed"));
    fixtures::write_file(contacts / "c2.json", relationship(own_id, "seat-amy"));
    fixtures::write_file(contacts / "c3.json", relationship(own_id, "seat-amy"));  // a duplicate
    // The extension must be lower case. If this file or the next were read, its content would be
    // no valid record and the row about unreadable records would appear.
    fixtures::write_file(contacts / "notes.JSON", "not looked at");
    fixtures::write_file(contacts / "readme.txt", "not looked at");
    ASSERT_TRUE(contact_names::set("seat-zed", "Zed"));
    open();
    EXPECT_EQ(list(), (std::vector<std::string>{"Unnamed contact", "Zed"})) << "in seat-id order";

    // Refresh reads the folder again. The unreadable file adds a last row but does not push out
    // the good contacts.
    fixtures::write_file(contacts / "big.json", std::string(70000, ' '));
    click(103);
    EXPECT_EQ(list(),
              (std::vector<std::string>{"Unnamed contact", "Zed", "Some contact records could not be read"}));
}

TEST(LegacyContacts, BadRecordsMarkTheListIncompleteAndLinksAreNotFollowed) {
    fixtures::TempDir dir;
    const fs::path folder = dir.path() / "Contacts";
    EXPECT_FALSE(desktop::list_contacts(folder, own_id).incomplete) << "a missing folder is empty";
    fs::create_directories(folder);
    EXPECT_TRUE(desktop::list_contacts(folder, own_id).seat_ids.empty());

    // A good record outside the folder: if the link to it were followed, seat-far would turn up in
    // the list.
    fixtures::write_file(dir.path() / "elsewhere.json", relationship(own_id, "seat-far"));
    // Each entry breaks one rule: neither side is this installation, both sides are, the other id
    // has spaces or is one character over the 160 accepted below, the JSON is cut off, or the
    // schema version is old.
    const std::pair<std::string, std::string> bad[] = {
        {"others.json", relationship("seat-x", "seat-y")},
        {"same.json", relationship(own_id, own_id)},
        {"bad-id.json", relationship(own_id, "seat with spaces")},
        {"long-id.json", relationship(own_id, std::string(161, 'a'))},
        {"garbage.json", "{"},
        {"schema.json",
         [] {
             auto text = relationship(own_id, "seat-old");
             return text.replace(text.find("-v2"), 3, "-v1");
         }()},
    };
    for (const auto& [name, bytes] : bad) {
        // A fresh folder for each bad record, so that the incomplete mark can come only from that
        // one file.
        fixtures::TempDir one;
        fixtures::write_file(one.path() / name, bytes);
        const auto listed = desktop::list_contacts(one.path(), own_id);
        EXPECT_TRUE(listed.incomplete) << name;
        EXPECT_TRUE(listed.seat_ids.empty()) << name;
    }
    fixtures::write_file(folder / "good.json", relationship(own_id, std::string(160, 'a')));
    fs::create_symlink(dir.path() / "elsewhere.json", folder / "link.json");
    // A folder with a record's name must not stop the listing: the good record beside it is still
    // returned, though the result is marked incomplete.
    fs::create_directory(folder / "folder.json");
    const auto listed = desktop::list_contacts(folder, own_id);
    EXPECT_TRUE(listed.incomplete);
    EXPECT_EQ(listed.seat_ids, std::vector<std::string>{std::string(160, 'a')}) << "the link is not followed";
}

TEST(LegacyContacts, TheEntryLimitCutsTheSortedListing) {
    fixtures::TempDir dir;
    for (int i = 0; i < 1000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "a%04d.txt", i);
        fixtures::write_file(dir.path() / name, "");
    }
    // There are 1002 entries, sorted 0.json, a0000.txt to a0999.txt, b.json, so b.json is last and
    // falls outside the limit. The text files use up the limit although they are no records.
    // Writing b.json before 0.json shows that name order counts, not creation order.
    fixtures::write_file(dir.path() / "b.json", relationship(own_id, "seat-late"));
    fixtures::write_file(dir.path() / "0.json", relationship(own_id, "seat-early"));
    EXPECT_EQ(desktop::list_contacts(dir.path(), own_id).seat_ids, std::vector<std::string>{"seat-early"});
}

}  // namespace

namespace {

// The window as a user sees it with two saved contacts: build/screenshots/legacy.png. The
// window is never scaled, so one picture (from the 96 dpi run) serves every DPI.
TEST_F(LegacyWindow, ScreenshotWithTwoContacts) {
    const fs::path contacts = profile.local_app_data() / "Ferrolin" / "Contacts";
    fs::create_directories(contacts);
    fixtures::write_file(contacts / "c1.json", relationship(own_id, "seat-ada"));
    fixtures::write_file(contacts / "c2.json", relationship(own_id, "seat-ben"));
    ASSERT_TRUE(contact_names::set("seat-ada", "Ada Lovelace"));
    ASSERT_TRUE(contact_names::set("seat-ben", "Ben Okafor"));
    open();
    // Fills the hidden box so that the picture shows the window with an invitation loaded.
    desktop::window_proc(*window, desktop::Drop{{invitation_file()}});
    QTest::qWait(50);
    const QImage picture = window->grab().toImage();
    EXPECT_EQ(picture.size(), QSize(760, 640));
    const char* dpi = std::getenv("FERROLIN_TEST_DPI");
    // Leaves only after the size check, so every DPI run still tests that the window is not
    // scaled. An unset variable counts as 96 and saves the picture.
    if (dpi != nullptr && std::string_view(dpi) != "96") return;
    const char* build = std::getenv("FERROLIN_BUILD_DIR");
    const fs::path folder = fs::path(build != nullptr ? build : ".") / "screenshots";
    fs::create_directories(folder);
    EXPECT_TRUE(picture.save(QString::fromStdString((folder / "legacy.png").string()), "PNG"));
}

}  // namespace
