// The calling window's other actions: renaming a contact and its question, the diagnostics
// box, the release check against the real service with Download update through a stand-in
// opener and Later, the contacts window as a process of its own, and Video.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QListWidget>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "audio/video_companion.h"
#include "contacts/contact_names.h"
#include "desktop/window_fixture.h"
#include "platform/child_process.h"
#include "support/service_fixture.h"

namespace {

using namespace voice_desktop;
using namespace std::chrono_literals;
using message_box::Answer;
using window_fixture::WindowTest;

// Drives the calling window through its own controls: a test prepares a profile, opens the window,
// types, selects or clicks, then compares the window's state, the recorded message boxes and what
// was saved. WindowTools holds the shared helpers; Rename adds two contacts, and ReleaseCheck adds
// a service, a download host and an opener on PATH. Files and environment have to be in place
// before open_window(), and an answer has to be queued before the click that raises its question.
// Results are read only after the event queue has settled or the window has been refreshed.
constexpr const char* own_seat = "seat-me";
constexpr const char* bea = "seat-bea";
constexpr const char* cal = "seat-cal";
const std::string name_invalid(contact_names::name_invalid);

class WindowTools : public WindowTest {
  protected:
    // A disabled button ignores click(), so this acts as a user could. Settling lets a box that
    // opens after the handler be answered before the test reads the result. The cast is unchecked:
    // the id must belong to a button.
    void click(int control_id) {
        static_cast<QAbstractButton*>(control(control_id))->click();
        settle();
    }
    // setText replaces the whole field and still cuts the text to the field's maximum length.
    // Nothing is settled here; the click that follows does that.
    void type_name(const std::string& name) {
        static_cast<QLineEdit*>(control(id::name_field))->setText(brand::qt(name));
    }
    // The row is the position in the shown list, counted from 0. Setting the row that is already
    // current raises no change signal.
    void select_contact(int row) {
        static_cast<QListWidget*>(control(id::contacts))->setCurrentRow(row);
        settle();
    }
    std::vector<std::string> listed() { return window_fixture::listed_contacts(state()); }
    std::string update_text() { return brand::value(control(id::update_notice)); }
    // isHidden() tells whether the control itself was hidden, so the answer does not depend on its
    // parents being on screen.
    bool shown(int control_id) { return !control(control_id)->isHidden(); }
    // Refreshes as the tick does until `done` holds.
    bool refresh_until(const std::function<bool()>& done, std::chrono::seconds limit = 25s) {
        // The steady clock keeps the limit right when the system time changes. The condition is
        // tested before the deadline, so one that already holds needs no refresh, and the outcome
        // of the last refresh is still looked at before giving up.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            state().update();
            settle();
        }
        return true;
    }
    // Reads the saved names afresh instead of asking the window, so it proves what was stored. The
    // bracketed texts keep a failed read apart from a seat that has no name.
    std::string saved_name(const std::string& seat) {
        auto names = contact_names::local_names();
        if (!names) return "(unreadable)";
        auto found = names->find(seat);
        return found == names->end() ? "(none)" : found->second;
    }
    // Keeps only the yes/no boxes, in the order shown, so a plain OK notice does not count as a
    // question.
    std::vector<message_box::Box> questions() {
        std::vector<message_box::Box> out;
        for (const auto& box : boxes.boxes)
            if (box.buttons == message_box::Buttons::yes_no) out.push_back(box);
        return out;
    }
};

// --- Rename contact -------------------------------------------------------------------

class Rename : public WindowTools {
  protected:
    // Everything is stored before the window opens, so its first list already holds both contacts.
    // The tests rely on the order asserted here: row 0 is bea, row 1 is cal, which has no saved
    // name. A failed assertion here keeps the test body from running.
    void SetUp() override {
        window_fixture::add_contact(profile, own_seat, bea);
        window_fixture::add_contact(profile, own_seat, cal);
        ASSERT_TRUE(contact_names::set(bea, "Bea"));
        window_fixture::save_audio_choices(profile);
        open_window();
        enable_calling();
        ASSERT_EQ(listed(), (std::vector<std::string>{"Bea", "Unnamed contact"}));
        ASSERT_EQ(state().current(), bea);
    }
};

