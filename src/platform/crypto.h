// Ed25519, SHA-256 and standard padded Base64, over libsodium.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace crypto {

inline constexpr std::size_t seed_bytes = 32;
inline constexpr std::size_t public_key_bytes = 32;
inline constexpr std::size_t signature_bytes = 64;

using PublicKey = std::array<unsigned char, public_key_bytes>;
using Signature = std::array<unsigned char, signature_bytes>;

// An Ed25519 signing key: the 32-byte seed and its public key. Wiped on destruction.
class SigningKey {
  public:
    static SigningKey from_seed(std::string_view seed32);
    SigningKey(const SigningKey&);
    SigningKey& operator=(const SigningKey&);
    ~SigningKey();

    const PublicKey& public_key() const { return public_key_; }
    Signature sign(std::string_view message) const;

  private:
    SigningKey() = default;
    std::array<unsigned char, 64> secret_{};  // seed followed by the public key
    PublicKey public_key_{};
};

// libsodium's verification also refuses small-order keys and R values and non-canonical
// encodings, which a bare RFC 8032 check would let through.
bool verify(const PublicKey& key, std::string_view message, const Signature& signature);

std::array<unsigned char, 32> sha256(std::string_view bytes);
std::string hex(std::string_view bytes);
template <std::size_t N>
std::string hex(const std::array<unsigned char, N>& bytes) {
    return hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
template <std::size_t N>
std::string base64_encode(const std::array<unsigned char, N>& bytes) {
    return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}
// Strict: the standard alphabet, padding required, no white space, canonical trailing bits.
std::optional<std::string> base64_decode(std::string_view text);

// Initialises libsodium; false when the library cannot start.
bool initialise();

}  // namespace crypto
