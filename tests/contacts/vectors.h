// Signed introductions and contact ids from an independent implementation (Python's
// cryptography package), so the tests never check the code against itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vectors {

inline constexpr std::uint64_t far_future_unix = 4102444800;  // 2100-01-01

struct Body {
    std::string schema = "ferrolin-introduction-v1";
    std::string introduction_id = "intro-0001";
    std::string from_seat_id = "seat-remote";
    std::string purpose = "establish-contact";
    std::uint64_t issued_at_unix = 1700000000;
    std::uint64_t expires_at_unix = far_future_unix;
    std::string nonce = "nonce-1";
};

struct Signed {
    std::string canonical;  // compact, declaration order
    std::string reordered;  // keys reversed, extra keys, white space and escapes
    std::string array;      // the array form
    std::string signed_bytes;
    std::string signature_b64;
    std::string high_s_signature_b64;  // the same signature with S + L
};

struct Key {
    std::string key_b64;
    bool on_curve = false;
};

std::string public_key_b64();
Signed sign(const Body& body, const std::string& issuer = "olvane-issuer-1",
            const std::string& entitlement = "entitlement-1");
// Every single-bit flip of the issuer key, then random keys.
std::vector<Key> key_flips();
std::string contact_id(const std::string& a, const std::string& b);

}  // namespace vectors
