/*
 * Turns a seat's signed credential into a signed introduction in two stages. The first needs just
 * the request and the clock: it decodes the envelope, verifies the signature, then parses the
 * payload and tests its members, route and time. The second takes the resulting Credential into a
 * store transaction that compares the bound key and records the nonce, and signs the introduction
 * once that has committed. grant() does not repeat the signature or time checks, so the Credential
 * handed to it must come from check().
 */
#include "service/introduction_issuer.h"

#include <algorithm>
#include <array>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>

#include "contacts/introduction_client.h"
#include "platform/random.h"
#include "service/envelope.h"

namespace service_introduction_issuer {

namespace {

// The explicit length keeps the closing NUL: 25 characters plus the zero byte. Built from the bare
// literal, the view would stop before the NUL and every entitlement id would change.
constexpr std::string_view entitlement_domain{"ferrolin-seat-entitlement\0", 26};

// The code is a view, so it must point at storage that outlives the refusal, as the string
// literals used here do.
struct Refusal {
    int status;
    std::string_view code;
};

Reply refused(Refusal refusal) {
    return {refusal.status, nlohmann::json{{"error", refusal.code}}.dump()};
}

template <std::size_t N>
std::optional<std::array<unsigned char, N>> decode_exact(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    auto bytes = crypto::base64_decode(value.get<std::string>());
    if (!bytes || bytes->size() != N) return std::nullopt;
    std::array<unsigned char, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

// Equal sizes plus the presence of each listed name rule out extra members, as long as the listed
// names are distinct.
bool has_exactly(const nlohmann::json& object, std::initializer_list<std::string_view> members) {
    if (!object.is_object() || object.size() != members.size()) return false;
    for (auto member : members)
        if (!object.contains(member)) return false;
    return true;
}

std::expected<Credential, Refusal> checked(std::string_view body, std::string_view device_key,
                                           std::int64_t now) {
    if (body.size() > service_envelope::max_body_bytes)
        return std::unexpected(Refusal{413, "body_too_large"});
    nlohmann::json outer = service_envelope::parse_strict(body);
    // The shape test has to come first: the indexing after it relies on an object that holds both
    // members.
    if (!has_exactly(outer, {"payload_b64", "signature_b64"}) || !outer["payload_b64"].is_string())
        return std::unexpected(Refusal{400, "invalid_credential"});
    auto payload = crypto::base64_decode(outer["payload_b64"].get<std::string>());
    auto signature = decode_exact<crypto::signature_bytes>(outer["signature_b64"]);
    if (!payload || !signature) return std::unexpected(Refusal{400, "invalid_credential"});
    // Wrapping the header in a JSON string lets decode_exact check it too. An absent header
    // arrives as "", which lacks a key's length and is refused with 401.
    auto key = decode_exact<crypto::public_key_bytes>(nlohmann::json(device_key));
    if (!key) return std::unexpected(Refusal{401, "device_key_invalid"});
    // The signature covers the domain followed by the decoded payload bytes, not their Base64
    // text. The bytes are verified as received, before they are parsed, so JSON spacing and member
    // order cannot affect the result.
    std::string message(introduction_client::credential_domain);
    message += *payload;
    if (!crypto::verify(*key, message, *signature)) return std::unexpected(Refusal{401, "signature_invalid"});

    nlohmann::json fields = service_envelope::parse_strict(*payload);
    if (!has_exactly(fields, {"installation_id", "nonce", "route", "timestamp"}) ||
        !fields["installation_id"].is_string() || !fields["nonce"].is_string() ||
        !fields["route"].is_string() || !fields["timestamp"].is_number_unsigned())
        return std::unexpected(Refusal{400, "invalid_credential"});
    Credential credential{fields["installation_id"].get<std::string>(), std::string(device_key),
                          fields["nonce"].get<std::string>(), 0};
    if (!service_envelope::seat_id_valid(credential.installation_id) ||
        !service_envelope::nonce_valid(credential.nonce))
        return std::unexpected(Refusal{400, "invalid_credential"});
    if (fields["route"].get<std::string>() != introduction_client::route)
        return std::unexpected(Refusal{400, "route_mismatch"});
    std::uint64_t timestamp = fields["timestamp"].get<std::uint64_t>();
    std::uint64_t server = static_cast<std::uint64_t>(now);
    // Subtracting the smaller from the larger keeps the unsigned difference from wrapping. With
    // the server at 1000, timestamps 700 to 1300 pass and 1301 gives a skew of 301, which is
    // refused.
    std::uint64_t skew = timestamp > server ? timestamp - server : server - timestamp;
    if (skew > static_cast<std::uint64_t>(service_envelope::max_clock_skew_seconds))
        return std::unexpected(Refusal{401, "request_time"});
    credential.timestamp = static_cast<std::int64_t>(timestamp);
    return credential;
}

}  // namespace

// The same seat gets the same id each time, with nothing stored: "entitlement-" and the first 32
// of the hash's 64 hex digits, 44 characters in all.
std::string entitlement_id(std::string_view seat) {
    std::string input(entitlement_domain);
    input += seat;
    return "entitlement-" + crypto::hex(crypto::sha256(input)).substr(0, 32);
}

std::string Issuer::issue(std::string_view seat, std::string_view introduction_id, std::string_view nonce,
                          std::int64_t now) const {
    // Keys in declaration order and nlohmann's compact escaping are exactly the signed form;
    // every value here is ASCII the service chose or checked.
    nlohmann::ordered_json introduction = {
        {"schema", "ferrolin-introduction-v1"},
        {"introduction_id", introduction_id},
        {"from_seat_id", seat},
        {"purpose", "establish-contact"},
        {"issued_at_unix", static_cast<std::uint64_t>(now)},
        {"expires_at_unix", static_cast<std::uint64_t>(now + lifetime_seconds_)},
        {"nonce", nonce}};
    nlohmann::ordered_json record = {{"introduction", introduction},
                                     {"olvane_issuer_id", issuer_id},
                                     {"seat_entitlement_id", entitlement_id(seat)}};
    // The signature is made over the record before this member exists. A verifier must take
    // signature_b64 out and dump the rest compactly in the same order to get the signed bytes
    // back.
    record["signature_b64"] = crypto::base64_encode(key_.sign(record.dump()));
    return record.dump();
}

Reply Issuer::serve(service_store::Store& store, std::string_view body, std::string_view device_key,
                    std::int64_t now) const {
    auto credential = check(body, device_key, now);
    if (!credential) return credential.error();
    return grant(store, *credential, now);
}

std::expected<Credential, Reply> Issuer::check(std::string_view body, std::string_view device_key,
                                               std::int64_t now) {
    auto credential = checked(body, device_key, now);
    if (!credential) return std::unexpected(refused(credential.error()));
    return std::move(*credential);
}

Reply Issuer::grant(service_store::Store& store, const Credential& credential, std::int64_t now) const {
    std::optional<Refusal> refusal;
    auto committed = store.transact(false, [&](service_store::Session& session) {
        auto bound = session.seat_key(credential.installation_id);
        if (!bound) {
            refusal = Refusal{403, "seat_not_bound"};
            return false;
        }
        // This compares Base64 text, not key bytes, so the header must spell the key exactly as it
        // was stored when bound.
        if (*bound != credential.public_key_b64) {
            refusal = Refusal{409, "key_already_bound"};
            return false;
        }
        if (session.nonce_used(credential.installation_id, credential.nonce)) {
            refusal = Refusal{409, "nonce_reused"};
            return false;
        }
        return static_cast<bool>(
            session.record_nonce(credential.installation_id, credential.nonce, credential.timestamp));
    });
    // A refusal also makes the callback return false, so it is tested before the commit result;
    // otherwise a 403 or 409 would go out as a 500.
    if (refusal) return refused(*refusal);
    if (!committed || !*committed) return refused({500, "internal_error"});
    // The introduction gets a nonce of its own; the credential's nonce has been used up by the
    // transaction.
    return {200, issue(credential.installation_id, "intro-" + random_source::uuid_v4(),
                       random_source::uuid_v4(), now)};
}

}  // namespace service_introduction_issuer