TEST_F(Rename, YesSavesTheTrimmedNameAndTheListShowsIt) {
    // Besides plain spaces the name ends in U+3000, the ideographic space, so trimming ASCII
    // blanks alone would not give "Beatrice".
    type_name("  Beatrice \u3000");
    boxes.answers.push_back(Answer::yes);
    click(id::rename);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0],
              (message_box::Box{"Rename contact", "Rename Bea to Beatrice?", message_box::Icon::question,
                                message_box::Buttons::yes_no, Answer::no}));
    EXPECT_EQ(saved_name(bea), "Beatrice");
    EXPECT_EQ(state().action_notice, "Contact name saved");
    // The notice line carries more text after the saved message, so only its start is compared.
    EXPECT_TRUE(brand::value(control(id::notice)).starts_with("Contact name saved. "));
    EXPECT_EQ(listed(), (std::vector<std::string>{"Beatrice", "Unnamed contact"}));
    EXPECT_EQ(state().current(), bea);
    // The field is rewritten with the saved form; the typed spaces are gone.
    EXPECT_EQ(brand::value(control(id::name_field)), "Beatrice");

    // A contact without a saved name is asked about under its shown name.
    select_contact(1);
    type_name("Cal");
    boxes.answers.push_back(Answer::yes);
    click(id::rename);
    // Boxes pile up over the whole test, so the second question is at index 1.
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[1].text, "Rename Unnamed contact to Cal?");
    EXPECT_EQ(listed(), (std::vector<std::string>{"Beatrice", "Cal"}));
}

TEST_F(Rename, NoSavesNothing) {
    type_name("Beatrice");
    click(id::rename);  // nobody answers Yes
    ASSERT_EQ(questions().size(), 1u);
    EXPECT_EQ(saved_name(bea), "Bea");
    // Declining leaves no notice at all, unlike typing an unchanged name.
    EXPECT_EQ(state().action_notice, "");
    EXPECT_EQ(listed(), (std::vector<std::string>{"Bea", "Unnamed contact"}));
}

TEST_F(Rename, TheNameItAlreadyShowsNeedsNoQuestion) {
    // The comparison is made after trimming and against the shown name: " Bea " counts as "Bea",
    // and cal's "Unnamed contact" counts as unchanged although nothing is saved for it. Otherwise
    // that text could be stored as a real name.
    const std::pair<int, std::string> cases[] = {{0, " Bea "}, {0, "Bea"}, {1, "Unnamed contact"}};
    for (const auto& [row, typed] : cases) {
        select_contact(row);
        // Emptied each round, so the notice from the round before cannot satisfy the check.
        state().action_notice.clear();
        type_name(typed);
        click(id::rename);
        EXPECT_TRUE(boxes.boxes.empty()) << typed;
        EXPECT_EQ(state().action_notice, "Name unchanged. Use Add contact / invite to add someone new.")
            << typed;
        EXPECT_EQ(brand::value(control(id::rename)), "Rename contact");
    }
    EXPECT_EQ(saved_name(bea), "Bea");
    // The shown text for an unnamed contact was not written as its name.
    EXPECT_EQ(saved_name(cal), "(none)");
}

TEST_F(Rename, NamesOutsideTheRuleAreRefusedWithoutAQuestion) {
    // The field keeps 80 UTF-16 units; the rule itself is checked past that.
    static_cast<QLineEdit*>(control(id::name_field))->setMaxLength(32767);
    std::string e_acute_81;
    // Each é is two bytes in UTF-8, so 81 of them make 162 bytes. Dropping the first two bytes
    // later leaves 80 characters in 160 bytes, which shows that the limit counts characters and
    // not bytes.
    for (int i = 0; i < 81; ++i) e_acute_81 += "\u00e9";
    // The first three are empty once trimmed, the next two are one character over the limit of 80,
    // and the last three hold a control character inside the name. The literal with \x01 is split
    // because a hex escape takes in every hex digit after it, so a joined "a" would become part of
    // the number.
    const std::string refused[] = {
        "",
        "   ",
        "\t\u3000",
        std::string(81, 'x'),
        e_acute_81,
        "Be\x01"
        "a",
        "Be\u0085a",  // U+0085 is white space too: only inside is it left to refuse
        "Be\u009fa",
    };
    for (const auto& typed : refused) {
        // Cleared each round so that index 0 is the box for this name.
        boxes.boxes.clear();
        type_name(typed);
        click(id::rename);
        ASSERT_EQ(boxes.boxes.size(), 1u) << typed;
        EXPECT_EQ(boxes.boxes[0].text, name_invalid) << typed;
        EXPECT_EQ(boxes.boxes[0].buttons, message_box::Buttons::ok) << typed;
    }
    EXPECT_EQ(saved_name(bea), "Bea");
    EXPECT_EQ(state().action_notice, "");

    // Exactly 80 characters of two bytes each is a name.
    boxes.boxes.clear();
    type_name(e_acute_81.substr(2));
    boxes.answers.push_back(Answer::yes);
    click(id::rename);
    ASSERT_EQ(questions().size(), 1u);
    EXPECT_EQ(saved_name(bea), e_acute_81.substr(2));
}

