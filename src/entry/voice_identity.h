// The seat identity: installation id, Ed25519 device key and the binding between them,
// created on a fresh profile and adopted on every later start.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/https_client.h"

namespace voice_identity {

inline constexpr std::string_view installation_missing =
    "Installation identity is missing. Restore the existing profile; setup will not create a replacement.";
inline constexpr std::string_view device_key_missing =
    "The saved device key is missing. Restore this Windows user profile; setup will not replace your "
    "identity.";
inline constexpr std::string_view key_generation_failed = "Device key generation failed";
inline constexpr std::string_view device_key_invalid = "Device key invalid; recovery required";
inline constexpr std::string_view identity_mismatch =
    "Device identity mismatch. Restore the original installation and key.";

class Identity {
  public:
    // Blocking file and system calls: run it on a worker thread.
    static error::Result<Identity> prepare();

    const std::string& installation_id() const { return installation_id_; }
    const crypto::SigningKey& signing_key() const { return signing_key_; }
    const https::Client& client() const { return client_; }
    // Standard Base64 of the public key, as in the binding's "public_key_b64".
    std::string public_key() const;

  private:
    Identity(std::string installation_id, crypto::SigningKey key, https::Client client)
        : installation_id_(std::move(installation_id)),
          signing_key_(std::move(key)),
          client_(std::move(client)) {}

    std::string installation_id_;
    crypto::SigningKey signing_key_;
    https::Client client_;
};

// Protects (protect = true) or unprotects a blob for the current user.
error::Result<std::string> crypt(std::string_view bytes, bool protect);

}  // namespace voice_identity
