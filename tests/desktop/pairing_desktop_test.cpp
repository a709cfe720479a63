// The contacts and invitations window: two seats pair through two windows and the real
// service, and the window's own checks, rotation and replies with a scripted service.
#include "desktop/pairing_desktop.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calling/voice_call_contacts.h"
#include "contacts/contact_names.h"
#include "contacts/pending_contacts.h"
#include "desktop/voice_desktop.h"
#include "platform/display/message_box.h"
#include "support/fixtures.h"
#include "support/service_fixture.h"
#include "window_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace pd = pairing_desktop;

std::string status(const pd::State& state) {
    return state.status_line->text().toStdString();
}

std::vector<std::string> entries(const pd::State& state) {
    std::vector<std::string> out;
    for (int i = 0; i < state.list->count(); ++i) out.push_back(state.list->item(i)->text().toStdString());
    return out;
}

// Goes through the real button, so a disabled one does nothing. Tests that need the command
// regardless of the button call state.command() instead.
void click(pd::State& state, int button) {
    QTest::mouseClick(state.button(button), Qt::LeftButton);
}

// Ticks the window as its timer would until `done` holds; fails after a generous deadline.
void tick_until(pd::State& state, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The condition is tested before the first tick, so one that already holds costs no tick. The
    // assert returns from this helper only; the calling test goes on to its own expectations.
    while (!done()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "status: " << status(state);
        QApplication::processEvents();
        state.tick();
        std::this_thread::sleep_for(10ms);
    }
}

// Waits until neither a command nor a status check is under way. This relies on click() having set
// busy before it returns; otherwise the wait would end before the work had begun.
void settle(pd::State& state) {
    tick_until(state, [&state] { return !state.busy && !state.checking; });
}

// The window as a user sees it, saved as build/screenshots/contacts-<name>-<dpi>.png.
void screenshot(const pd::Session& session, const std::string& name) {
    const char* build = std::getenv("FERROLIN_BUILD_DIR");
    const std::filesystem::path folder =
        std::filesystem::path(build != nullptr ? build : ".") / "screenshots";
    std::filesystem::create_directories(folder);
    const auto path =
        folder / ("contacts-" + name + "-" + std::to_string(window_fixture::screen_dpi()) + ".png");
    // Lets posted layout and paint events run first, so the picture shows the state the test has
    // just reached.
    QApplication::processEvents();
    EXPECT_TRUE(session.frame->grab().save(QString::fromStdString(path.string()), "PNG")) << path;
}

