// The seat identity: installation id, Ed25519 device key and the binding between them,
// created on a fresh profile and adopted on every later start.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/https_client.h"
#include "platform/signed_envelope.h"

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

// Signed service requests: the envelope module holds their form.
inline constexpr std::string_view request_domain = signed_envelope::request_domain;
inline constexpr int request_version = signed_envelope::request_version;
inline constexpr std::size_t reply_cap_bytes = 2'000'000;
inline constexpr std::string_view reply_declared_too_large = "Signaling response too large";
inline constexpr std::string_view reply_too_large = "Server response too large";
inline constexpr std::string_view clock_before_epoch = "System time is before 1970-01-01";
inline constexpr std::string_view device_key_header = signed_envelope::device_key_header;

// The signed request body for `route` and `body` at `timestamp` (unix seconds) with
// `nonce`: {"payload_b64":...,"signature_b64":...}. Fails only when `body` holds text
// that is not UTF-8.
error::Result<std::string> envelope(const crypto::SigningKey& key, std::string_view installation_id,
                                    std::string_view route, const nlohmann::json& body,
                                    std::uint64_t timestamp, std::string_view nonce);

class Identity {
  public:
    // Blocking file and system calls: run it on a worker thread.
    static error::Result<Identity> prepare();

    const std::string& installation_id() const { return installation_id_; }
    const crypto::SigningKey& signing_key() const { return signing_key_; }
    const https::Client& client() const { return client_; }
    // Standard Base64 of the public key, as in the binding's "public_key_b64".
    std::string public_key() const;

    // Signs `body` for `route` with a fresh nonce and the current time, posts it to the
    // service and returns the reply's JSON on a 2xx status; any other status with a JSON
    // body is a setup_client::ApiError. Blocking; a stop request on `stop` ends it
    // promptly. Safe to call from several threads at once.
    error::Result<nlohmann::json> send(std::string_view route, const nlohmann::json& body,
                                       std::stop_token stop = {}) const;
    // The same as send, for callers that name it so.
    error::Result<nlohmann::json> request(std::string_view route, const nlohmann::json& body,
                                          std::stop_token stop = {}) const {
        return send(route, body, std::move(stop));
    }

    // The secret key lives once: the identity moves, and those who share it hold a pointer.
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    Identity(Identity&&) = default;
    Identity& operator=(Identity&&) = default;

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
