/*
 * Checks starting, talking to, waiting for and stopping child processes, using small system
 * programs as the children. A test fills in Options, gets a Child with its pid and pipe ends, and
 * then uses wait or stop, whose Outcome tells an exit, a signal and a timeout apart. Line reading
 * is also tried without a child, on a pipe fed by a thread, because its deadlines need controlled
 * pauses.
 */
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "support/fixtures.h"

namespace {

using namespace std::chrono_literals;
using child_process::Outcome;

child_process::Child start(child_process::Options options) {
    // An empty environment in the options is replaced by this process's own, so tests name one
    // only when they change it.
    if (options.environment.empty()) options.environment = child_process::environment();
    auto child = child_process::spawn(options);
    // Throwing lets the helper return a plain Child; gtest reports the exception as a failure of
    // the running test.
    if (!child) throw std::runtime_error(child.error().text());
    return std::move(*child);
}

// Collects lines until read_line gives none, with a fresh ten-second deadline for each. The
// newline is put back because read_line leaves it out.
std::string read_all(int fd) {
    std::string out;
    while (auto line = child_process::read_line(fd, child_process::Clock::now() + 10s)) out += *line + "\n";
    return out;
}

// A pipe whose write end a writer thread fills piece by piece, with pauses between.
struct SlowPipe {
    explicit SlowPipe(std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces) {
        int ends[2] = {-1, -1};
        if (::pipe(ends) != 0) throw std::runtime_error("pipe");
        read_end = child_process::Fd(ends[0]);
        // The thread owns the write end, so the reader sees end of input once the last piece is
        // written and the thread has finished.
        writer = std::jthread([write_end = child_process::Fd(ends[1]), pieces = std::move(pieces)] {
            for (const auto& [pause, text] : pieces) {
                std::this_thread::sleep_for(pause);
                if (::write(write_end.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                    return;
            }
        });
    }
    child_process::Fd read_end;
    // Declared after read_end so that it is destroyed, and thereby joined, first. A late write
    // then still finds a reader instead of raising SIGPIPE.
    std::jthread writer;
};

TEST(ChildProcess, ALineCutByTheDeadlineIsNotLost) {
    // A reader that polls with short deadlines, as one that also watches a stop token does,
    // must get every line whole, also one whose rest comes after its deadline.
    SlowPipe pipe({{0ms, "{\"status\":"}, {300ms, "\"Connected\"}\n"}, {0ms, "next\n"}});
    std::vector<std::string> lines;
    // The first tries time out with only the start of the line written, since the rest comes after
    // 300 ms. Those bytes must survive from one call to the next. The ten-second limit ends the
    // loop if a line is lost.
    for (auto give_up = child_process::Clock::now() + 10s;
         lines.size() < 2 && child_process::Clock::now() < give_up;)
        if (auto line = child_process::read_line(pipe.read_end.get(), child_process::Clock::now() + 100ms))
            lines.push_back(*line);
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"status\":\"Connected\"}", "next"}));
}

TEST(ChildProcess, AWriterStalledInMidLineDoesNotHoldTheReader) {
    SlowPipe pipe({{0ms, "never ends"}, {3s, "\n"}});
    // The deadline covers the whole line: bytes that are ready but have no newline must not keep
    // the call waiting for the three-second pause to end.
    EXPECT_FALSE(child_process::read_line(pipe.read_end.get(), child_process::Clock::now() + 100ms));
}

TEST(ChildProcess, ReportsTheExitCode) {
    const std::pair<const char*, int> cases[] = {{"/bin/true", 0}, {"/bin/false", 1}};
    for (auto [program, code] : cases) {
        auto child = start({.program = program});
        auto outcome = child_process::wait(child.pid, child_process::Clock::now() + 10s);
        EXPECT_EQ(outcome.kind, Outcome::Kind::exited) << program;
        EXPECT_EQ(outcome.exit_status(), code) << program;
    }
}

