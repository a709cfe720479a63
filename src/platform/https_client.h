// HTTPS requests over libcurl: redirects off, a total time-out, proxy from the
// environment, TLS 1.2 or later verified against the system roots (or FERROLIN_CA_FILE).
// One client may serve many threads at once: each request takes its own handle from a
// small pool, and the pool keeps connections open between requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace https {

inline constexpr std::string_view cancelled = "Request cancelled";

struct Options {
    bool follow_redirects = false;
    std::chrono::milliseconds total_timeout{8000};
    std::optional<std::chrono::milliseconds> connect_timeout;
};

struct Request {
    std::string url;
    // Whole header lines, "Name: value".
    std::vector<std::string> headers;
    std::string body;
    // The reply body is never collected beyond this many bytes.
    std::size_t body_cap = 2'000'000;
};

// How a reply broke the body cap; the caller owns the texts for people.
enum class Overflow {
    none,
    declared,  // Content-Length above the cap: the body was not read
    streamed,  // the body grew past the cap while it was read
};

struct Reply {
    long status = 0;
    std::string body;
    Overflow overflow = Overflow::none;
};

class Client {
  public:
    static error::Result<Client> build(Options options);
    const Options& options() const { return options_; }

    // POSTs `request`. A transport failure or time-out is an error with libcurl's text; a
    // stop request on `stop` ends the transfer promptly with `cancelled`. Any status is a
    // Reply, redirects included.
    error::Result<Reply> post(const Request& request, std::stop_token stop = {}) const;
    // GETs `request.url` (the body is not sent), with the same rules as post().
    error::Result<Reply> get(const Request& request, std::stop_token stop = {}) const;

    struct Pool;

  private:
    error::Result<Reply> send(const Request& request, bool post, std::stop_token stop) const;
    Client(Options options, std::shared_ptr<Pool> pool) : options_(options), pool_(std::move(pool)) {}
    Options options_;
    std::shared_ptr<Pool> pool_;
};

}  // namespace https