TEST_F(Rename, AChangeWhileTheQuestionIsOpenSavesNothing) {
    // Wraps an edit of the view in a callable without arguments, so that it fits the same table as
    // the change of selection. The edit is captured by copy because the parameter is gone by the
    // time the result runs.
    const auto view_change = [this](std::function<void(voice_call::View&)> change) {
        return [this, change] { state().view->update(change); };
    };
    // Three rows change the call state and one changes the selected contact. Each alone has to
    // void a question that is then answered Yes.
    const std::pair<std::string, std::function<void()>> changes[] = {
        {"a call arrives", view_change([](voice_call::View& v) { v.incoming = true; })},
        {"a test starts", view_change([](voice_call::View& v) { v.busy = true; })},
        {"calling stops", view_change([](voice_call::View& v) { v.calling_enabled = false; })},
        {"another contact", [this] { static_cast<QListWidget*>(control(id::contacts))->setCurrentRow(1); }},
    };
    for (const auto& [what, change] : changes) {
        // Undoes what the previous round changed: calling is enabled again, both flags are cleared
        // and row 0 is selected, so each round tests one change only.
        enable_calling();
        set_view([](voice_call::View& v) {
            v.incoming = false;
            v.busy = false;
        });
        select_contact(0);
        state().action_notice.clear();
        boxes.boxes.clear();
        type_name("Beatrice");
        boxes.answers.push_back(Answer::yes);
        // The question opens after the click's handler, so the change lands before Yes.
        static_cast<QAbstractButton*>(control(id::rename))->click();
        // Runs between the press and settle(). The click helper leaves no such gap, since it
        // settles at once.
        change();
        settle();
        EXPECT_EQ(questions().size(), 1u) << what;
        EXPECT_EQ(state().action_notice, "Contact or call state changed. Please try the rename again.")
            << what;
        EXPECT_EQ(saved_name(bea), "Bea") << what;
    }
}

// --- Diagnostics and Video ------------------------------------------------------------

TEST_F(WindowTools, DiagnosticsShowsTheStatusThePeerAndTheBuild) {
    open_window();
    set_view([](voice_call::View& v) {
        v.status = "Failed: Microphone send failed: device gone";
        v.detail = "seat-bea";
    });
    click(id::diagnostics);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].caption, "Ferrolin");
    // Status and detail take a line each, and a blank line sets off the build.
    EXPECT_EQ(boxes.boxes[0].text, "Failed: Microphone send failed: device gone\nseat-bea\n\nBuild: 0.6.11");
}

// The notice line says "Open Diagnostics for the device error" while the ring output has
// failed, so the box must hold that error.
TEST_F(WindowTools, DiagnosticsShowsTheRingOutputsFailure) {
    open_window();
    set_view([](voice_call::View& v) {
        v.status = "Ready";
        v.ring_error = "Selected device unavailable: Desk speaker";
    });
    click(id::diagnostics);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    // The detail is empty here but keeps its line, so "Ready" is followed by that empty line and
    // the blank line before the ringing error.
    EXPECT_EQ(boxes.boxes[0].text,
              "Ready\n\n\nRinging: Selected device unavailable: Desk speaker\n\nBuild: 0.6.11");
}

