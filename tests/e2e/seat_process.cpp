/*
 * Runs the seat program as a child process and turns what it prints into a growing list of parsed
 * views. Commands go down one pipe, while a reader thread parses each output line, appends it to
 * the list under a mutex and wakes the waiting callers, so tests query the list and never the
 * pipe. Closing the command pipe asks the child to end; its exit closes the output, which in turn
 * ends the reader thread.
 */
#include "seat_process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "support/contact_files.h"

namespace seat_process {
namespace {

// An empty variable counts as unset, so the lookup moves on to the build directory and then
// throws.
std::filesystem::path program() {
    if (const char* path = std::getenv("FERROLIN_HEADLESS_SEAT"); path && *path) return path;
    if (const char* build = std::getenv("FERROLIN_BUILD_DIR"); build && *build)
        return std::filesystem::path(build) / "ferrolin-headless-seat";
    throw std::runtime_error("FERROLIN_HEADLESS_SEAT is not set");
}

}  // namespace

Seat::Seat(std::string name, const std::map<std::string, std::string>& extra_env,
           std::vector<std::string> arguments)
    : name_(std::move(name)) {
    // Works on a copy whose two folder entries are set last, so values for them in `extra_env`
    // lose and each seat stays in its own temporary directory.
    auto env_map = extra_env;
    env_map["LOCALAPPDATA"] = local_app_data().string();
    env_map["XDG_CONFIG_HOME"] = (dir_.path() / "config").string();
    std::filesystem::create_directories(local_app_data());
    auto child = child_process::spawn({.program = program(),
                                       .arguments = std::move(arguments),
                                       .environment = child_process::environment(env_map),
                                       .in = child_process::Pipe{},
                                       .out = child_process::Pipe{},
                                       .err = child_process::File{dir_.path() / "stderr.txt"}});
    if (!child) throw std::runtime_error("cannot start the headless seat");
    pid_ = child->pid;
    input_ = std::move(child->in);
    // Started last, once the members it uses exist. The lambda owns the read end, which stays open
    // as long as the thread needs it.
    reader_ = std::jthread([this, out = std::move(child->out)] { read_lines(out.get()); });
}

Seat::~Seat() {
    // The second `pid_` check tells a timeout, which leaves `pid_` set, from a child already
    // reaped. The kill has to come before the members go: `reader_` joins on destruction, and its
    // loop ends only when reading does.
    if (pid_ > 0 && finish() == -1 && pid_ > 0) {
        child_process::stop(pid_, SIGKILL, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
}

void Seat::read_lines(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        // One read may bring several lines or part of one: after "{}\n{" the first line is stored
        // and "{" waits for the next read.
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            // With exceptions off, a line that is not JSON becomes a discarded value and still
            // counts as a line.
            auto parsed = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
            pending.erase(0, end + 1);
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(std::move(parsed));
            }
            changed_.notify_all();
        }
    }
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

std::string Seat::installation_id() const {
    return contact_files::installation_id(local_app_data());
}

void Seat::add_contact(const std::string& peer) const {
    contact_files::add_contact(local_app_data(), peer);
}

void Seat::send(const std::string& line) {
    const auto text = line + "\n";
    if (!input_ || ::write(input_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot write to " + name_);
}

int Seat::finish(std::chrono::seconds limit) {
    input_.reset();
    if (pid_ <= 0) return -1;
    const auto outcome = child_process::wait(pid_, std::chrono::steady_clock::now() + limit);
    if (outcome.kind == child_process::Outcome::Kind::timed_out) return -1;
    // Forgetting the id keeps later calls from waiting on or signalling a number the system may
    // have reused.
    pid_ = -1;
    return outcome.exit_status();
}

std::size_t Seat::mark() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

nlohmann::json Seat::latest() const {
    std::lock_guard lock(mutex_);
    return lines_.empty() ? nlohmann::json() : lines_.back();
}

bool Seat::wait(const Predicate& predicate, std::chrono::seconds limit) const {
    std::unique_lock lock(mutex_);
    // Only the newest line is tested, so a view that is quickly replaced can be missed;
    // `any_since` finds those. The predicate runs with the mutex held and must not call this
    // seat's locking methods, such as `latest`.
    return changed_.wait_for(lock, limit, [&] { return !lines_.empty() && predicate(lines_.back()); });
}

bool Seat::any_since(std::size_t from, const Predicate& predicate) const {
    std::lock_guard lock(mutex_);
    for (auto i = from; i < lines_.size(); ++i)
        if (predicate(lines_[i])) return true;
    return false;
}

std::string Seat::transcript() const {
    std::ostringstream out;
    out << "--- " << name_ << " stderr:\n"
        << fixtures::read_file(dir_.path() / "stderr.txt") << "--- view lines:\n";
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) out << line.dump() << '\n';
    return out.str();
}

}  // namespace seat_process
