// The service's command line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "service/calls.h"

namespace service_options {

struct Address {
    std::string host;
    int port = 0;
};

struct Options {
    Address listen;
    std::filesystem::path cert;
    std::filesystem::path key;
    std::filesystem::path db;
    std::filesystem::path introduction_key;
    std::optional<Address> stun;
    bool stun_shared = false;
    std::optional<std::filesystem::path> releases;
    int workers = 0;  // HTTPS threads; 0 is one per core
    int max_connections = 16000;
    int max_connections_per_address = 128;
    int new_seats_per_minute = 20;
    // Write-path requests that may wait for the writer; one more is answered 503.
    int max_queued_writes = 2048;
    service_calls::Times times;
    std::int64_t introduction_lifetime_seconds = 7 * 86400;  // how long an issued introduction is valid
};

inline constexpr const char* usage =
    "usage: ferrolin-service --listen HOST:PORT --cert cert.pem --key key.pem --db service.sqlite3\n"
    "                        --introduction-key introduction.key [--stun HOST:PORT] [--releases DIR]\n"
    "                        [--workers N] [--ring-expiry-seconds S] [--ended-visible-seconds S]\n"
    "                        [--missed-retention-seconds S] [--missed-limit N] [--pair-code-seconds S]\n"
    "                        [--new-seats-per-minute N] [--stun-shared] [--max-connections N]\n"
    "                        [--max-connections-per-address N] [--introduction-lifetime-seconds S]\n"
    "                        [--max-queued-writes N]\n";

// `arguments` without the program name.
error::Result<Options> parse(const std::vector<std::string>& arguments);

// "host:port" with a numeric port from 0 to 65535; an IPv6 host goes in brackets.
std::optional<Address> parse_address(const std::string& text);

}  // namespace service_options
