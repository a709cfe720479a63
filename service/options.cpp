/*
 * Turns the argument list into a checked Options value or the first error found. parse walks the
 * list in pairs of flag and value, apart from the one flag that stands alone, and hands each pair
 * to set_valued, which checks the value and stores it. Required options are looked for only when
 * the list is used up, so their order does not matter, and a repeated flag keeps its last value.
 */
#include "service/options.h"

#include <charconv>

namespace service_options {

namespace {

// The whole text must be one number in the range: "10s", "+5" and an empty text are refused, and
// so is a value too large for long long.
std::optional<long long> number(const std::string& text, long long low, long long high) {
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<Address> parse_address(const std::string& text) {
    // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:443"
    // gives host "::1" and port 443.
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.back() != ']' || host.size() < 3) return std::nullopt;
        host = host.substr(1, host.size() - 2);
    }
    auto port = number(text.substr(colon + 1), 0, 65535);
    if (!port) return std::nullopt;
    return Address{host, static_cast<int>(*port)};
}

namespace {

// Sets the option `flag` to `value`; nothing when the service has no such option.
std::optional<error::Status> set_valued(Options& options, bool& listen, const std::string& flag,
                                        const std::string& value) {
    // Accepts 1 second up to ten years of 365 days (315360000) and leaves the old setting in place
    // when it refuses.
    auto seconds = [&](std::int64_t& out) -> error::Status {
        auto n = number(value, 1, 10LL * 365 * 86400);
        if (!n) return error::fail("invalid " + flag + ": " + value);
        out = *n;
        return {};
    };
    error::Status ok;
    if (flag == "--listen") {
        auto address = parse_address(value);
        if (!address) return error::fail("invalid --listen: " + value);
        options.listen = *address;
        listen = true;
    } else if (flag == "--stun") {
        auto address = parse_address(value);
        if (!address) return error::fail("invalid --stun: " + value);
        options.stun = *address;
    } else if (flag == "--cert") {
        options.cert = value;
    } else if (flag == "--key") {
        options.key = value;
    } else if (flag == "--db") {
        options.db = value;
    } else if (flag == "--introduction-key") {
        options.introduction_key = value;
    } else if (flag == "--releases") {
        options.releases = value;
    } else if (flag == "--workers") {
        // The default of 0, one thread per core, cannot be typed; leaving the option out selects
        // it.
        auto n = number(value, 1, 1024);
        if (!n) return error::fail("invalid --workers: " + value);
        options.workers = static_cast<int>(*n);
    } else if (flag == "--max-connections") {
        // Only an upper bound: open_files in main.cpp lowers it when the open-file limit leaves
        // less room.
        auto n = number(value, 1, 1000000);
        if (!n) return error::fail("invalid --max-connections: " + value);
        options.max_connections = static_cast<int>(*n);
    } else if (flag == "--max-connections-per-address") {
        auto n = number(value, 1, 1000000);
        if (!n) return error::fail("invalid --max-connections-per-address: " + value);
        options.max_connections_per_address = static_cast<int>(*n);
    } else if (flag == "--max-queued-writes") {
        auto n = number(value, 1, 1000000);
        if (!n) return error::fail("invalid --max-queued-writes: " + value);
        options.max_queued_writes = static_cast<int>(*n);
    } else if (flag == "--new-seats-per-minute") {
        auto n = number(value, 1, 1000000);
        if (!n) return error::fail("invalid --new-seats-per-minute: " + value);
        options.new_seats_per_minute = static_cast<int>(*n);
    } else if (flag == "--ring-expiry-seconds") {
        ok = seconds(options.times.ring_expiry_seconds);
    } else if (flag == "--ended-visible-seconds") {
        ok = seconds(options.times.ended_visible_seconds);
    } else if (flag == "--missed-retention-seconds") {
        ok = seconds(options.times.missed_retention_seconds);
    } else if (flag == "--pair-code-seconds") {
        ok = seconds(options.times.pair_code_seconds);
    } else if (flag == "--introduction-lifetime-seconds") {
        ok = seconds(options.introduction_lifetime_seconds);
    } else if (flag == "--missed-limit") {
        auto n = number(value, 1, 100000);
        if (!n) return error::fail("invalid --missed-limit: " + value);
        options.times.missed_limit = static_cast<int>(*n);
    } else {
        // The empty result means an unknown flag, while a Status holding an error means a known
        // flag with a bad value.
        return std::nullopt;
    }
    return ok;
}

}  // namespace

error::Result<Options> parse(const std::vector<std::string>& arguments) {
    Options options;
    bool listen = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& flag = arguments[i];
        // Handled before the test for a following argument, or this flag at the end of the line
        // would be reported as missing its value.
        if (flag == "--stun-shared") {
            options.stun_shared = true;
            continue;
        }
        if (i + 1 >= arguments.size()) {
            // Tried on a copy only to tell an unknown word from an option missing its value.
            Options scratch;
            bool ignored = false;
            // Any Status, even an error about the value, shows that the flag is known.
            if (!set_valued(scratch, ignored, flag, std::string()))
                return error::fail("unknown option " + flag);
            return error::fail("missing value for " + flag);
        }
        // The next argument is the value whatever it looks like: "--db --key" sets the database
        // path to "--key".
        auto set = set_valued(options, listen, flag, arguments[++i]);
        if (!set) return error::fail("unknown option " + flag);
        if (!*set) return std::unexpected(set->error());
    }
    if (!listen) return error::fail("--listen is required");
    // An empty path covers both an option left out and one given an empty value.
    if (options.cert.empty() || options.key.empty()) return error::fail("--cert and --key are required");
    if (options.db.empty()) return error::fail("--db is required");
    if (options.introduction_key.empty()) return error::fail("--introduction-key is required");
    return options;
}

}  // namespace service_options
