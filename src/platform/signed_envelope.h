// The signed request envelope that seats send and the service checks: the domain prefix,
// the payload version, the header that carries the seat's key, the bytes that are signed
// and the check of one signature. Pure: no network, no files.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "platform/error.h"

namespace signed_envelope {

// What is signed starts with this 20-byte domain prefix.
inline constexpr std::string_view request_domain{"Ferrolin/request/v2\0", 20};
inline constexpr int request_version = 2;
// The header that carries the seat's public key (Base64) with every signed request.
inline constexpr std::string_view device_key_header = "X-Ferrolin-Device-Key";

// The compact payload bytes: every object's keys in ascending order, nested ones included.
// Fails only when `body` holds text that is not UTF-8.
error::Result<std::string> payload(std::string_view installation_id, std::string_view route,
                                   const nlohmann::json& body, std::uint64_t timestamp,
                                   std::string_view nonce);

// The bytes the signature covers: the domain prefix and the payload.
std::string signed_bytes(std::string_view payload);

// {"payload_b64":...,"signature_b64":...} for `payload` signed with `key`.
std::string seal(const crypto::SigningKey& key, std::string_view payload);

// True when `signature` is `key`'s signature of `payload` under the domain prefix.
bool verify(const crypto::PublicKey& key, std::string_view payload, const crypto::Signature& signature);

}  // namespace signed_envelope