// A seat of its own data folders; the process's folders point at it while an Active lives,
// so two windows take turns in one process (each seat's files are read afresh).
struct Seat {
    struct Active {
        fixtures::ScopedEnv local_app_data;
        fixtures::ScopedEnv config_home;
        fixtures::ScopedEnv runtime;
    };
    Seat() { window_fixture::private_folder(dir.path() / "run"); }
    Active use() const {
        // Each member is built in place inside the returned object, so the three variables switch
        // together and stay switched for as long as the caller keeps the Active.
        return Active{{"LOCALAPPDATA", (dir.path() / "local").string()},
                      {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                      {"XDG_RUNTIME_DIR", (dir.path() / "run").string()}};
    }
    void open() {
        auto active = use();
        // The clock reads this seat's `now` through `this`, so a test moves time by changing the
        // field. The seat must stay where it is while its session lives.
        auto opened = pd::open([this] { return now; });
        ASSERT_TRUE(opened) << opened.error().text();
        // Two layers are checked: the result may hold an error, and without one it may still hold
        // no session.
        ASSERT_TRUE(*opened);
        session.emplace(std::move(**opened));
    }
    pd::State& state() { return *session->state; }
    // Reads the saved contacts directly, not through a window. If the names cannot be loaded, an
    // empty set is used, so a peer is still listed and a comparison by name fails visibly.
    std::vector<std::string> contacts() const {
        auto active = use();
        std::vector<std::string> out;
        auto names = contact_names::load();
        for (const auto& peer : voice_call::contacts())
            out.push_back(contact_names::display(names ? *names : contact_names::Names{}, peer));
        return out;
    }

    fixtures::TempDir dir;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // Declared last so that it is destroyed first, while the folders and the clock its window uses
    // still exist.
    std::optional<pd::Session> session;
};

const std::string pending = " \u2014 Invitation pending";

// The seats share one process, so each block takes one seat's folders and gives them back at its
// closing brace before the other seat's are set. The code travels between the blocks in a local
// string, as people would pass it on by hand.
TEST(PairingWindow, TwoSeatsPairThroughTheirWindowsAndDeletingTheAcceptedEntryKeepsTheContact) {
    service_fixture::Service service;
    message_box::Fake boxes;
    Seat a, b;
    std::string code;
    // Seat A's calling window is open all along; it must list B once they are paired.
    const fixtures::ScopedEnv no_release_check("FERROLIN_DOWNLOAD_HOST", "127.0.0.1:1");
    std::optional<voice_desktop::Session> calling;
    {
        auto active = a.use();
        {
            // Takes over from `boxes` until the end of this block, so notes shown at startup do
            // not shift the indexes asserted below.
            const message_box::Fake startup_notes;  // the calling window's own, not asserted here
            if (auto opened = window_fixture::open_session()) calling.emplace(std::move(*opened));
        }
        ASSERT_TRUE(calling);
        // The empty list is the baseline: the name found after pairing must have come from the
        // pairing.
        EXPECT_TRUE(window_fixture::listed_contacts(*calling->state).empty());
        a.open();
        pd::State& s = a.state();
        EXPECT_EQ(status(s), pd::text::start);
        EXPECT_EQ(s.highlighted, pd::id::add);
        screenshot(*a.session, "empty");
        QTest::keyClicks(s.own_name, "Seat A");
        QTest::keyClicks(s.new_contact, "Seat B");
        click(s, pd::id::add);
        // The click only starts the work; the answer is taken up by the ticks in settle(), so the
        // intermediate status can be seen here.
        EXPECT_TRUE(s.busy);
        EXPECT_EQ(status(s), pd::text::checking);
        settle(s);
        // Copied out because A's window clears current_code once the invitation is accepted.
        code = s.current_code;
        ASSERT_FALSE(code.empty()) << status(s);
        EXPECT_EQ(s.code_box->text().toStdString(), code);
        EXPECT_EQ(status(s), "Seat B" + std::string(pd::text::saved_pending));
        EXPECT_EQ(s.highlighted, pd::id::copy);
        EXPECT_EQ(entries(s), std::vector<std::string>{"Seat B" + pending});
        EXPECT_EQ(pd::saved_name(), "Seat A");
        screenshot(*a.session, "pending");
    }
    {
        auto active = b.use();
        b.open();
        pd::State& s = b.state();
        QTest::keyClicks(s.own_name, "Seat B");
        s.received_code->setText(QString::fromStdString(code));
        EXPECT_EQ(s.highlighted, pd::id::review);
        // Queued before the click because the question comes up while settle() runs. With an empty
        // queue the fake would give the box's default answer.
        boxes.answers.push_back(message_box::Answer::yes);
        click(s, pd::id::review);
        settle(s);
        ASSERT_EQ(boxes.boxes.size(), 1u) << status(s);
        EXPECT_EQ(boxes.boxes[0].caption, "Add this person?");
        EXPECT_EQ(boxes.boxes[0].text, "Connect with Seat A?\n\n" +
                                           std::string(pd::text::accept_question_middle) + "\n\n" +
                                           std::string(pd::text::accept_question_end));
        EXPECT_EQ(status(s),
                  "Connected with Seat A. Both contacts are saved. Next: Return to calling and choose "
                  "your contact.");
        EXPECT_EQ(s.highlighted, pd::id::back);
        EXPECT_TRUE(s.success);
    }
    {
        auto active = a.use();
        pd::State& s = a.state();
        // Moves only A's clock, which makes the next status check due at once instead of after ten
        // real seconds.
        a.now += 10s;
        // Waits for the code to disappear rather than calling settle(), which could return at once
        // because no check has started yet.
        tick_until(s, [&s] { return s.current_code.empty() && !s.checking; });
        EXPECT_EQ(status(s), pd::text::accepted);
        EXPECT_EQ(s.highlighted, pd::id::back);
        EXPECT_TRUE(s.success);
        EXPECT_EQ(entries(s), std::vector<std::string>{"Seat B \u2014 Paired"});
        screenshot(*a.session, "accepted");
        calling->state->tick();
        EXPECT_EQ(window_fixture::listed_contacts(*calling->state), std::vector<std::string>{"Seat B"})
            << "the calling window's next tick lists the new contact by name";
        // Closed while A's folders are still in force, the same ones it was opened under.
        calling.reset();
    }
    // What each calling window lists on its next tick.
    EXPECT_EQ(a.contacts(), std::vector<std::string>{"Seat B"});
    EXPECT_EQ(b.contacts(), std::vector<std::string>{"Seat A"});
    {
        auto active = a.use();
        pd::State& s = a.state();
        // An accepted row can be selected and deleted although it no longer has a code to show,
        // which the next line checks.
        s.list->setCurrentRow(0);
        EXPECT_EQ(s.current_code, "");
        boxes.answers.push_back(message_box::Answer::yes);
        click(s, pd::id::remove);
        settle(s);
        // Both seats share one fake, so B's question is still at index 0 and the delete question
        // is the second box.
        ASSERT_EQ(boxes.boxes.size(), 2u);
        EXPECT_EQ(boxes.boxes[1].caption, "Delete invitation?");
        EXPECT_EQ(boxes.boxes[1].text,
                  "Delete the invitation for Seat B?\n\n" + std::string(pd::text::delete_question_end));
        EXPECT_EQ(boxes.boxes[1].default_answer, message_box::Answer::no);
        EXPECT_EQ(status(s), pd::text::deleted_accepted);
        EXPECT_TRUE(entries(s).empty());
    }
    EXPECT_EQ(a.contacts(), std::vector<std::string>{"Seat B"});
    {
        auto active = a.use();
        // Each session is closed under its own seat's folders: A's here, B's under the Active
        // below, which lives to the end of the test.
        a.session.reset();
    }
    auto active = b.use();
    b.session.reset();
}

// A scripted service: replies by route, every request recorded.
struct Script {
    // Guards the recorded requests, which the window may add from another thread while the test
    // reads them. The tests fill in `replies` before the first tick or click that can send
    // anything.
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> requests;
    std::map<std::string, std::function<error::Result<json>(const json&)>> replies;

