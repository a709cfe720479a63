/*
 * Runs the real service as a child process with its own certificates, database and log in a
 * temporary folder. Construction makes the certificates, launches on a port the system picks,
 * waits until the service prints its address and then publishes the settings to this process. The
 * port and the files outlive a stop or crash, so a later start() brings the service back at the
 * same address. pid_ tells whether there is a child to end, and stop() and crash() both reset it.
 */
#include "support/service_fixture.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "platform/settings.h"

namespace service_fixture {

namespace {

using namespace std::chrono_literals;
// One limit for the whole startup, not for each line read.
constexpr auto start_deadline = 20s;
constexpr auto stop_deadline = 10s;

void openssl(const std::vector<std::string>& arguments) {
    // A run that does not exit normally reports -1, so it throws here as well.
    auto result = fixtures::run("/usr/bin/openssl", arguments, {}, 60);
    if (result.exit_status != 0) throw std::runtime_error("openssl failed: " + result.err);
}

}  // namespace

std::filesystem::path binary() {
    const char* path = std::getenv("FERROLIN_SERVICE_BINARY");
    // An empty variable counts as not set.
    if (!path || !*path) throw std::runtime_error("FERROLIN_SERVICE_BINARY is not set");
    return path;
}

// The order matters: the CA must exist before it can sign, and the server's request before it can
// be signed. The keys are left unencrypted so that no step asks for a passphrase.
Certificates make_certificates(const std::filesystem::path& folder) {
    Certificates c{folder / "ca.pem", folder / "cert.pem", folder / "key.pem"};
    auto ca_key = folder / "ca.key";
    auto csr = folder / "server.csr";
    auto extensions = folder / "server.ext";
    // Passed at the signing step, where the certificate gets its extensions. Clients check the
    // host in the URL against subjectAltName, so the IP address used by url() has to be listed.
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

// The folder is declared before the members built from its path, so it exists when the
// certificates are written and is removed after them.
Service::Service(Options options)
    : options_(std::move(options)),
      certificates_(make_certificates(dir_.path())),
      database_(dir_.path() / "service.sqlite3"),
      log_(dir_.path() / "service.log") {
    // Port 0 lets the system choose a free port, so parallel tests do not collide. The environment
    // can be set only afterwards, because it holds the port and key that launch() reads.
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

// Does nothing while a child is held. Reusing the port keeps the URL already set in the
// environment valid.
void Service::start() {
    if (running()) return;
    launch("127.0.0.1:" + std::to_string(port_));
}

void Service::launch(const std::string& listen) {
    std::vector<std::string> args{"--listen", listen, "--cert", certificates_.cert.string(), "--key",
                                  certificates_.key.string(), "--db", database_.string(),
                                  "--introduction-key", (dir_.path() / "introduction.key").string(),
                                  // Every seat of a test comes from 127.0.0.1.
                                  "--new-seats-per-minute", "100000"};
    if (options_.stun) {
        args.push_back("--stun");
        args.push_back("127.0.0.1:" + std::to_string(settings::stun_port));
        args.push_back("--stun-shared");
    }
    // Extra arguments go last, after the fixture's own flags.
    args.insert(args.end(), options_.extra_arguments.begin(), options_.extra_arguments.end());
    auto child = child_process::spawn({.program = binary(),
                                       .arguments = args,
                                       .environment = child_process::environment(),
                                       .in = child_process::Null{},
                                       .out = child_process::Pipe{},
                                       .err = child_process::File{log_, true}});
    if (!child) throw std::runtime_error("cannot start " + binary().string());
    pid_ = child->pid;
    stdout_ = std::move(child->out);

    // Reads standard output until the service announces its address. The key line has to come
    // before that, since reading ends there.
    auto deadline = std::chrono::steady_clock::now() + start_deadline;
    bool listening = false;
    while (!listening) {
        auto line = child_process::read_line(stdout_.get(), deadline);
        if (!line) {
            // Ends the child before throwing: when the constructor throws, the destructor does not
            // run and nothing else would stop it.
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

// Gives the service no chance to shut down in order. Clearing pid_ makes a later stop() or the
// destructor a no-op and lets start() launch again.
void Service::crash() {
    if (pid_ <= 0) return;
    child_process::stop(pid_, SIGKILL, std::chrono::steady_clock::now() + stop_deadline);
    stdout_.reset();
    pid_ = -1;
}

// May be called repeatedly; without a child it returns -1 at once. The process is waited for
// before its output pipe is closed.
int Service::stop() {
    if (pid_ <= 0) return -1;
    auto outcome = child_process::stop(pid_, SIGTERM, std::chrono::steady_clock::now() + stop_deadline);
    stdout_.reset();
    pid_ = -1;
    return outcome.exit_status();
}

}  // namespace service_fixture
