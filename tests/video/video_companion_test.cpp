// Launching the companion: every refusal with its sentence, the environment and folder it
// starts in, and the private connection it is served over, driven through the test
// companion's relay.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "audio/video_companion.h"
#include "audio/video_pipe.h"
#include "companion_fixture.h"
#include "platform/local_app_data.h"
#include "support/fixtures.h"

namespace {

using companion_fixture::json;
using companion_fixture::request;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace message = video_companion::message;

// A user's application folder and runtime folder of their own for one test.
struct Desktop {
    fixtures::Profile profile;
    companion_fixture::RuntimeDir runtime;
    // Has to stay below runtime, whose path it reads: members are built in this order and
    // destroyed in reverse, so the variable's guard goes before the folder it names.
    fixtures::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path().string()};
    std::shared_ptr<voice_call::SharedView> view = voice_call::make_view();
    std::pair<voice_call::Sender, voice_call::Receiver> channel = voice_call::commands();

    fs::path local() const { return profile.local_app_data(); }
    fs::path sockets() const { return runtime.path() / "ferrolin"; }
    // The served connection keeps reading this same view, so a test can change it after the launch
    // and see the next status follow.
    error::Status launch() { return video_companion::launch(view, channel.first); }
    // The companion connections that exist now.
    std::vector<fs::path> pipes() const {
        std::vector<fs::path> out;
        // With an error code, a folder that does not exist yields the end iterator instead of an
        // exception, so a launch refused before making it counts as having no connections.
        std::error_code ignored;
        for (auto it = fs::directory_iterator(sockets(), ignored); it != fs::directory_iterator(); ++it)
            if (it->path().filename().string().starts_with("NordquillVideo-")) out.push_back(it->path());
        return out;
    }
    // Looks every 10 ms and once more after the loop, so a name that goes away right at the
    // deadline still counts as gone.
    bool no_pipe_within(std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pipes().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return pipes().empty();
    }
};

// Gives success a text of its own, so a failed comparison prints either the sentence or the fact
// that the launch went through.
std::string message_of(const error::Status& status) {
    return status ? "(success)" : status.error().text();
}

TEST(VideoCompanionLaunch, RefusesEachBrokenInstallationWithItsSentence) {
    const std::string good = companion_fixture::compatible_product.dump();
    // Replaces or adds one key in an otherwise good description. The value passes through dump(),
    // which writes 1.0 as "1.0"; the spelling 1e0 cannot be made this way, so its row is written
    // out by hand.
    const auto with = [](const char* key, json value) {
        auto product = companion_fixture::compatible_product;
        product[key] = std::move(value);
        return product.dump();
    };
    const auto without = [](const char* key) {
        auto product = companion_fixture::compatible_product;
        product.erase(key);
        return product.dump();
    };
    struct Case {
        const char* what;
        std::optional<std::string> product;  // none: no companion folder at all
        std::string_view expected;
    };
    // The rows also show the order of the checks: text that cannot be parsed or is too long is
    // invalid, a readable description with wrong values needs an update, and only an accepted one
    // gets as far as the executable. The last three rows therefore prove that their descriptions
    // were accepted. 65536 bytes in all pass, while 65536 spaces on top of the description do not.
    // A protocol number must be an integer, so 1.0 and 1e0 are refused although they equal 1.
    const Case cases[] = {
        {"no folder", std::nullopt, message::not_installed},
        {"not JSON", "{\"product\": ", message::details_invalid},
        {"not UTF-8", "{\"product\": \"\xff\"}", message::details_invalid},
        {"empty", "", message::details_invalid},
        {"oversized", good + std::string(64 * 1024, ' '), message::details_invalid},
        {"an array", "[]", message::pipe_update_needed},
        {"another product", with("product", "nordquill-audio"), message::pipe_update_needed},
        {"product in upper case", with("product", "NORDQUILL-VIDEO"), message::pipe_update_needed},
        {"no product", without("product"), message::pipe_update_needed},
        {"no call protocol", without("call_control_protocol"), message::pipe_update_needed},
        {"call protocol 2", with("call_control_protocol", 2), message::pipe_update_needed},
        {"no pipe protocol", without("windows_pipe_protocol"), message::pipe_update_needed},
        {"pipe protocol 1.0", with("windows_pipe_protocol", 1.0), message::pipe_update_needed},
        {"pipe protocol \"1\"", with("windows_pipe_protocol", "1"), message::pipe_update_needed},
        {"pipe protocol true", with("windows_pipe_protocol", true), message::pipe_update_needed},
        {"pipe protocol 2", with("windows_pipe_protocol", 2), message::pipe_update_needed},
        {"pipe protocol -1", with("windows_pipe_protocol", -1), message::pipe_update_needed},
        {"pipe protocol 1e0",
         R"({"product":"nordquill-video","call_control_protocol":1,"windows_pipe_protocol":1e0})",
         message::pipe_update_needed},
        {"no executable", good, message::executable_missing},
        {"64 KiB exactly, no executable", good + std::string(64 * 1024 - good.size(), ' '),
         message::executable_missing},
        {"extra keys, no executable", with("version", "9.1"), message::executable_missing},
    };
    for (const auto& c : cases) {
        // A fresh desktop for each row, so that no folder or file from the row before can change
        // the outcome.
        Desktop desktop;
        if (c.product)
            companion_fixture::install(desktop.local(), json::object(), *c.product, /*with_program=*/false);
        EXPECT_EQ(message_of(desktop.launch()), c.expected) << c.what;
        EXPECT_TRUE(desktop.pipes().empty()) << c.what;
    }
}

