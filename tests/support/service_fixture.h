// A throwaway calling service for tests: a fresh CA and server certificate made with
// openssl, ferrolin-service (FERROLIN_SERVICE_BINARY) on 127.0.0.1 with a free port and
// its own database, and the settings that point seats at it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "support/fixtures.h"

namespace service_fixture {

// A CA and a server certificate for 127.0.0.1 and localhost signed by it (PEM files).
struct Certificates {
    std::filesystem::path ca;    // what clients trust (FERROLIN_CA_FILE)
    std::filesystem::path cert;  // the server's chain
    std::filesystem::path key;   // the server's private key
};
// Makes them in `folder`; throws std::runtime_error when openssl fails.
Certificates make_certificates(const std::filesystem::path& folder);

struct Options {
    // Shortened times and other flags, e.g. {"--ring-expiry-seconds", "2"}.
    std::vector<std::string> extra_arguments;
    // Also start the STUN responder on 127.0.0.1:19302, the port seats always use. The
    // service binds it shared (SO_REUSEPORT), so tests running side by side can each start one.
    bool stun = false;
    // Set FERROLIN_SERVICE_URL, FERROLIN_CA_FILE and FERROLIN_INTRODUCTION_KEY (and
    // FERROLIN_STUN_HOST with stun) in this process while the fixture lives.
    bool set_environment = true;
};

// Starts at construction (throws std::runtime_error when the service does not come up
// within its deadline); stopped with SIGTERM in the destructor.
class Service {
  public:
    explicit Service(Options options = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // "https://127.0.0.1:<port>"
    std::string url() const;
    int port() const { return port_; }
    // The STUN responder's UDP port (0 without Options::stun).
    int stun_port() const { return stun_port_; }
    const Certificates& certificates() const { return certificates_; }
    // The service's introduction verifying key as it printed it (44-character Base64).
    const std::string& introduction_key() const { return introduction_key_; }
    const std::filesystem::path& database() const { return database_; }
    // What the service wrote to standard error so far.
    std::string log() const;
    // The settings a seat in a child process needs, for fixtures::run's extra_env.
    std::map<std::string, std::string> environment() const;

    // SIGTERM and wait (bounded); returns the exit status, -1 when it had to be killed.
    int stop();
    // SIGKILL, as a crash would end it.
    void crash();
    // Starts again on the same port, database and key; throws like the constructor.
    void start();
    void restart() {
        stop();
        start();
    }
    bool running() const { return pid_ > 0; }

  private:
    void launch(const std::string& listen);

    Options options_;
    fixtures::TempDir dir_;
    Certificates certificates_;
    std::filesystem::path database_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    child_process::Fd stdout_;
    int port_ = 0;
    int stun_port_ = 0;
    std::string introduction_key_;
    std::vector<std::unique_ptr<fixtures::ScopedEnv>> env_;
};

// The built service (FERROLIN_SERVICE_BINARY); throws when it is not set.
std::filesystem::path binary();

}  // namespace service_fixture
