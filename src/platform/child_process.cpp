/*
 * Starts programs with posix_spawn, collects their exit and reads their output by line. spawn
 * turns the options into file actions, launches the child and hands back its pid with the parent's
 * pipe ends. The pid then goes to try_wait, wait, stop or reap_ended, which all ask waitpid
 * through one helper that retries after a signal. A child's status can be collected only once, so
 * a pid that has been reaped must not be waited for or signalled again.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

extern char** environ;

namespace child_process {

namespace {

// A writer puts out a line at once, so the rest of one that has begun follows in a moment;
// only a writer stalled in mid-line waits this long.
constexpr std::chrono::seconds line_rest_limit{2};

// Rounds up, so 0 means the deadline has passed: 0.3 ms left gives 1, not 0. Longer waits are cut
// to 60,000 ms, which fits an int; callers therefore loop and ask again, as one poll may end
// before the deadline.
int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60'000));
}

// Adds the file action for one stream; a pipe's child end goes into `child_ends`, its
// parent end into `parent`.
error::Status arrange(posix_spawn_file_actions_t& actions, int target, const Stream& stream, Fd& parent,
                      std::vector<Fd>& child_ends) {
    // Direction as the child sees it: it reads its standard input and writes the other two, which
    // decides who gets which pipe end.
    const bool reads = target == STDIN_FILENO;
    // The posix_spawn functions return their error code; they leave errno alone.
    auto add_open = [&](const char* path, int flags) -> error::Status {
        if (int e = posix_spawn_file_actions_addopen(&actions, target, path, flags, 0600))
            return error::fail(error::Error::os(e, "posix_spawn_file_actions_addopen"));
        return {};
    };
    if (std::holds_alternative<Null>(stream)) return add_open("/dev/null", reads ? O_RDONLY : O_WRONLY);
    if (const auto* file = std::get_if<File>(&stream))
        return add_open(file->path.c_str(), O_WRONLY | O_CREAT | (file->append ? O_APPEND : O_TRUNC));
    int ends[2];
    // Both ends close on exec, so the child keeps just the copy that dup2 puts on `target`. A
    // leaked write end would keep the reader from seeing end of file.
    if (::pipe2(ends, O_CLOEXEC) != 0) return error::fail(error::Error::os(errno, "pipe2"));
    parent = Fd(reads ? ends[1] : ends[0]);
    child_ends.emplace_back(reads ? ends[0] : ends[1]);
    if (int e = posix_spawn_file_actions_adddup2(&actions, child_ends.back().get(), target))
        return error::fail(error::Error::os(e, "posix_spawn_file_actions_adddup2"));
    return {};
}

// The pointers lead into `texts`, which must outlive them and stay unchanged. The closing null is
// how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

Outcome outcome_of(int status) {
    if (WIFEXITED(status)) return Outcome{Outcome::Kind::exited, WEXITSTATUS(status)};
    return Outcome{Outcome::Kind::signalled, WIFSIGNALED(status) ? WTERMSIG(status) : -1};
}

// waitpid's answer: its pid (0 while the child runs, -1 with errno) and the child's status.
std::pair<pid_t, int> wait_once(pid_t pid, int options) {
    int status = 0;
    pid_t done = 0;
    // On failure errno is still waitpid's own, and try_wait reads it from there.
    while ((done = ::waitpid(pid, &status, options)) < 0 && errno == EINTR) {
    }
    return {done, status};
}

std::optional<Outcome> reaped(pid_t pid, int options) {
    const auto [done, status] = wait_once(pid, options);
    if (done == 0) return std::nullopt;
    // A child that cannot be asked about counts as ended with an unknown code, so wait returns at
    // once instead of looping until its deadline.
    if (done < 0) return Outcome{Outcome::Kind::signalled, -1};
    return outcome_of(status);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release() {
    return std::exchange(fd_, -1);
}

void Fd::reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

error::Result<Child> spawn(const Options& options) {
    posix_spawn_file_actions_t actions;
    if (int e = posix_spawn_file_actions_init(&actions))
        return error::fail(error::Error::os(e, "posix_spawn"));
    Child child;
    // These close when spawn returns, on failure too. Were the parent to keep a write end of the
    // child's output, reading that pipe would never reach end of file.
    std::vector<Fd> child_ends;  // closed in the parent once the child holds them
    error::Status arranged = arrange(actions, STDIN_FILENO, options.in, child.in, child_ends);
    if (arranged) arranged = arrange(actions, STDOUT_FILENO, options.out, child.out, child_ends);
    if (arranged) arranged = arrange(actions, STDERR_FILENO, options.err, child.err, child_ends);
    // File actions run in the order they were added, so a relative File path is opened from our
    // folder, before the child changes to its own.
    if (arranged && !options.directory.empty())
        if (int e = posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str()))
            arranged = error::fail(error::Error::os(e, "posix_spawn_file_actions_addchdir_np"));
    if (!arranged) {
        posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(arranged.error());
    }
    // Both text lists must be complete before their pointers are taken, as growing a vector moves
    // its strings.
    std::vector<std::string> argv_texts{options.program.string()};
    argv_texts.insert(argv_texts.end(), options.arguments.begin(), options.arguments.end());
    auto env_texts = options.environment;
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);
    // This process ignores SIGPIPE (runtime::build), and an ignored signal stays ignored
    // across exec: the child gets the default back, as programs expect.
    posix_spawnattr_t attributes;
    if (int e = posix_spawnattr_init(&attributes)) {
        posix_spawn_file_actions_destroy(&actions);
        return error::fail(error::Error::os(e, "posix_spawnattr_init"));
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int spawned =
        ::posix_spawn(&child.pid, options.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return error::fail(error::Error::os(spawned, options.program.string()));
    return child;
}

std::vector<std::string> environment(const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        // Splits at the first '=', so "A=b=c" gives key "A" and value "b=c". Entries without one
        // are dropped, and the map leaves the result sorted by key.
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : overrides) {
        if (value.empty())
            env.erase(key);
        else
            env[key] = value;
    }
    std::vector<std::string> out;
    for (const auto& [key, value] : env) out.push_back(key + "=" + value);
    return out;
}

error::Result<std::optional<Outcome>> try_wait(pid_t pid) {
    const auto [done, status] = wait_once(pid, WNOHANG);
    if (done < 0) return error::fail(error::Error::os(errno, "waitpid"));
    if (done == 0) return std::optional<Outcome>();
    return outcome_of(status);
}

Outcome wait(pid_t pid, Clock::time_point deadline) {
    // A pidfd turns the child's exit into something poll can wait for; kernels without one
    // fall back to short steps.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        // Asked before the deadline is checked, so a child that has already ended is reaped even
        // when the deadline is past.
        if (auto outcome = reaped(pid, WNOHANG)) {
            if (pidfd >= 0) ::close(pidfd);
            return *outcome;
        }
        const int left = ms_until(deadline);
        if (left == 0) break;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            // With 25 ms left this sleeps about 10, 10 and 5 ms, asking after each step.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return Outcome{};
}

Outcome stop(pid_t pid, int signal_number, Clock::time_point deadline) {
    if (signal_number) ::kill(pid, signal_number);
    auto outcome = wait(pid, deadline);
    if (outcome.kind != Outcome::Kind::timed_out) return outcome;
    ::kill(pid, SIGKILL);
    // Waits without a limit for the killed child, past the deadline if need be. The outcome
    // returned stays timed_out, which tells the caller that the child had to be killed.
    reaped(pid, 0);
    return outcome;
}

std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
    std::string line;
    for (;;) {
        const int left = ms_until(deadline);
        if (left == 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // to give up.
        if (::poll(&p, 1, left) <= 0) continue;
        char c = 0;
        // One byte at a time, so nothing after the newline is taken from the pipe and the next
        // call starts at the next line.
        const auto got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        if (c == '\n') return line;
        // What was read cannot go back into the pipe: a line cut off at the caller's
        // deadline would be lost to it, and its tail would come back as the next line.
        if (line.empty()) deadline = std::max(deadline, Clock::now() + line_rest_limit);
        line += c;
    }
}

error::Result<std::filesystem::path> own_program() {
    constexpr const char* self = "/proc/self/exe";
    std::error_code failure;
    auto resolved = std::filesystem::read_symlink(self, failure);
    if (failure) return error::fail(error::Error::os(failure.value(), self));
    return installed_program(resolved);
}

std::filesystem::path installed_program(const std::filesystem::path& resolved) {
    constexpr std::string_view replaced = " (deleted)";
    const std::string& text = resolved.native();
    // "/opt/app (deleted)" becomes "/opt/app"; a path without that exact ending comes back
    // unchanged.
    if (!text.ends_with(replaced)) return resolved;
    return text.substr(0, text.size() - replaced.size());
}

void reap_ended(std::vector<pid_t>& pids) {
    std::erase_if(pids, [](pid_t pid) {
        auto polled = try_wait(pid);
        // An error drops the pid, an empty answer (still running) keeps it, and an outcome drops
        // it, its exit code discarded.
        return !polled || polled->has_value();
    });
}

}  // namespace child_process