TEST_F(WindowTools, VideoWithoutItsCompanionSaysSoAndReviewStartsNothing) {
    open_window();
    click(id::video);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, video_companion::message::not_installed);

    // Ends the first window before a second one is opened with other arguments.
    session.reset();
    boxes.boxes.clear();
    open_window({"--visual-review"});
    click(id::video);
    EXPECT_TRUE(boxes.boxes.empty());
}

// --- Contacts / invitations -----------------------------------------------------------

// The arguments a process was started with.
std::vector<std::string> command_line(pid_t pid) {
    const std::string bytes = fixtures::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    // The kernel ends each argument with a zero byte. For "ab\0c\0" the first pass takes "ab" and
    // moves to 3, the second takes "c" and moves to 5, the size, so the last zero byte adds no
    // empty argument. If the final zero byte is missing, the rest of the text is taken and the
    // loop ends.
    for (std::size_t at = 0; at < bytes.size();) {
        const auto end = bytes.find('\0', at);
        out.push_back(bytes.substr(at, end - at));
        at = end == std::string::npos ? bytes.size() : end + 1;
    }
    return out;
}

// The one-letter state in /proc/PID/stat ("Z" for a zombie), empty once the process is gone.
std::string process_state(pid_t pid) {
    const std::string stat = fixtures::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one is searched for. In "12 (a b) S 1" it is at 7 and the state letter two further on,
    // at 9.
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? "" : stat.substr(paren + 2, 1);
}

TEST_F(WindowTools, ContactsWindowThatCannotStartSaysWhy) {
    open_window();
    enable_calling();
    const auto missing = profile.root() / "no-such-program";
    state().contacts_program = missing;
    click(id::contacts_window);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    // The text names the program and gives the system error with its number; 2 is ENOENT.
    EXPECT_EQ(boxes.boxes[0].text,
              "Could not open Contacts.\n\n" + missing.string() + ": No such file or directory (2)");
    // A start that failed leaves no process id behind for later ticks to look after.
    EXPECT_TRUE(state().contacts_windows.empty());
}

