#include "support/service_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "platform/settings.h"

extern char** environ;

namespace service_fixture {

namespace {

using namespace std::chrono_literals;
constexpr auto start_deadline = 20s;
constexpr auto stop_deadline = 10s;

void openssl(const std::vector<std::string>& arguments) {
    auto result = fixtures::run("/usr/bin/openssl", arguments, {}, 60);
    if (result.exit_status != 0) throw std::runtime_error("openssl failed: " + result.err);
}

// Reads one line from `fd` before `deadline`; nullopt at end of file or on time-out.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char c = 0;
        ssize_t got = ::read(fd, &c, 1);
        if (got <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

}  // namespace

std::filesystem::path binary() {
    const char* path = std::getenv("FERROLIN_SERVICE_BINARY");
    if (!path || !*path) throw std::runtime_error("FERROLIN_SERVICE_BINARY is not set");
    return path;
}

Certificates make_certificates(const std::filesystem::path& folder) {
    Certificates c{folder / "ca.pem", folder / "cert.pem", folder / "key.pem"};
    auto ca_key = folder / "ca.key";
    auto csr = folder / "server.csr";
    auto extensions = folder / "server.ext";
    fixtures::write_file(extensions,
                         "basicConstraints=critical,CA:FALSE\n"
                         "keyUsage=critical,digitalSignature\n"
                         "extendedKeyUsage=serverAuth\n"
                         "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             ca_key.string(), "-out", c.ca.string(), "-days", "2", "-subj", "/CN=Ferrolin Test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             c.key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"});
    openssl({"x509", "-req", "-in", csr.string(), "-CA", c.ca.string(), "-CAkey", ca_key.string(),
             "-CAcreateserial", "-out", c.cert.string(), "-days", "2", "-extfile", extensions.string()});
    return c;
}

Service::Service(Options options)
    : options_(std::move(options)),
      certificates_(make_certificates(dir_.path())),
      database_(dir_.path() / "service.sqlite3"),
      log_(dir_.path() / "service.log") {
    launch("127.0.0.1:0");
    if (options_.set_environment) {
        for (const auto& [name, value] : environment())
            env_.push_back(std::make_unique<fixtures::ScopedEnv>(name, value));
    }
}

Service::~Service() {
    stop();
}

std::string Service::url() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

std::string Service::log() const {
    return fixtures::read_file(log_);
}

std::map<std::string, std::string> Service::environment() const {
    std::map<std::string, std::string> env{{"FERROLIN_SERVICE_URL", url()},
                                           {"FERROLIN_CA_FILE", certificates_.ca.string()},
                                           {"FERROLIN_INTRODUCTION_KEY", introduction_key_}};
    if (options_.stun) env["FERROLIN_STUN_HOST"] = "127.0.0.1";
    return env;
}

void Service::start() {
    if (running()) return;
    launch("127.0.0.1:" + std::to_string(port_));
}

void Service::launch(const std::string& listen) {
    std::vector<std::string> args{binary().string(),
                                  "--listen",
                                  listen,
                                  "--cert",
                                  certificates_.cert.string(),
                                  "--key",
                                  certificates_.key.string(),
                                  "--db",
                                  database_.string(),
                                  "--introduction-key",
                                  (dir_.path() / "introduction.key").string()};
    if (options_.stun) {
        args.push_back("--stun");
        args.push_back("127.0.0.1:" + std::to_string(settings::stun_port));
    }
    args.insert(args.end(), options_.extra_arguments.begin(), options_.extra_arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_text = environment_with({});
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    if (spawned != 0) {
        ::close(out_pipe[0]);
        throw std::runtime_error("cannot start " + args[0]);
    }
    pid_ = pid;
    stdout_fd_ = out_pipe[0];

    auto deadline = std::chrono::steady_clock::now() + start_deadline;
    bool listening = false;
    while (!listening) {
        auto line = read_line(stdout_fd_, deadline);
        if (!line) {
            stop();
            throw std::runtime_error("the service did not start; its log:\n" + log());
        }
        if (line->starts_with("INTRODUCTION_KEY=")) introduction_key_ = line->substr(17);
        if (line->starts_with("LISTENING=")) {
            auto colon = line->rfind(':');
            port_ = std::stoi(line->substr(colon + 1));
            listening = true;
        }
    }
    if (options_.stun) stun_port_ = settings::stun_port;
}

int Service::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + stop_deadline;
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        // The child's exit closes its end of the pipe: wait for that rather than spin.
        pollfd p{stdout_fd_, POLLIN, 0};
        char sink[256];
        if (::poll(&p, 1, 50) > 0 && ::read(stdout_fd_, sink, sizeof sink) <= 0) {
            done = ::waitpid(pid_, &status, 0);
            break;
        }
    }
    int result = -1;
    if (done == pid_ && WIFEXITED(status)) {
        result = WEXITSTATUS(status);
    } else if (done != pid_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    ::close(stdout_fd_);
    stdout_fd_ = -1;
    pid_ = -1;
    return result;
}

}  // namespace service_fixture