TEST(VideoCompanionLaunch, RefusesAMissingOrRelativeApplicationFolderAndUnreadableFiles) {
    {
        Desktop desktop;
        // Built after the desktop, so it overrides the folder the profile provides, and it is
        // undone first at the end of the block.
        fixtures::ScopedEnv relative("LOCALAPPDATA", "relative/folder");
        EXPECT_EQ(message_of(desktop.launch()), message::location_unavailable);
    }
    {
        Desktop desktop;
        // All three variables are taken away together, so that nothing is left from which the
        // folder could be derived.
        fixtures::ScopedEnv local("LOCALAPPDATA", std::nullopt);
        fixtures::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
        fixtures::ScopedEnv home("HOME", std::nullopt);
        EXPECT_EQ(message_of(desktop.launch()), message::location_unavailable);
    }
    {
        // A description that is a folder cannot be read as a file.
        Desktop desktop;
        // Failing to read the description counts as not installed; the sentence about invalid
        // details is kept for contents that were read but are no good.
        fs::create_directories(companion_fixture::folder_in(desktop.local()) / "product.json");
        EXPECT_EQ(message_of(desktop.launch()), message::not_installed);
    }
    {
        Desktop desktop;
        const auto folder = companion_fixture::install(desktop.local(), json::object(),
                                                       companion_fixture::compatible_product.dump(), false);
        // Something of the right name exists here, but a folder is no program, so it is treated
        // like a missing one.
        fs::create_directories(folder / "NordquillVideo");
        EXPECT_EQ(message_of(desktop.launch()), message::executable_missing);
    }
    {
        // There but not a program: the start fails and the connection made for it is gone.
        Desktop desktop;
        const auto folder = companion_fixture::install(desktop.local(), json::object(),
                                                       companion_fixture::compatible_product.dump(), false);
        fixtures::write_file(folder / "NordquillVideo", "not a program");
        // No execute bit for anyone, so that starting it fails even when the tests run as root.
        fs::permissions(folder / "NordquillVideo", fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(message_of(desktop.launch()), message::could_not_open);
        EXPECT_TRUE(desktop.pipes().empty());
    }
}

TEST(VideoCompanionLaunch, ACompanionThatExitsAtOnceIsReportedAndGetsNoConnection) {
    Desktop desktop;
    const auto folder = companion_fixture::install(desktop.local(), json::object(),
                                                   companion_fixture::compatible_product.dump(), false);
    // A program that is gone well within the 150 ms, however busy the machine.
    fs::copy_file("/bin/true", folder / video_companion::executable);
    // This program exits with status 0, so even a successful exit this early counts as a failed
    // start.
    EXPECT_EQ(message_of(desktop.launch()), message::closed_during_startup);
    EXPECT_TRUE(desktop.pipes().empty());
}

TEST(VideoCompanionLaunch, StartsTheCompanionInItsFolderWithTheConnectionInItsEnvironment) {
    Desktop desktop;
    companion_fixture::Control control;
    // The listener has to exist before the launch, because the script written here carries its
    // path.
    const auto folder = companion_fixture::install(desktop.local(), control.script("relay"));
    fixtures::ScopedEnv inherited("FERROLIN_TEST_INHERITED", "kept");
    const auto started_at = std::chrono::steady_clock::now();
    ASSERT_EQ(message_of(desktop.launch()), "(success)");
    // Success is reported only after the companion has stayed alive for the whole 150 ms, so a
    // launch cannot return sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - started_at, 150ms);
    json started;
    auto relay = control.accept(&started);
    ASSERT_TRUE(relay);
    // A process sees its working folder with links resolved, so the expected path is resolved too.
    EXPECT_EQ(started["cwd"], fs::canonical(folder).string());
    EXPECT_EQ(started["arguments"], 0);
    EXPECT_EQ(started["pipe"], "1");
    EXPECT_EQ(started["no_attach_console"], "1");
    EXPECT_EQ(started["null_streams"], true);
    const fs::path pipe = started["named_pipe"].get<std::string>();
    EXPECT_EQ(pipe.parent_path(), desktop.sockets());
    const auto name = pipe.filename().string();
    // The prefix "NordquillVideo-" is 15 characters and the random part 32, which makes 47.
    ASSERT_EQ(name.size(), 15u + 32u) << name;
    EXPECT_TRUE(name.starts_with("NordquillVideo-"));
    // The search starts at 15, just past the prefix, and admits lower-case hex digits only.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 15), std::string::npos) << name;
    struct stat info {};
    ASSERT_EQ(::lstat(pipe.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The folder shuts out other users as well, on top of the rights of the socket itself.
    ASSERT_EQ(::lstat(desktop.sockets().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The start report was already taken by accept(), so this is the relay's second line, sent
    // once it has reached the launcher's socket.
    EXPECT_EQ(relay->next_json(), (json{{"connected", true}}));

    // Each launch has its own connection, under a new name.
    companion_fixture::Control second_control;
    // The program is running: only its script is rewritten.
    companion_fixture::install(desktop.local(), second_control.script("relay"),
                               companion_fixture::compatible_product.dump(), false);
    ASSERT_EQ(message_of(desktop.launch()), "(success)");
    json second_started;
    auto second = second_control.accept(&second_started);
    ASSERT_TRUE(second);
    EXPECT_NE(second_started["named_pipe"], started["named_pipe"]);
    EXPECT_EQ(second->next_json(), (json{{"connected", true}}));
    ASSERT_TRUE(second->send(request("status")));
    EXPECT_EQ(second->next_json().value()["result"], (json{{"status", "idle"}}));
    // The first companion is asked after the second has been served, which shows that a new launch
    // does not displace an earlier connection.
    ASSERT_TRUE(relay->send(request("status")));
    EXPECT_EQ(relay->next_json().value()["result"], (json{{"status", "idle"}}));
}

// A launched relay companion, connected, for the protocol cases.
struct Linked {
    // Declared first and so destroyed last: the relay and the control listener close before the
    // folders are removed.
    Desktop desktop;
    companion_fixture::Control control;
    std::optional<companion_fixture::Lines> relay;
    fs::path pipe;

    // An ASSERT cannot be used in a constructor because it returns a value-less result, so a relay
    // that never reports is turned into an exception, which fails the test before anything uses
    // the empty optional.
    Linked() {
        companion_fixture::install(desktop.local(), control.script("relay"));
        EXPECT_EQ(message_of(desktop.launch()), "(success)");
        json started;
        relay = control.accept(&started);
        if (!relay) throw std::runtime_error("the companion never reported");
        pipe = started["named_pipe"].get<std::string>();
        // Takes the "connected" line off the link, so the next line a test reads is the reply to
        // its own request.
        EXPECT_EQ(relay->next_json(), (json{{"connected", true}}));
    }
    // The next reply's id, to show which requests were answered.
    std::string next_id() {
        // A line that is not a JSON object also gives "(no reply)", while an object without an id
        // gives "(no id)". Neither can equal a real id, so the comparison fails with a readable
        // text.
        auto reply = relay->next_json();
        return reply && reply->is_object() ? reply->value("id", "(no id)") : "(no reply)";
    }
};

TEST(VideoCompanionLink, AnswersLineByLineAndSkipsWhatIsNotARequest) {
    Linked link;
    const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd');
    ASSERT_TRUE(link.relay->send(request("status", a)));
    EXPECT_EQ(link.relay->next(),
              R"({"id":")" + a + R"(","protocol":"NQV_FERROLIN_V1","result":{"status":"idle"}})");

    // Not JSON, an empty line, a wrong id and a wrong tag get no reply: the next reply
    // belongs to the request after them, and the link goes on.
    ASSERT_TRUE(link.relay->send("not json\n\n{\"id\": 1}\n" + request("status", std::string(31, 'e')) +
                                 R"({"protocol":"NQV_FERROLIN_V0","id":")" + a +
                                 "\",\"action\":\"status\"}\n" + request("status", b)));
    // The skipped lines that have an id carry 1, 31 times "e", or a, so a reply to one of them
    // would turn up here in place of b.
    EXPECT_EQ(link.next_id(), b);

    // Two requests in one write get two replies in order; one split over two writes is
    // joined first.
    ASSERT_TRUE(link.relay->send(request("status", c) + request("status", d)));
    EXPECT_EQ(link.next_id(), c);
    EXPECT_EQ(link.next_id(), d);
    const auto split = request("status", a);
    // The first 20 bytes are {"action":"status"," and end just inside the quote that opens "id",
    // so this piece is neither a whole line nor valid JSON.
    ASSERT_TRUE(link.relay->send(split.substr(0, 20)));
    // Gives the first piece time to be read by itself; sent back to back, both could arrive in a
    // single read and the joining would go untested.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(link.relay->send(split.substr(20)));
    EXPECT_EQ(link.next_id(), a);

    // An unknown action is answered with its code, and the link goes on.
    ASSERT_TRUE(link.relay->send(request("Status", b)));
    EXPECT_EQ(link.relay->next(),
              R"({"error":"UNKNOWN_COMMAND","id":")" + b + R"(","protocol":"NQV_FERROLIN_V1"})");
    // Changed while the link is open: the next status has to read the view afresh rather than
    // repeat the idle answer from before.
    link.desktop.view->update([](voice_call::View& v) {
        v.call_seq = 3;
        v.muted = true;
    });
    ASSERT_TRUE(link.relay->send(request("status", c)));
    EXPECT_EQ(link.relay->next_json().value()["result"], (json{{"call", "3"}, {"status", "muted"}}));
}

TEST(VideoCompanionLink, ALineOf4096BytesIsAnsweredAndOneByteMoreEndsTheLink) {
    Linked link;
    auto exact = request("status", std::string(32, 'f'));
    // The limit counts the line without its newline, so the newline comes off before the padding
    // is measured and goes back on when the line is sent.
    exact.pop_back();
    // Position 1 is just after the opening brace, where JSON allows spaces, so the line stays a
    // valid request. The request is 88 bytes here, so 4008 spaces go in.
    exact.insert(1, std::string(4096 - exact.size(), ' '));
    ASSERT_EQ(exact.size(), 4096u);
    ASSERT_TRUE(link.relay->send(exact + "\n"));
    EXPECT_EQ(link.next_id(), std::string(32, 'f'));

    // These bytes have no newline and just reach the limit. The single byte sent after the pause
    // makes 4097, and the link has to end then, without waiting for the line to finish.
    ASSERT_TRUE(link.relay->send(std::string(4096, ' ')));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(link.relay->send(" "));
    // The link ends: the relay sees its end, and the connection's name is gone.
    EXPECT_TRUE(link.relay->closes());
    // The name may disappear a little after the relay sees the end, so this waits instead of
    // looking once.
    EXPECT_TRUE(link.desktop.no_pipe_within(5s));
}

TEST(VideoCompanionLink, ProcessesOtherThanTheCompanionAreTurnedAwayAndItStillConnects) {
    Desktop desktop;
    companion_fixture::Control control;
    // With wait_for_go the companion reports its start, and with it the socket's path, but holds
    // off connecting until it is sent "go". That leaves the test time to get there first.
    companion_fixture::install(desktop.local(), control.script("relay", {{"wait_for_go", true}}));
    ASSERT_EQ(message_of(desktop.launch()), "(success)");
    json started;
    auto relay = control.accept(&started);
    ASSERT_TRUE(relay);
    const fs::path pipe = started["named_pipe"].get<std::string>();

    // This test's own process is of the same user but not the companion: it is closed on
    // without a reply, again and again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The socket's rights admit any process of this user, so the connect itself succeeds and
        // the refusal shows only as a close afterwards.
        auto intruder = local_socket::connect(pipe);
        ASSERT_TRUE(intruder) << intruder.error().text();
        companion_fixture::Lines lines(std::move(*intruder));
        // The result is ignored because the other end may already have closed, in which case the
        // write fails, and that is fine too.
        lines.send(request("status"));
        EXPECT_TRUE(lines.closes(5s)) << "attempt " << attempt;
    }
    // One that connects and leaves at once leaves the connection usable too.
    (void)local_socket::connect(pipe);

    // Only now does the companion connect; the refused attempts must not have used up the one
    // connection it is due.
    ASSERT_TRUE(relay->send("go\n"));
    EXPECT_EQ(relay->next_json(), (json{{"connected", true}}));
    ASSERT_TRUE(relay->send(request("status")));
    EXPECT_EQ(relay->next_json().value()["result"], (json{{"status", "idle"}}));
    // Only one connection: a second one of anybody's gets nowhere while it lasts.
    auto late = local_socket::connect(pipe);
    // Either outcome will do: the connect may be refused, or it may succeed and wait in the
    // socket's queue without being served, in which case the request gets no reply.
    if (late) {
        companion_fixture::Lines lines(std::move(*late));
        lines.send(request("status"));
        EXPECT_EQ(lines.next(300ms), std::nullopt);
    }
}

TEST(VideoCompanionLink, AnotherUserCannotReachTheConnection) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to try the connection as another user (nobody)";
    Linked link;
    // Looked up before the fork, so that a missing account fails the test in the parent.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const std::string path = link.pipe.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Groups and group id go before the user id, because once the process is nobody it no
        // longer has the right to change them. Status 90 sets a failure here apart from the
        // results of the connect.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(90);
        // The child ends with 0 if it got in, 13 for EACCES and 14 for any other error. It leaves
        // through _exit, which runs no destructors; otherwise its copy of link would remove the
        // folders the parent is still using.
        auto connection = local_socket::connect(path);
        ::_exit(connection ? 0 : connection.error().os_code() == EACCES ? 13 : 14);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 13) << "nobody's connect should fail with EACCES";
    // The refused attempt must leave the companion's own link working.
    ASSERT_TRUE(link.relay->send(request("status")));
    EXPECT_EQ(link.relay->next_json().value()["result"], (json{{"status", "idle"}}));
}

TEST(VideoCompanionLink, ACompanionThatDoesNotConnectWithinFifteenSecondsGetsNoConnection) {
    Desktop desktop;
    companion_fixture::Control control;
    companion_fixture::install(desktop.local(), control.script("relay", {{"wait_for_go", true}}));
    // Taken before the launch, so the measured time includes the startup check and cannot come out
    // shorter than the wait for the connection.
    const auto started_at = std::chrono::steady_clock::now();
    ASSERT_EQ(message_of(desktop.launch()), "(success)");
    auto relay = control.accept(nullptr);
    ASSERT_TRUE(relay);
    ASSERT_EQ(desktop.pipes().size(), 1u);
    // The limit lies beyond the 19 seconds allowed below, so a connection that is closed slightly
    // late is reported with its actual time.
    EXPECT_TRUE(desktop.no_pipe_within(20s));
    const auto closed_after = std::chrono::steady_clock::now() - started_at;
    EXPECT_GE(closed_after, 15s);
    EXPECT_LT(closed_after, 19s);
    // Told to connect only after the name is gone, the companion has to find nothing there and
    // report that it failed.
    ASSERT_TRUE(relay->send("go\n"));
    EXPECT_EQ(relay->next_json(), (json{{"connected", false}}));
    EXPECT_TRUE(relay->closes());
}

}  // namespace