TEST_F(WindowTools, ContactsWindowRunsOnItsOwnAndItsNewContactIsListedOnTheNextTick) {
    // Gives this installation the id that the contact added further down is paired with.
    fixtures::write_file(profile.beta() / "installation-id.txt", own_seat);
    window_fixture::save_audio_choices(profile);
    open_window();
    enable_calling();
    EXPECT_TRUE(listed().empty());

    // The child draws offscreen like this process; the screens file of ours is gone by now.
    const fixtures::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    state().contacts_program = fixtures::quodell();
    click(id::contacts_window);
    EXPECT_TRUE(boxes.boxes.empty());
    ASSERT_EQ(state().contacts_windows.size(), 1u);
    // Copied, because the entry leaves the list once the process is reaped and the id is still
    // needed after that.
    const pid_t child = state().contacts_windows[0];
    // However the test ends, the contacts window does not outlive it. Only a child not yet
    // reaped is ours to stop: a reaped one's pid may belong to anyone by then.
    struct StopUnreaped {
        // A reference to the window's live list, not a copy, so the destructor sees whether a tick
        // has already reaped the process.
        const std::vector<pid_t>& windows;
        pid_t pid;
        ~StopUnreaped() {
            if (std::find(windows.begin(), windows.end(), pid) != windows.end())
                (void)child_process::stop(pid, SIGKILL, child_process::Clock::now() + 5s);
        }
    } const stop_child{state().contacts_windows, child};
    EXPECT_EQ(command_line(child), (std::vector<std::string>{fixtures::quodell().string(), "contacts-ui"}));
    // Gives a process that fails soon after its start time to exit, so that the tick would drop it
    // and the next check would notice.
    std::this_thread::sleep_for(1s);
    state().tick();
    ASSERT_EQ(state().contacts_windows.size(), 1u) << "the contacts window is still open";
    EXPECT_NE(process_state(child), "Z");

    // What pairing in that window leaves behind: the relationship and the chosen name.
    window_fixture::add_contact(profile, own_seat, bea);
    ASSERT_TRUE(contact_names::set(bea, "Bea"));
    // The list picks up the new contact from a tick alone, without the window being reopened.
    state().tick();
    settle();
    EXPECT_EQ(listed(), std::vector<std::string>{"Bea"});
    EXPECT_EQ(state().current(), bea);

    // Closed, it is reaped by a tick: no zombie is left.
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The signal only asks the process to end, so ticks are repeated until one finds it gone or 30
    // seconds have passed.
    while (!state().contacts_windows.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        state().tick();
    }
    EXPECT_TRUE(state().contacts_windows.empty());
    errno = 0;
    // ECHILD means that the process has already been waited for. A result of 0 would mean it still
    // runs, and its own id would mean that this call had just collected a zombie. errno is cleared
    // first so that the value can only come from here.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// --- Release check --------------------------------------------------------------------

std::string manifest(const std::string& host, const std::string& version) {
    // The address comes from the same function the tests compare with, so both sides agree on its
    // form. The digest has the 64 hex digits of a SHA-256.
    return nlohmann::json{{"schema", 1},
                          {"channel", "beta"},
                          {"releases",
                           {{"windows-x86_64",
                             {{"version", version},
                              {"url", update_release::download_url(host, version)},
                              {"sha256", std::string(64, 'a')}}}}}}
        .dump();
}

// The real service serving a release manifest from a folder, and a stand-in opener on PATH
// that records its arguments and fails when `opener_fails`.
class ReleaseCheck : public WindowTools {
  protected:
    // The window is not opened here, because a test first decides what is published when the check
    // at start-up runs.
    void SetUp() override { window_fixture::save_audio_choices(profile); }

    void publish(const std::string& version) {
        fixtures::write_file(releases.path() / "ferrolin-releases-v1.json", manifest(host, version));
    }
    // Removing a file that is not there is no error, so this may be called before anything is
    // published.
    void withdraw() { std::filesystem::remove(releases.path() / "ferrolin-releases-v1.json"); }
    void install_opener(bool fails) {
        // The script writes the number of its arguments and then each on its own line, so extra or
        // split arguments would show. It writes before it exits, so the file appears even when the
        // opener reports failure with 3.
        fixtures::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + seen.string() +
                                         "'\nexit " + (fails ? "3" : "0") + "\n");
        ::chmod(opener.c_str(), 0755);
    }
    bool opened() { return std::filesystem::exists(seen); }
    void wait_for_check() {
        ASSERT_TRUE(refresh_until([this] { return !state().checking; }));
    }
    std::string url(const std::string& version) { return update_release::download_url(host, version); }

    // Members are built in this order and each needs the ones above it: the service takes the
    // folder's path, the host needs the service's port, and the variables need host and bin. They
    // are destroyed in reverse, so the service goes before its folder.
    fixtures::TempDir releases;
    service_fixture::Service service{{.extra_arguments = {"--releases", releases.path().string()}}};
    std::string host = "127.0.0.1:" + std::to_string(service.port());
    fixtures::ScopedEnv download{"FERROLIN_DOWNLOAD_HOST", host};
    fixtures::TempDir bin;
    std::filesystem::path opener = bin.path() / "xdg-open";
    std::filesystem::path seen = bin.path() / "seen";
    // The test's folder comes first, so its xdg-open is found ahead of an installed one.
    fixtures::ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
};

TEST_F(ReleaseCheck, StartUpOffersANewerReleaseAndDownloadOpensIt) {
    publish("0.7.0");
    install_opener(false);
    open_window();
    enable_calling();
    wait_for_check();
    EXPECT_EQ(update_text(), "Ferrolin 0.7.0 is available.");
    EXPECT_EQ(state().update_notice.release, (Release{"0.7.0", url("0.7.0")}));
    EXPECT_TRUE(shown(id::download_update));
    EXPECT_TRUE(shown(id::later));

    click(id::download_update);
    // Exactly one argument, the address itself, reached the opener.
    EXPECT_EQ(fixtures::read_file(seen), "1\n" + url("0.7.0") + "\n");
    EXPECT_EQ(update_text(), "Download opened in your browser. Install when you are ready.");
    // A successful opening uses up the offer, which is why both buttons disappear.
    EXPECT_EQ(state().update_notice.release, std::nullopt);
    EXPECT_FALSE(shown(id::download_update));
    EXPECT_FALSE(shown(id::later));
}

