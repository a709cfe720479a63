/*
 * Gives tests their own scratch space and environment, and helpers to run programs and look at
 * files and threads. A profile combines the first two by pointing the data and config variables
 * into its own temporary directory. Environment changes affect the whole process, so overlapping
 * ones must be undone in reverse order. The runner collects both output streams until they close
 * or the time is up, and then ends the child.
 */
#include "support/fixtures.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "contacts/inbound_introduction.h"
#include "platform/child_process.h"
#include "platform/random.h"

namespace fixtures {

TempDir::TempDir() {
    // A new UUID each time keeps tests that run side by side out of each other's files.
    path_ = std::filesystem::temp_directory_path() / ("ferrolin-test-" + random_source::uuid_v4());
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The overload with an error code is used because a destructor must not throw; a failed
    // removal just leaves files behind.
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Saved before the change, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    // A variable that did not exist before is removed again, which is not the same as leaving it
    // empty.
    if (saved_)
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

// The temporary directory must be constructed before the two variables, as their values are built
// from its path. Neither subdirectory is created here.
Profile::Profile()
    : local_app_data_("LOCALAPPDATA", (dir_.path() / "local").string()),
      config_home_("XDG_CONFIG_HOME", (dir_.path() / "config").string()) {}

std::string banner(const std::string& stun_server) {
    return "FERROLIN_QUODELL=RUNNING\n"
           "IMPLEMENTATION_STATE=EXPERIMENTAL\n"
           "PRODUCTION_BUILD_AUTHORITY=NONE\n"
           "AUTHORITY_ESTABLISHED=FALSE\n"
           "REAL_AUDIO_ENDPOINT_USED=FALSE\n"
           "TURN_CONFIGURED=FALSE\n"
           "STUN_SERVER=" +
           stun_server + "\n\n";
}

std::filesystem::path quodell() {
    const char* path = std::getenv("FERROLIN_QUODELL");
    if (!path) throw std::runtime_error("FERROLIN_QUODELL is not set");
    return path;
}

ProcessResult run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::map<std::string, std::string>& extra_env, int timeout_s) {
    auto child = child_process::spawn({.program = program,
                                       .arguments = arguments,
                                       .environment = child_process::environment(extra_env),
                                       .in = child_process::Null{},
                                       .out = child_process::Pipe{},
                                       .err = child_process::Pipe{}});
    if (!child) throw std::runtime_error("spawn failed: " + program.string());

    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    // Both pipes are watched together. Reading one to its end first could leave the child blocked
    // on the other once that pipe is full.
    pollfd fds[2] = {{child->out.get(), POLLIN, 0}, {child->err.get(), POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // A timeout or an interrupted poll goes back to the top, where the time left is worked out
        // again.
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up counts too, since a closed pipe may report it without POLLIN; the read
            // then returns 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                // poll ignores negative descriptors, so the finished stream drops out while the
                // other is still read.
                fds[i].fd = -1;
                --open_count;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    // Past the deadline the child is killed, whether or not it still held its pipes open.
    result.exit_status = child_process::stop(child->pid, 0, deadline).exit_status();
    return result;
}

// A file that cannot be opened reads as an empty string; nothing is thrown.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string contact_relationship(const std::string& own, const std::string& peer) {
    inbound_introduction::ContactRelationship record;
    record.schema = std::string(inbound_introduction::relationship_schema_v2);
    // The a and b places follow seat_order, not the roles: `peer` is recorded as the introducer
    // and `own` as the one who accepted.
    auto [first, second] = inbound_introduction::seat_order(own, peer);
    record.contact_id = inbound_introduction::contact_id(own, peer);
    record.seat_a_id = first;
    record.seat_b_id = second;
    record.introducing_seat_id = peer;
    record.accepted_by_seat_id = own;
    record.introducing_seat_entitlement_id = "entitlement";
    record.source_introduction_id = "introduction";
    // 64 characters is the length of a SHA-256 digest in hex.
    record.source_introduction_sha256 = std::string(64, '0');
    record.accepted_at_unix = 1;
    return inbound_introduction::to_file_text(record);
}

// Creates missing parent folders and replaces any earlier content.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Adds up the voluntary context switches of the threads whose name is accepted. The result is
// empty when no thread matched, which differs from a count of 0. Linux cuts thread names to 15
// characters, so the predicate sees the short form.
std::optional<std::uint64_t> sleeps_of_threads(const std::function<bool(const std::string&)>& named) {
    std::optional<std::uint64_t> sleeps;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // Also skips a thread that ended during the walk and whose name can no longer be read.
        if (!std::getline(comm, name) || !named(name)) continue;
        std::ifstream status(task.path() / "status");
        // Matching from the start of the line leaves out the "nonvoluntary" counter. A line ending
        // in a tab and 12 adds 12, as stoull skips the leading white space.
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:"))
                sleeps = sleeps.value_or(0) + std::stoull(line.substr(line.find(':') + 1));
    }
    return sleeps;
}

}  // namespace fixtures
