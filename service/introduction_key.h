// The introduction issuer's Ed25519 key: its 32-byte seed as 44-character Base64 on one
// line, created with a fresh seed (mode 0600) when the file does not exist.
#pragma once

#include <filesystem>

#include "platform/crypto.h"
#include "platform/error.h"

namespace service_introduction_key {

error::Result<crypto::SigningKey> load_or_create(const std::filesystem::path& path);

}  // namespace service_introduction_key
