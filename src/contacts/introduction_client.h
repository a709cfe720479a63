// Asking the introduction service for a signed introduction of this seat, checking that it
// is genuine and names this seat, and storing it: the reply exactly as received and an SVG
// drawing of its QR code, in Introductions/Outbound of the data directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "contacts/olvane_introduction.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/qr_code.h"

namespace introduction_client {

inline constexpr std::string_view route = "/v1/introduction/create";
// What the seat's credential signs starts with this prefix and a zero byte.
inline constexpr std::string_view credential_domain{"Ferrolin/introduction/v1\0", 25};
inline constexpr std::chrono::milliseconds request_timeout{30000};
inline constexpr std::size_t reply_cap_bytes = 2'000'000;

inline constexpr std::string_view http_error = "INTRODUCTION_HTTP_ERROR:";
inline constexpr std::string_view verify_failed = "INTRODUCTION_VERIFY_FAILED:";
inline constexpr std::string_view id_not_filename_safe = "INTRODUCTION_ID_NOT_FILENAME_SAFE";
inline constexpr std::string_view qr_payload_too_large = "INTRODUCTION_QR_PAYLOAD_TOO_LARGE";
inline constexpr std::string_view reply_too_large = "Introduction response too large";

struct PersistedIntroduction {
    olvane_introduction::OlvaneAuthorizedIntroduction introduction;
    std::filesystem::path json_path;
    std::filesystem::path svg_path;
};

// Requests, verifies and stores an introduction of this seat. Blocking.
error::Result<PersistedIntroduction> request_secure_introduction();

// The request body that proves the seat: {"payload_b64", "signature_b64"}, where the payload
// is the compact JSON {"installation_id","nonce","route","timestamp"} and the signature the
// device key's over credential_domain followed by the payload.
std::string credential(const crypto::SigningKey& key, std::string_view installation_id,
                       std::string_view nonce, std::uint64_t timestamp);

// Writes the reply file and the QR drawing, both created new.
error::Result<PersistedIntroduction> persist_verified_introduction(
    std::string_view reply_text, const olvane_introduction::OlvaneAuthorizedIntroduction& record);

// Creates `path` (failing when it exists), writes all of `bytes` and syncs it; a failure
// after the file was created removes it again.
error::Status write_new_file(const std::filesystem::path& path, std::string_view bytes);

error::Result<std::uint64_t> unix_now();
error::Result<crypto::PublicKey> introduction_public_key();

// Introductions/Outbound of the data directory.
error::Result<std::filesystem::path> outbound_directory();

// The five-line SVG drawing of `symbol` with a quiet zone of 4 modules.
std::string svg(const qr_code::Symbol& symbol);

}  // namespace introduction_client