    // Connects at once and ignores the stop token. The returned functions point back to this
    // Script, so it must outlive the session that uses them.
    pd::Connect connect() {
        return [this](std::stop_token) -> error::Result<pd::Link> {
            return pd::Link{"me", [this](const std::string& route, const json& body) -> error::Result<json> {
                                // Held while the reply function runs, so a reply must not call
                                // codes_of() or count(): the mutex is not recursive and would
                                // deadlock.
                                std::lock_guard lock(mutex);
                                // Recorded before the route is looked up, so a request with no
                                // scripted reply is still counted although it gets an error.
                                requests.emplace_back(route, body);
                                auto found = replies.find(route);
                                if (found == replies.end()) return error::fail("no reply for " + route);
                                return found->second(body);
                            }};
        };
    }
    // Gives the codes in the order they were sent. Each request on the route must carry a string
    // `code`, because a const json must not be indexed with a missing key.
    std::vector<std::string> codes_of(const std::string& route) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [r, body] : requests)
            if (r == route) out.push_back(body["code"]);
        return out;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return requests.size();
    }
};

// One window with the scripted service and a clock moved by hand. The session is the last member
// and is also reset in TearDown, so the window goes while the script, the fake boxes and the
// profile it uses are still there.
class PairingWindowAlone : public testing::Test {
  protected:
    void SetUp() override {
        // The same id that Script's link reports, so the window and the service agree on who is
        // calling.
        fixtures::write_file(profile.beta() / "installation-id.txt", "me");
        auto opened = pd::open([this] { return now; });
        ASSERT_TRUE(opened) << opened.error().text();
        ASSERT_TRUE(*opened);
        session.emplace(std::move(**opened));
        // Replaced after opening but before the first tick, so the checks and commands of these
        // tests go to the script.
        state().connect = script.connect();
    }
    void TearDown() override { session.reset(); }
    pd::State& state() { return *session->state; }

