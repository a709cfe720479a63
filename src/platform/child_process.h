// Child processes without a console: posix_spawn of a program (never through a shell) with an
// explicit environment, each standard stream on /dev/null, a new pipe or a file, and the exit
// read back within a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace child_process {

using Clock = std::chrono::steady_clock;

// An owned file descriptor, closed when it goes.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset();

  private:
    int fd_ = -1;
};

struct Null {};
// A new pipe; the parent's end (close-on-exec) comes back in `Child`.
struct Pipe {};
// A file the child writes to (0600 when created), appended to or truncated first.
struct File {
    std::filesystem::path path = {};
    bool append = false;
};
using Stream = std::variant<Null, Pipe, File>;

struct Options {
    std::filesystem::path program = {};
    std::vector<std::string> arguments = {};    // after the program's own name
    std::vector<std::string> environment = {};  // KEY=VALUE, the child's whole environment
    std::filesystem::path directory = {};       // the child's working folder; empty keeps ours
    Stream in = Null{};
    Stream out = Null{};
    Stream err = Null{};
};

struct Child {
    pid_t pid = -1;
    Fd in;   // write end of the child's standard input, when it is a pipe
    Fd out;  // read ends of its standard output and error, when they are pipes
    Fd err;
};

error::Result<Child> spawn(const Options& options);

// This process's own executable, to start it again with another role.
error::Result<std::filesystem::path> own_program();
// The program to start for the link target `resolved` of /proc/self/exe: an executable
// replaced while it runs (an upgrade) reads back as "PATH (deleted)", and the program to
// start is the one now installed at PATH.
std::filesystem::path installed_program(const std::filesystem::path& resolved);

// The current environment with `overrides` applied; an empty value removes the variable.
std::vector<std::string> environment(const std::map<std::string, std::string>& overrides = {});

struct Outcome {
    enum class Kind { exited, signalled, timed_out };
    Kind kind = Kind::timed_out;
    int code = -1;  // the exit code, or the signal that ended it
    // The exit code, -1 when it did not exit normally.
    int exit_status() const { return kind == Kind::exited ? code : -1; }
};

// Asks without waiting whether `pid` has ended, reaping it when it has: nothing while it
// runs, the system's error when it cannot be asked (it is not our child, or was reaped).
error::Result<std::optional<Outcome>> try_wait(pid_t pid);

// Reaps, without waiting, every child of `pids` that has ended and drops it from the list,
// as it does one that cannot be asked about: started children never linger as zombies.
void reap_ended(std::vector<pid_t>& pids);

// Reaps `pid` if it ends before `deadline`; a timed-out child is left running and unreaped.
Outcome wait(pid_t pid, Clock::time_point deadline);

// Sends `signal_number` (none when 0), waits until `deadline`, then kills and reaps the child.
Outcome stop(pid_t pid, int signal_number, Clock::time_point deadline);

// One line from `fd` without its newline; nullopt at end of file or at the deadline. The
// deadline bounds the wait for a line to begin: one that has begun is read whole, so a
// caller polling with short deadlines loses none, unless its writer stalls in mid-line for
// seconds (then that line is lost).
std::optional<std::string> read_line(int fd, Clock::time_point deadline);

}  // namespace child_process
