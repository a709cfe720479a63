/*
 * Passes byte views straight to libsodium and returns fixed arrays or strings by value. A seed
 * expands into the key pair a SigningKey holds, sign makes a detached signature with its secret
 * half, and verify needs only the public key. libsodium expects initialise to have succeeded
 * before the other calls.
 */
#include "platform/crypto.h"

#include <sodium.h>

namespace crypto {

SigningKey SigningKey::from_seed(std::string_view seed32) {
    SigningKey key;
    // Reads exactly 32 bytes whatever seed32's size says, so the caller must pass at least that
    // many.
    crypto_sign_seed_keypair(key.public_key_.data(), key.secret_.data(),
                             reinterpret_cast<const unsigned char*>(seed32.data()));
    return key;
}

SigningKey::SigningKey(const SigningKey&) = default;
SigningKey& SigningKey::operator=(const SigningKey&) = default;
SigningKey::~SigningKey() {
    // Unlike a plain memset, this wipe is not optimised away although the object is about to die.
    sodium_memzero(secret_.data(), secret_.size());
}

Signature SigningKey::sign(std::string_view message) const {
    Signature signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_.data());
    return signature;
}

bool verify(const PublicKey& key, std::string_view message, const Signature& signature) {
    return crypto_sign_verify_detached(signature.data(),
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                       key.data()) == 0;
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
    std::array<unsigned char, 32> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return digest;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type keeps c >> 4 within 0 to 15: byte 0xAF gives 10 and 15, so "af".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0f];
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    // The length counts a terminating zero: one byte needs 4 + 1 = 5, cut back to 4 below.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // Given an end pointer, libsodium stops at a foreign character and still succeeds, so leftover
    // text is caught here.
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(length);
    // Refuse encodings whose unused trailing bits are set: each text has one decoding.
    if (base64_encode(out) != text) return std::nullopt;
    return out;
}

bool initialise() {
    // A repeated call yields 1, which also counts as success.
    return sodium_init() >= 0;
}

}  // namespace crypto