    fixtures::Profile profile;
    fixtures::ScopedEnv runtime{"XDG_RUNTIME_DIR", window_fixture::private_folder(profile.root() / "run")};
    message_box::Fake boxes;
    Script script;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::optional<pd::Session> session;
};

TEST_F(PairingWindowAlone, ASecondWindowShowsTheAlreadyOpenBoxAndTheFirstStays) {
    // Three layers: the outer optional lets the thread fill in the result, the result tells an
    // error apart, and the inner optional holds the guard if the claim was won.
    std::optional<error::Result<std::optional<named_mutex::Guard>>> second;
    // Joined at once, so the claim has finished before `second` and the recorded boxes are read.
    std::thread([&second] { second.emplace(pd::claim()); }).join();
    ASSERT_TRUE(second && *second);
    // Losing the claim is not an error: the result is good but holds no guard.
    EXPECT_FALSE(**second);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].caption, "Contacts");
    EXPECT_EQ(boxes.boxes[0].text, "The Contacts window is already open. Switch to it to add a person.");
    EXPECT_TRUE(state().window != nullptr);
}

TEST_F(PairingWindowAlone, ChecksRotateOverPendingCodesTenSecondsAfterEachReply) {
    ASSERT_TRUE(pending_contacts::add("One", "CODE-1", 0, "i1"));
    ASSERT_TRUE(pending_contacts::add("Two", "CODE-2", 0, "i2"));
    ASSERT_TRUE(pending_contacts::add("Three", "CODE-3", 0, "i3"));
    // Atomic because the reply that reads it may run on another thread than the test, which sets
    // it.
    std::atomic<bool> expire_two = false;
    script.replies["/v2/pair/status"] = [&expire_two](const json& body) -> error::Result<json> {
        if (body["code"] == "CODE-2" && expire_two) return json{{"accepted", false}, {"expired", true}};
        return json{{"accepted", false}, {"expired", false}};
    };
    pd::State& s = state();
    auto checks = [this] { return script.codes_of("/v2/pair/status").size(); };
    for (std::size_t round = 1; round <= 7; ++round) {
        // Round 5 is the second turn of CODE-2. The expected order fits a counter from 0 taken
        // modulo the pending codes: 4 % 3 = 1 is CODE-2; once it has expired, 5 % 2 = 1 is CODE-3
        // and 6 % 2 = 0 is CODE-1.
        if (round == 5) expire_two = true;
        tick_until(s, [&] { return checks() == round && !s.checking; });
        // Nothing more until ten seconds after the reply.
        now += 9s;
        s.tick();
        s.tick();
        EXPECT_EQ(checks(), round);
        // The clock stands still otherwise, so this makes exactly 9 + 1 = 10 seconds since the
        // reply. The next round relies on a check being due at ten seconds, not only after them.
        now += 1s;
    }
    // Code 2 expired at its second check and left the rotation; the counter goes on over
    // the two codes left.
    EXPECT_EQ(
        script.codes_of("/v2/pair/status"),
        (std::vector<std::string>{"CODE-1", "CODE-2", "CODE-3", "CODE-1", "CODE-2", "CODE-3", "CODE-1"}));
    // An expired invitation leaves the rotation but keeps its row, so the list still has three
    // entries.
    EXPECT_EQ(entries(s), (std::vector<std::string>{"One" + pending, "Two \u2014 Invitation expired",
                                                    "Three" + pending}));
}

