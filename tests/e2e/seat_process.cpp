#include "seat_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "contacts/inbound_introduction.h"
#include "entry/beta_authority.h"

extern char** environ;

namespace seat_process {
namespace {

std::filesystem::path program() {
    if (const char* path = std::getenv("FERROLIN_HEADLESS_SEAT"); path && *path) return path;
    if (const char* build = std::getenv("FERROLIN_BUILD_DIR"); build && *build)
        return std::filesystem::path(build) / "ferrolin-headless-seat";
    throw std::runtime_error("FERROLIN_HEADLESS_SEAT is not set");
}

std::vector<std::string> environment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : extra) env[key] = value;
    std::vector<std::string> out;
    for (const auto& [key, value] : env) out.push_back(key + "=" + value);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

Seat::Seat(std::string name, const std::map<std::string, std::string>& extra_env,
           std::vector<std::string> arguments)
    : name_(std::move(name)) {
    auto env_map = extra_env;
    env_map["LOCALAPPDATA"] = local_app_data().string();
    env_map["XDG_CONFIG_HOME"] = (dir_.path() / "config").string();
    std::filesystem::create_directories(local_app_data());
    auto env = environment(env_map);
    std::vector<std::string> argv_texts{program().string()};
    argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());

    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const auto err_path = (dir_.path() / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto argv = pointers(argv_texts);
    auto envp = pointers(env);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (spawned != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        throw std::runtime_error("cannot start the headless seat");
    }
    input_ = in_pipe[1];
    reader_ = std::jthread([this, fd = out_pipe[0]] { read_lines(fd); });
}

Seat::~Seat() {
    if (pid_ > 0 && finish() == -1 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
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
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            auto parsed = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
            pending.erase(0, end + 1);
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(std::move(parsed));
            }
            changed_.notify_all();
        }
    }
    ::close(fd);
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

std::string Seat::installation_id() const {
    const auto text = fixtures::read_file(local_app_data() / "Ferrolin" / "Beta" / "installation-id.txt");
    return std::string(beta_authority::trim_white_space(text));
}

void Seat::add_contact(const std::string& peer) const {
    const auto own = installation_id();
    auto [a, b] = inbound_introduction::seat_order(own, peer);
    const inbound_introduction::ContactRelationship record{
        std::string(inbound_introduction::relationship_schema_v2),
        inbound_introduction::contact_id(own, peer),
        a,
        b,
        peer,
        own,
        "entitlement-test",
        "introduction-test",
        std::string(64, '0'),
        1700000000,
    };
    const auto folder = local_app_data() / "Ferrolin" / "Contacts";
    std::filesystem::create_directories(folder);
    fixtures::write_file(folder / (record.contact_id + ".json"), inbound_introduction::to_file_text(record));
}

void Seat::send(const std::string& line) {
    const auto text = line + "\n";
    if (input_ < 0 || ::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot write to " + name_);
}

int Seat::finish(std::chrono::seconds limit) {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const auto done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
