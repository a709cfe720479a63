/*
 * Turns a raw request body into a `Signed` request or the first `Refusal` met. The outer JSON
 * holds a base64 payload and its signature; the payload's JSON is parsed only after the signature
 * over its decoded bytes has verified. Both layers go through the same depth scan and strict
 * parser. The key is the one sent with the request, so success shows that its holder signed the
 * payload; whether that key belongs to the named seat, and whether the nonce was used before, is
 * left to the caller.
 */
#include "service/envelope.h"

#include <set>
#include <vector>

#include "platform/crypto.h"
#include "platform/signed_envelope.h"

namespace service_envelope {

namespace {

constexpr std::size_t max_installation_id_bytes = 160;

Refusal refuse(int status, std::string_view code) {
    return Refusal{status, std::string(code)};
}

// The exact length is checked before the copy, since the destination is a fixed-size array that
// longer input would overrun.
std::optional<crypto::PublicKey> decode_key(std::string_view text) {
    auto bytes = crypto::base64_decode(text);
    if (!bytes || bytes->size() != crypto::public_key_bytes) return std::nullopt;
    crypto::PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// The value must already be known to be a string; `get` throws on any other type.
std::optional<crypto::Signature> decode_signature(const nlohmann::json& value) {
    auto bytes = crypto::base64_decode(value.get<std::string>());
    if (!bytes || bytes->size() != crypto::signature_bytes) return std::nullopt;
    crypto::Signature signature{};
    std::copy(bytes->begin(), bytes->end(), signature.begin());
    return signature;
}

// Negative numbers and fractions are refused. So is an integer too large for 64 bits, which
// nlohmann parses as a floating-point number.
bool unsigned_integer(const nlohmann::json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

}  // namespace

// Counts open brackets in one pass without building any value. Brackets inside strings do not
// count, so {"a":"[["} has depth 1. Mismatched pairs are not noticed here; the parser rejects
// those.
bool too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // A backslash covers just the next character: in "\\" the second backslash clears the
            // flag, so the quote after it does end the string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Nesting of exactly `max_json_depth` is allowed; one level more stops the scan.
            if (++depth > max_json_depth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// Accepts 1 to 160 ASCII letters, digits, hyphens and underscores. The ranges are spelled out, so
// the result does not depend on the locale.
bool seat_id_valid(const std::string& id) {
    if (id.empty() || id.size() > max_installation_id_bytes) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

// Takes the 36-character UUID layout, 32 hex digits with four hyphens, in lower case only, so one
// UUID cannot pass as two different nonces by changing case. The version and variant digits are
// not checked.
bool nonce_valid(const std::string& nonce) {
    if (nonce.size() != 36) return false;
    for (std::size_t i = 0; i < nonce.size(); ++i) {
        char c = nonce[i];
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Every failure comes back as a discarded value, the same as nlohmann's own parse errors, so a
// caller needs just the one `is_discarded` test.
nlohmann::json parse_strict(std::string_view text) {
    // nlohmann stops reading at a NUL byte and skips a leading byte-order mark, so either
    // would let bytes through that nobody parsed.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos || too_deep(text))
        return nlohmann::json(nlohmann::json::value_t::discarded);
    // nlohmann keeps the last of two equal keys without a word: track each open object's
    // keys and refuse a repeat.
    std::vector<std::set<std::string>> open;
    bool duplicate = false;
    auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        switch (event) {
            case nlohmann::json::parse_event_t::object_start:
                open.emplace_back();
                break;
            case nlohmann::json::parse_event_t::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case nlohmann::json::parse_event_t::key:
                if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) duplicate = true;
                break;
            default:
                break;
        }
        // Returning false would make the parser drop the element; a repeat is only flagged here
        // and refused after the parse.
        return true;
    };
    // The last argument turns exceptions off, so bad syntax yields a discarded value instead of a
    // throw.
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), watch, false);
    if (duplicate) return nlohmann::json(nlohmann::json::value_t::discarded);
    return value;
}

std::expected<Signed, Refusal> verify(std::string_view request_body, std::string_view device_key,
                                      std::string_view path, std::int64_t now) {
    // Comes first so that an oversized body is neither scanned nor parsed.
    if (request_body.size() > max_body_bytes) return std::unexpected(refuse(413, "body_too_large"));
    // `parse_strict` would refuse this too, but as invalid JSON; testing here gives depth its own
    // error code.
    if (too_deep(request_body)) return std::unexpected(refuse(400, "json_too_deep"));
    nlohmann::json envelope = parse_strict(request_body);
    if (envelope.is_discarded()) return std::unexpected(refuse(400, "invalid_json"));
    // Two members, both of them named, leave no room for an extra one. The `contains` tests must
    // precede the indexing, which would insert a null for a missing member.
    if (!envelope.is_object() || envelope.size() != 2 || !envelope.contains("payload_b64") ||
        !envelope.contains("signature_b64") || !envelope["payload_b64"].is_string() ||
        !envelope["signature_b64"].is_string())
        return std::unexpected(refuse(400, "invalid_envelope"));
    auto payload_bytes = crypto::base64_decode(envelope["payload_b64"].get<std::string>());
    auto signature = decode_signature(envelope["signature_b64"]);
    if (!payload_bytes || !signature) return std::unexpected(refuse(400, "invalid_envelope"));

    auto key = decode_key(device_key);
    if (!key) return std::unexpected(refuse(401, "device_key_invalid"));
    if (!signed_envelope::verify(*key, *payload_bytes, *signature))
        return std::unexpected(refuse(401, "signature_invalid"));

    // The first scan saw the payload as one base64 string, so its nesting has not been measured
    // yet.
    if (too_deep(*payload_bytes)) return std::unexpected(refuse(400, "json_too_deep"));
    nlohmann::json payload = parse_strict(*payload_bytes);
    static constexpr std::string_view members[] = {"body",  "installation_id", "nonce",
                                                   "route", "timestamp",       "version"};
    if (!payload.is_object() || payload.size() != std::size(members))
        return std::unexpected(refuse(400, "invalid_payload"));
    // Together with the size test this makes the member set exact: six members, with all six names
    // present.
    for (auto member : members)
        if (!payload.contains(member)) return std::unexpected(refuse(400, "invalid_payload"));
    const auto& version = payload["version"];
    if (!version.is_number_integer() || version.get<std::int64_t>() != signed_envelope::request_version)
        return std::unexpected(refuse(400, "unsupported_version"));
    // The type of "body" is not checked here; it is passed on as it came.
    if (!payload["route"].is_string() || !payload["installation_id"].is_string() ||
        !payload["nonce"].is_string() || !unsigned_integer(payload["timestamp"]))
        return std::unexpected(refuse(400, "invalid_payload"));
    Signed request;
    request.installation_id = payload["installation_id"].get<std::string>();
    request.route = payload["route"].get<std::string>();
    request.nonce = payload["nonce"].get<std::string>();
    if (!nonce_valid(request.nonce)) return std::unexpected(refuse(400, "invalid_payload"));
    if (!seat_id_valid(request.installation_id))
        return std::unexpected(refuse(400, "installation_id_invalid"));
    // The route is part of the signed payload, so a request signed for one path is refused on
    // another.
    if (request.route != path) return std::unexpected(refuse(400, "route_mismatch"));
    // Compared as unsigned so that a timestamp beyond int64 is simply far off.
    std::uint64_t timestamp = payload["timestamp"].get<std::uint64_t>();
    std::uint64_t server = static_cast<std::uint64_t>(now);
    // Subtracts the smaller from the larger because an unsigned difference would wrap: 1000
    // against 1030 gives 30 in either order.
    std::uint64_t skew = timestamp > server ? timestamp - server : server - timestamp;
    if (skew > static_cast<std::uint64_t>(max_clock_skew_seconds))
        return std::unexpected(refuse(401, "request_time"));
    request.timestamp = static_cast<std::int64_t>(timestamp);
    request.public_key_b64 = std::string(device_key);
    // Moving the body out leaves a null in `payload`, so nothing after this may read it there.
    request.body = std::move(payload["body"]);
    return request;
}

}  // namespace service_envelope