TEST_F(PairingWindowAlone, LocalChecksRefuseWithTheirSentencesAndSendNothing) {
    ASSERT_TRUE(pending_contacts::add("Seat B", "CODE-1", 0, "i1"));
    ASSERT_TRUE(pending_contacts::add("Old friend", "CODE-2", 0, "i2"));
    // Marks the second entry as expired directly, as a status reply would, without a request.
    ASSERT_TRUE(pending_contacts::apply("CODE-2", json{{"accepted", false}, {"expired", true}}));
    script.replies["/v2/pair/status"] = [](const json&) -> error::Result<json> {
        return json{{"accepted", false}};
    };
    script.replies["/v2/pair/create"] = [](const json&) -> error::Result<json> {
        return json{{"code", "NEW-CODE"}, {"expires", 99}, {"invitation_id", "i3"}};
    };
    pd::State& s = state();
    s.tick();  // the first tick loads the rows and checks the first code
    settle(s);
    // The file that holds the user's own name. It must not appear while an add is refused, so the
    // name is saved only after the local checks have passed.
    const auto path = pd::name_path();
    ASSERT_TRUE(path);

    struct Case {
        std::string own, contact, expected;
    };
    // The order of the checks shows in the first case: both names are empty, yet the contact's
    // sentence is given. "seat b" collides with "Seat B", so duplicates are found regardless of
    // case, and 81 characters are too many.
    const std::vector<Case> cases{
        {"", "", std::string(pd::text::new_name_invalid)},
        {"Me", std::string(81, 'x'), std::string(pd::text::new_name_invalid)},
        {"Me", "seat b", std::string(pd::text::duplicate)},
        {"", "Carol", std::string(pd::text::own_name_invalid)},
    };
    for (const auto& c : cases) {
        s.own_name->setText(QString::fromStdString(c.own));
        s.new_contact->setText(QString::fromStdString(c.contact));
        click(s, pd::id::add);
        EXPECT_EQ(status(s), c.expected) << c.own << " / " << c.contact;
        EXPECT_FALSE(s.busy);
        EXPECT_FALSE(std::filesystem::exists(*path)) << c.own << " / " << c.contact;
    }
    // Counted after the first status check and the refused adds, so the comparison below covers
    // Copy and the empty code box; for the adds, busy staying false is the sign that nothing was
    // started.
    const std::size_t sent = script.count();

    // Copy with no code; Review with an empty code box after the name was saved.
    EXPECT_FALSE(s.button(pd::id::copy)->isEnabled());
    // Sent as a command because a click on the disabled button would do nothing; the command has
    // to check for a code itself.
    s.command(pd::id::copy);
    EXPECT_EQ(status(s), pd::text::no_code);
    s.own_name->setText("  Me  ");
    // The name is trimmed and saved before the code box is looked at, so the file holds "Me"
    // although this command is then refused.
    click(s, pd::id::review);
    EXPECT_EQ(status(s), pd::text::paste_code);
    std::string saved;
    std::getline(std::ifstream(*path), saved);
    EXPECT_EQ(saved, "Me");
    EXPECT_EQ(script.count(), sent);

    // The name of an expired row may be used again; the code box's text is not sent.
    s.new_contact->setText("old FRIEND");
    s.received_code->setText("SOMEONE-ELSES-CODE");
    click(s, pd::id::add);
    settle(s);
    EXPECT_EQ(status(s), "old FRIEND" + std::string(pd::text::saved_pending));
    EXPECT_EQ(script.codes_of("/v2/pair/create"), std::vector<std::string>{""});
    EXPECT_EQ(s.current_code, "NEW-CODE");
}

TEST_F(PairingWindowAlone, CopyInvitationCodePutsTheShownCodeOnTheClipboard) {
    script.replies["/v2/pair/create"] = [](const json&) -> error::Result<json> {
        return json{{"code", "7K3M-Q9TX-2HBD"}, {"expires", 99}, {"invitation_id", "i1"}};
    };
    pd::State& s = state();
    s.own_name->setText("Me");
    s.new_contact->setText("Seat B");
    click(s, pd::id::add);
    settle(s);
    ASSERT_EQ(s.current_code, "7K3M-Q9TX-2HBD") << status(s);
    // Different text goes in first, so the last expectation can hold only if the click wrote the
    // clipboard.
    QGuiApplication::clipboard()->setText("something copied before");
    click(s, pd::id::copy);
    EXPECT_EQ(status(s), pd::text::copied);
    EXPECT_EQ(s.highlighted, pd::id::copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "7K3M-Q9TX-2HBD");
}