TEST(ChildProcess, PipesCarryBytesBothWays) {
    auto child = start({.program = "/bin/cat", .in = child_process::Pipe{}, .out = child_process::Pipe{}});
    const std::string text = "first line\nsecond line\n";
    // The text is far smaller than a pipe's buffer, so writing it all before reading anything
    // cannot block.
    ASSERT_EQ(::write(child.in.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    child.in.reset();  // cat ends at end of input
    EXPECT_EQ(read_all(child.out.get()), text);
    EXPECT_EQ(child_process::wait(child.pid, child_process::Clock::now() + 10s).exit_status(), 0);
}

TEST(ChildProcess, EnvironmentOverridesAndRemovals) {
    fixtures::ScopedEnv kept("FERROLIN_CHILD_KEPT", "kept");
    fixtures::ScopedEnv removed("FERROLIN_CHILD_REMOVED", "present");
    fixtures::TempDir dir;
    const auto env_file = dir.path() / "env.txt";
    // An override with an empty value removes the variable, and one with text adds it. The value
    // a=b c shows that a later equals sign and a space come through unchanged.
    auto child = start({.program = "/usr/bin/env",
                        .environment = child_process::environment(
                            {{"FERROLIN_CHILD_ADDED", "a=b c"}, {"FERROLIN_CHILD_REMOVED", ""}}),
                        .out = child_process::File{env_file}});
    // Waiting first makes sure the output file is complete before it is read.
    ASSERT_EQ(child_process::wait(child.pid, child_process::Clock::now() + 10s).exit_status(), 0);
    const auto text = fixtures::read_file(env_file);
    // The newlines on both sides make the match cover a whole line, not part of another variable.
    EXPECT_NE(text.find("\nFERROLIN_CHILD_ADDED=a=b c\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nFERROLIN_CHILD_KEPT=kept\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("FERROLIN_CHILD_REMOVED"), std::string::npos) << text;
}

TEST(ChildProcess, DeadlineOnAChildThatNeverExits) {
    auto child = start({.program = "/bin/sleep", .arguments = {"600"}});
    auto outcome = child_process::wait(child.pid, child_process::Clock::now() + 200ms);
    EXPECT_EQ(outcome.kind, Outcome::Kind::timed_out);
    EXPECT_EQ(outcome.exit_status(), -1);
    // Signal 0 delivers nothing and only asks whether the pid exists.
    EXPECT_EQ(::kill(child.pid, 0), 0) << "a timed-out child keeps running";

    outcome = child_process::stop(child.pid, SIGTERM, child_process::Clock::now() + 10s);
    EXPECT_EQ(outcome.kind, Outcome::Kind::signalled);
    EXPECT_EQ(outcome.code, SIGTERM);
    EXPECT_EQ(outcome.exit_status(), -1);
}

TEST(ChildProcess, StopKillsAChildThatIgnoresItsSignal) {
    // SIGCONT does not end sleep: stop must kill it once the deadline passes.
    auto child = start({.program = "/bin/sleep", .arguments = {"600"}});
    auto outcome = child_process::stop(child.pid, SIGCONT, child_process::Clock::now() + 100ms);
    EXPECT_EQ(outcome.kind, Outcome::Kind::timed_out);
    // A killed child that nobody had waited for would still hold its pid and answer 0, so -1 shows
    // that stop reaped it as well.
    EXPECT_EQ(::kill(child.pid, 0), -1) << "the child was killed and reaped";
}

TEST(ChildProcess, AMissingProgramIsNotFound) {
    // Calls spawn directly because start would turn the error into an exception. The failure must
    // come from spawn itself, not as the exit code of a child.
    auto child =
        child_process::spawn({.program = "/nonexistent/ferrolin-child", .out = child_process::Pipe{}});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind(), error::Kind::not_found);
}

TEST(ChildProcess, OwnProgramNamesTheInstalledExecutableAlsoAfterAnUpgradeReplacedIt) {
    auto own = child_process::own_program();
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_TRUE(std::filesystem::is_regular_file(*own)) << own->string();
    // Linux adds " (deleted)" to the resolved path of a running program whose file was replaced.
    // Only an ending at the very end of the path is cut, so a folder with that name keeps it.
    const std::pair<std::filesystem::path, std::filesystem::path> cases[] = {
        {"/usr/bin/ferrolin-quodell", "/usr/bin/ferrolin-quodell"},
        {"/usr/bin/ferrolin-quodell (deleted)", "/usr/bin/ferrolin-quodell"},
        {"/opt/my programs/ferrolin-quodell (deleted)", "/opt/my programs/ferrolin-quodell"},
        {"/opt/ferrolin (deleted)/ferrolin-quodell", "/opt/ferrolin (deleted)/ferrolin-quodell"},
    };
    for (const auto& [resolved, started] : cases)
        EXPECT_EQ(child_process::installed_program(resolved), started) << resolved;
}

TEST(ChildProcess, AChildGetsTheDefaultSigpipeBack) {
    // An ignored signal stays ignored across exec, so spawn has to reset it. The destructor
    // restores the old handler even when an ASSERT leaves the test early.
    struct Ignored {
        Ignored() { previous = ::signal(SIGPIPE, SIG_IGN); }
        ~Ignored() { ::signal(SIGPIPE, previous); }
        sighandler_t previous;
    } ignored;
    auto child =
        start({.program = "/bin/cat", .arguments = {"/proc/self/status"}, .out = child_process::Pipe{}});
    auto status = read_all(child.out.get());
    EXPECT_EQ(child_process::wait(child.pid, child_process::Clock::now() + 10s).exit_status(), 0);
    auto line = status.find("SigIgn:\t");
    ASSERT_NE(line, std::string::npos) << status;
    // The label with its tab is 8 characters long and 16 hex digits follow. Signal n is bit n - 1,
    // so SIGPIPE, 13 on Linux, is tested with 0x1000.
    auto mask = std::stoull(status.substr(line + 8, 16), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << status.substr(line, 25);
}

}  // namespace
