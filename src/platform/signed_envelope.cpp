/*
 * Builds the signed request text and checks signatures over it. The string from payload() goes
 * unchanged into seal(), and verify() needs those same bytes, because re-serialising the JSON
 * could alter them and break the signature.
 */
#include "platform/signed_envelope.h"

namespace signed_envelope {

error::Result<std::string> payload(std::string_view installation_id, std::string_view route,
                                   const nlohmann::json& body, std::uint64_t timestamp,
                                   std::string_view nonce) {
    // nlohmann::json keeps keys sorted at every depth, which is the signed form.
    nlohmann::json value = {{"body", body},           {"installation_id", installation_id},
                            {"nonce", nonce},         {"route", route},
                            {"timestamp", timestamp}, {"version", request_version}};
    // dump() throws on strings that are not valid UTF-8, which becomes an error result here.
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& e) {
        return error::fail(error::Error::json(e.what()));
    }
}

// Signing and verifying both build their message here, so the domain prefix cannot differ between
// them. The prefix is signed but not sent: seal() encodes only the bare payload.
std::string signed_bytes(std::string_view payload) {
    std::string message(request_domain);
    message += payload;
    return message;
}

std::string seal(const crypto::SigningKey& key, std::string_view payload) {
    nlohmann::ordered_json wrapped = {
        {"payload_b64", crypto::base64_encode(payload)},
        {"signature_b64", crypto::base64_encode(key.sign(signed_bytes(payload)))}};
    return wrapped.dump();
}

bool verify(const crypto::PublicKey& key, std::string_view payload, const crypto::Signature& signature) {
    return crypto::verify(key, signed_bytes(payload), signature);
}

}  // namespace signed_envelope