TEST_F(PairingWindowAlone, NoToAddThisPersonSendsNothingMore) {
    script.replies["/v2/pair/preview"] = [](const json&) -> error::Result<json> {
        return json{{"name", "<b>Mallory</b>"}, {"peer", "peer-1"}};
    };
    pd::State& s = state();
    s.own_name->setText("Me");
    s.received_code->setText("THEIR-CODE");
    // No answer is queued, so the fake gives the box's default, which must be No for the rest of
    // this test to hold.
    click(s, pd::id::review);
    settle(s);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    // The name is quoted as the service gave it, never read as markup.
    EXPECT_TRUE(boxes.boxes[0].text.starts_with("Connect with <b>Mallory</b>?\n\n")) << boxes.boxes[0].text;
    EXPECT_EQ(status(s), pd::text::not_accepted);
    EXPECT_EQ(script.codes_of("/v2/pair/preview"), std::vector<std::string>{"THEIR-CODE"});
    EXPECT_TRUE(script.codes_of("/v2/pair/accept").empty());
    // Refusing ends the command completely: the button works again and the same code can be tried
    // once more.
    EXPECT_TRUE(s.button(pd::id::review)->isEnabled());
}

TEST_F(PairingWindowAlone, ARevokeReplyWithoutInactiveKeepsTheEntryAndTellsWhy) {
    ASSERT_TRUE(pending_contacts::add("Seat B", "CODE-1", 0, "i1"));
    script.replies["/v2/pair/status"] = [](const json&) -> error::Result<json> {
        return json{{"accepted", false}};
    };
    script.replies["/v2/pair/revoke"] = [](const json&) -> error::Result<json> {
        return json{{"accepted", false}};
    };
    pd::State& s = state();
    s.tick();  // the first tick loads the rows and checks the first code
    settle(s);
    s.list->setCurrentRow(0);
    EXPECT_EQ(s.current_code, "CODE-1");
    EXPECT_EQ(s.code_box->text(), "CODE-1");

    // Selecting the row showed its code, but the question comes before any request, so No leaves
    // the service untouched.
    click(s, pd::id::remove);  // the fake answers No
    EXPECT_EQ(status(s), pd::text::kept);
    EXPECT_TRUE(script.codes_of("/v2/pair/revoke").empty());

    boxes.answers.push_back(message_box::Answer::yes);
    click(s, pd::id::remove);
    // The question is answered within the click, so the deleting status already shows before the
    // reply has been taken up.
    EXPECT_EQ(status(s), pd::text::deleting);
    settle(s);
    EXPECT_EQ(status(s),
              "Could not complete pairing. Check your connection and retry. Details: Server update "
              "required: invitation was not deleted");
    // The local entry goes only when the service confirms the deletion; a reply that does not say
    // so leaves both the row and its code in place.
    EXPECT_EQ(entries(s), std::vector<std::string>{"Seat B" + pending});
    EXPECT_EQ(s.current_code, "CODE-1");

    // Typing a received code highlights Review; clearing it goes back to Copy.
    s.received_code->setText("X");
    EXPECT_EQ(s.highlighted, pd::id::review);
    s.received_code->clear();
    EXPECT_EQ(s.highlighted, pd::id::copy);
}

TEST_F(PairingWindowAlone, ReturnToCallingClosesTheWindowEvenWhileBusy) {
    pd::State& s = state();
    // Set by hand, so the window counts as busy without a request under way that the script would
    // have to answer.
    s.busy = true;
    s.command(pd::id::back);
    // The State belongs to the session and outlives its window, so the cleared pointer can be read
    // here and TearDown can still reset the session.
    EXPECT_EQ(s.window, nullptr);
}

}  // namespace