TEST_F(ReleaseCheck, AFailedCheckAtStartUpLeavesTheNoticeEmptyAndManualChecksReportEachOutcome) {
    open_window();  // nothing published yet: the service answers 404
    enable_calling();
    wait_for_check();
    EXPECT_EQ(update_text(), "");
    EXPECT_FALSE(shown(id::update_notice));
    EXPECT_TRUE(shown(id::check_updates));

    // The running build is 0.6.11, so the same version is not newer while 0.6.12 is. An empty
    // entry withdraws the manifest and makes the check fail.
    const std::pair<std::optional<std::string>, std::string> outcomes[] = {
        {"0.6.11", "No newer published Windows version is available."},
        {"0.6.12", "Ferrolin 0.6.12 is available."},
        {std::nullopt, "Could not check for updates. Try again later."},
    };
    for (const auto& [published, text] : outcomes) {
        published ? publish(*published) : withdraw();
        click(id::check_updates);
        EXPECT_EQ(update_text(), "Checking for updates…");
        EXPECT_FALSE(control(id::check_updates)->isEnabled());
        wait_for_check();
        EXPECT_EQ(update_text(), text);
        EXPECT_TRUE(control(id::check_updates)->isEnabled());
        // An empty optional compares unequal to any text, so the withdrawn round skips this block.
        if (published == "0.6.12") {
            EXPECT_TRUE(shown(id::download_update));
            // Later drops the offer as well as the text, so the next round starts without a
            // release.
            click(id::later);
            EXPECT_EQ(update_text(), "");
            EXPECT_EQ(state().update_notice.release, std::nullopt);
            EXPECT_FALSE(shown(id::download_update));
            EXPECT_FALSE(shown(id::later));
        }
    }
}

TEST_F(ReleaseCheck, DownloadDoesNothingDuringACallAndKeepsTheReleaseWhenTheBrowserFails) {
    publish("0.7.0");
    install_opener(true);
    open_window();
    enable_calling();
    wait_for_check();
    ASSERT_TRUE(state().update_notice.release);

    set_view([](voice_call::View& v) { v.busy = true; });
    EXPECT_FALSE(shown(id::download_update));
    // Calls the window's handler directly, so the refusal is shown to be the handler's own and not
    // just an effect of the hidden button.
    state().button(id::download_update);
    EXPECT_FALSE(opened());
    EXPECT_EQ(update_text(), "Ferrolin 0.7.0 is available.");

    set_view([](voice_call::View& v) { v.busy = false; });
    click(id::download_update);
    // The opener did run and left its record; only its exit status reports the failure.
    EXPECT_TRUE(opened());
    EXPECT_EQ(update_text(), "Could not open the browser. Try Download update again.");
    // The offer is kept, so the button the message refers to is still there to press.
    EXPECT_EQ(state().update_notice.release, (Release{"0.7.0", url("0.7.0")}));
    EXPECT_TRUE(shown(id::download_update));
}

// A listener that never accepts: the check's connection waits on its TLS handshake.
class Silent {
  public:
    // Port 0 lets the system pick a free port, which getsockname then reports. The kernel
    // completes connections for a listening socket without accept(), so a client gets connected
    // and then hears nothing.
    Silent() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 8) == 0)
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Silent() { ::close(fd_); }
    // The object owns the descriptor; a copy would close it a second time.
    Silent(const Silent&) = delete;
    Silent& operator=(const Silent&) = delete;
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(WindowTools, ClosingTheWindowDuringACheckDoesNotWaitForTheFetch) {
    const Silent silent;
    const fixtures::ScopedEnv host("FERROLIN_DOWNLOAD_HOST", silent.host());
    open_window();
    // Gives the check time to get under way, and the assertion below then makes sure it is still
    // pending when the window closes.
    std::this_thread::sleep_for(500ms);
    state().update();
    ASSERT_TRUE(state().checking);
    const auto started = std::chrono::steady_clock::now();
    session.reset();
    // The listener stays open throughout and never answers, so a close that waited for the fetch
    // would last until the fetch itself gave up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

}  // namespace
