// Checks a signed request before anything else looks at it: the envelope's shape, the
// Ed25519 signature with the key from the device-key header, the payload's six members,
// its version, route and time. Whether the key is the seat's bound key and whether the
// nonce is fresh needs the store: see service_api.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace service_envelope {

inline constexpr std::size_t max_body_bytes = 64 * 1024;
inline constexpr std::int64_t max_clock_skew_seconds = 300;
// Deeper JSON is refused before it is parsed.
inline constexpr std::size_t max_json_depth = 64;

// A refusal: the HTTP status and the code of the {"error": code} reply.
struct Refusal {
    int status;
    std::string code;
};

struct Signed {
    std::string installation_id;
    std::string public_key_b64;
    std::string route;
    std::string nonce;
    std::int64_t timestamp = 0;
    nlohmann::json body;
};

// `path` is the request path; `now` the server's unix time.
std::expected<Signed, Refusal> verify(std::string_view request_body, std::string_view device_key,
                                      std::string_view path, std::int64_t now);

// An installation id the service accepts: 1 to 160 ASCII letters, digits, "-" and "_".
bool seat_id_valid(const std::string& id);
// A nonce the service accepts: a lower-case hyphenated UUID.
bool nonce_valid(const std::string& nonce);

// JSON with every object's keys unique, no NUL byte, no leading byte-order mark and no
// more than max_json_depth levels; a value that is discarded otherwise.
nlohmann::json parse_strict(std::string_view text);

}  // namespace service_envelope
