// A signed introduction: the body with the issuing service's identifiers and its Ed25519
// signature, the exact bytes that signature covers, and the checks a receiver runs.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "contacts/secure_introduction.h"
#include "platform/crypto.h"
#include "platform/error.h"

namespace olvane_introduction {

inline constexpr std::string_view shape_name = "OlvaneAuthorizedIntroduction";
inline constexpr std::string_view public_key_length_invalid = "INTRODUCTION_PUBLIC_KEY_LENGTH_INVALID";
// A configured key of small order (all zeros among them): no signature could honestly verify.
inline constexpr std::string_view public_key_invalid = "INTRODUCTION_PUBLIC_KEY_INVALID";
// The Base64 decoder's own error.
inline constexpr std::string_view base64_invalid = "Invalid Base64 encoding";

struct OlvaneAuthorizedIntroduction {
    secure_introduction::SecureIntroduction introduction;
    std::string olvane_issuer_id;
    std::string seat_entitlement_id;
    std::string signature_b64;

    bool operator==(const OlvaneAuthorizedIntroduction&) const = default;
};

// A plain value: the variant, and the body's error when the variant is Introduction.
struct OlvaneIntroductionError {
    enum class Variant {
        Introduction,
        EmptyOlvaneIssuerId,
        EmptySeatEntitlementId,
        EmptySignature,
        SeatBindingMismatch,
        InvalidPublicKey,
        InvalidSignatureEncoding,
        InvalidSignatureLength,
        InvalidSignature,
        Serialization,
    };

    Variant variant = Variant::Serialization;
    secure_introduction::SecureIntroductionError introduction =
        secure_introduction::SecureIntroductionError{};

    static OlvaneIntroductionError of(Variant variant) { return {variant, {}}; }
    static OlvaneIntroductionError of(secure_introduction::SecureIntroductionError inner) {
        return {Variant::Introduction, inner};
    }
    bool operator==(const OlvaneIntroductionError&) const = default;
};

// "InvalidSignature", or "Introduction(Expired)" for a body error.
std::string name_text(const OlvaneIntroductionError& error);

using Verification = std::expected<void, OlvaneIntroductionError>;

Verification verify_olvane_introduction(const OlvaneAuthorizedIntroduction& record, std::uint64_t now,
                                        const crypto::PublicKey& key);

// The above, then "from_seat_id" must be exactly `expected_seat_id`.
Verification verify_olvane_authorized_introduction(const OlvaneAuthorizedIntroduction& record,
                                                   std::string_view expected_seat_id, std::uint64_t now,
                                                   const crypto::PublicKey& key);

// The compact JSON of {"introduction", "olvane_issuer_id", "seat_entitlement_id"} in that
// order, rebuilt from the values: what the service signs.
std::expected<std::string, OlvaneIntroductionError> signed_bytes(const OlvaneAuthorizedIntroduction& record);

// Reads a record (object or four-element array) with the strict reader; errors are of kind json.
error::Result<OlvaneAuthorizedIntroduction> parse(std::string_view text);

// Decodes the verifying key's Base64 text (standard, padded, canonical) into its 32 bytes.
error::Result<crypto::PublicKey> decode_public_key(std::string_view base64);

}  // namespace olvane_introduction
