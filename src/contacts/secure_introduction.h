// The body of a signed introduction: who is introduced, for what, and for how long.
// Pure functions of the values handed in; the caller supplies the time.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/strict_json.h"

namespace secure_introduction {

inline constexpr std::string_view schema_v1 = "ferrolin-introduction-v1";
inline constexpr std::string_view purpose_establish_contact = "establish-contact";
inline constexpr std::string_view shape_name = "SecureIntroduction";

// Declaration order is the key order of the JSON object and of the signed bytes.
struct SecureIntroduction {
    std::string schema;
    std::string introduction_id;
    std::string from_seat_id;
    std::string purpose;
    std::uint64_t issued_at_unix = 0;
    std::uint64_t expires_at_unix = 0;
    std::string nonce;

    bool operator==(const SecureIntroduction&) const = default;
};

enum class SecureIntroductionError {
    WrongSchema,
    WrongPurpose,
    EmptyIntroductionId,
    EmptySeatId,
    EmptyNonce,
    InvalidTimeWindow,
    Expired,
};

// The variant's own name: "WrongSchema", "Expired", ...
std::string_view name(SecureIntroductionError error);

// The first failing check, in a fixed order; `now` is seconds since 1970 UTC.
std::expected<void, SecureIntroductionError> validate_secure_introduction(
    const SecureIntroduction& introduction, std::uint64_t now);

// The seven members in declaration order.
nlohmann::ordered_json to_json(const SecureIntroduction& introduction);

// Compact JSON of to_json; throws nlohmann::json::exception on text that is not UTF-8.
std::string to_compact_json(const SecureIntroduction& introduction);

// Reads the body at `value` (an object or a seven-element array) of a strict document.
error::Result<SecureIntroduction> from_json(const strict_json::Document& document,
                                            const nlohmann::json& value, strict_json::Path path);

}  // namespace secure_introduction
