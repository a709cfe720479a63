// Two seats exchange invitation files through two legacy invitations windows of this
// process, each window running the real executable's roles as children against the real
// service, and then call each other as headless seats.
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "contacts/inbound_introduction.h"
#include "desktop/desktop.h"
#include "e2e/call_seats.h"
#include "platform/display/message_box.h"
#include "platform/display/qt_application.h"
#include "support/fixtures.h"
#include "support/service_fixture.h"
#include "window_seats.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using call_seats::CallSeat;
using call_seats::json;

// Passes an invitation file each way between two seats and then has them call each other. Every
// window is a SeatWindow, which points this process's environment at one seat's folders, so only
// one may be open at a time. introduce() opens the sender's window to create and save the file,
// closes it, and opens the receiver's to load and accept it. The program the windows run comes
// from FERROLIN_QUODELL_SEAMS, and an unset or empty value throws.
fs::path seams() {
    const char* path = std::getenv("FERROLIN_QUODELL_SEAMS");
    if (path == nullptr || *path == '\0') throw std::runtime_error("FERROLIN_QUODELL_SEAMS is not set");
    return path;
}

// A legacy window in `seat`'s profile: this process's LOCALAPPDATA and key folder are the
// seat's while it is open, and its children inherit them.
class SeatWindow {
  public:
    // The variables are declared before the window, so they are set by the time it opens. If
    // opening fails the constructor throws: the variables are still destroyed, but the
    // destructor's close() does not run on a null window.
    explicit SeatWindow(const seat_process::Seat& seat)
        : local_("LOCALAPPDATA", seat.local_app_data().string()),
          config_("XDG_CONFIG_HOME", (seat.local_app_data().parent_path() / "config").string()) {
        auto opened = desktop::open({.program = seams()});
        if (!opened) throw std::runtime_error(opened.error().text());
        window_ = std::move(*opened);
    }
    // Members are destroyed after this body, so the window closes while the environment is still
    // the seat's.
    ~SeatWindow() { window_->close(); }

    desktop::State& state() { return *window_->state(); }
    desktop::Window& window() { return *window_; }
    void click(int id) { static_cast<QPushButton*>(state().h(id))->click(); }
    std::string status() { return state().status_line->text().toStdString(); }
    std::vector<std::string> list() {
        std::vector<std::string> rows;
        for (int i = 0; i < state().contacts_list->count(); ++i)
            rows.push_back(state().contacts_list->item(i)->text().toStdString());
        return rows;
    }
    // Runs the event loop for up to 60 seconds until the action has ended. Success says only that
    // it ended, not how, so callers check the status next.
    testing::AssertionResult finish() {
        if (window_seats::pump_until([this] { return !state().running(); }, 60s))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "the action did not end: " << status();
    }

  private:
    fixtures::ScopedEnv local_;
    fixtures::ScopedEnv config_;
    std::unique_ptr<desktop::Window> window_;
};

// A missing folder counts as empty. It has to be tested first, because is_empty throws for a path
// that does not exist.
bool no_job_files(const seat_process::Seat& seat) {
    const fs::path jobs = seat.local_app_data() / "Ferrolin" / "Introductions" / "DesktopJobs";
    return !fs::exists(jobs) || fs::is_empty(jobs);
}

// `from` creates an invitation and saves it as a file; `to` drops it on its window, reviews
// it and accepts it (the test build's question answers from FERROLIN_TEST_ACCEPT_ANSWER).
void introduce(const seat_process::Seat& from, const seat_process::Seat& to, const fs::path& file,
               message_box::Fake& boxes) {
    {
        // The inner block closes this window before the receiver's opens, since both set the same
        // variables.
        SeatWindow window(from);
        window.click(desktop::id::create);
        EXPECT_EQ(window.status(), desktop::status::creating);
        ASSERT_TRUE(window.finish());
        ASSERT_EQ(window.status(), desktop::status::created);
        // Queues the path the save dialog will return, so it has to come before the click.
        boxes.files.push_back(file);
        window.click(desktop::id::save);
        ASSERT_EQ(window.status(), desktop::status::saved);
    }
    EXPECT_TRUE(fixtures::read_file(file).starts_with("FERROLIN-INVITATION-V1:"));

    SeatWindow window(to);
    // Hands the drop straight to the window's procedure, and the file is loaded by the time it
    // returns.
    desktop::window_proc(window.window(), desktop::Drop{{file}});
    ASSERT_EQ(window.status(), desktop::status::loaded);
    window.click(desktop::id::review);
    EXPECT_EQ(window.status(), desktop::status::verifying);
    ASSERT_TRUE(window.finish());
    EXPECT_EQ(window.status(), desktop::status::finished);
    EXPECT_EQ(window.list(), std::vector<std::string>{"Unnamed contact"}) << "the new contact is listed";
    // The id is derived from both installation ids, the inviter's first, and names the contact's
    // file in the receiver's profile.
    const std::string contact =
        inbound_introduction::contact_id(from.installation_id(), to.installation_id());
    EXPECT_TRUE(fs::exists(to.local_app_data() / "Ferrolin" / "Contacts" / (contact + ".json")));
}

TEST(LegacyWindowCall, TwoSeatsExchangeInvitationFilesThroughTheirWindowsThenCallEachOther) {
    service_fixture::Service service({.extra_arguments = {}, .stun = true});
    CallSeat a("A");
    CallSeat b("B");
    fixtures::TempDir mail;
    // A runtime directory has to be accessible to its owner only.
    fs::permissions(mail.path(), fs::perms::owner_all);
    fixtures::ScopedEnv runtime("XDG_RUNTIME_DIR", mail.path().string());
    fixtures::ScopedEnv stun("FERROLIN_STUN_HOST", "127.0.0.1");
    fixtures::ScopedEnv answer("FERROLIN_TEST_ACCEPT_ANSWER", "yes");
    qt_application::ensure();
    message_box::Fake boxes;

    introduce(*a, *b, mail.path() / "from-a.ferrolin", boxes);
    introduce(*b, *a, mail.path() / "from-b.ferrolin", boxes);
    for (auto* seat : {&a, &b}) {
        // A newly opened window has to list the contact again, so it was stored and not just
        // shown.
        SeatWindow window(**seat);
        EXPECT_EQ(window.list(), std::vector<std::string>{"Unnamed contact"}) << (*seat)->name();
        EXPECT_TRUE(no_job_files(**seat));
    }
    EXPECT_TRUE(boxes.boxes.empty()) << "every result went to the status line";

    ASSERT_TRUE(call_seats::connect(a, b));
    a->send("hangup");
    // The other seat must have seen the call end and be idle again before a call is made the other
    // way round.
    ASSERT_TRUE(b->wait([](const json& v) { return v["busy"] == false && v["call_ended"] == true; }))
        << b->transcript();
    ASSERT_TRUE(call_seats::connect(b, a));
}

}  // namespace
