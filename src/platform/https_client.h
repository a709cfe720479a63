// HTTPS requests over libcurl: redirects off, a total time-out, proxy from the
// environment, TLS 1.2 or later verified against the system roots (or FERROLIN_CA_FILE).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace https {

struct Options {
    bool follow_redirects = false;
    std::chrono::milliseconds total_timeout{8000};
    std::optional<std::chrono::milliseconds> connect_timeout;
};

struct Reply {
    long status = 0;
    std::string body;
};

class Client {
  public:
    static error::Result<Client> build(Options options);
    const Options& options() const { return options_; }

  private:
    explicit Client(Options options) : options_(options) {}
    Options options_;
};

}  // namespace https
