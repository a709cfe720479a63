// A seat driven by hand over real HTTPS: its key, its id and raw posts, so tests can
// tamper with the bytes they send and read every status and code.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/crypto.h"
#include "platform/https_client.h"

namespace raw_seat {

std::int64_t now_seconds();
// A valid nonce made from `n`, so tests can repeat one on purpose.
std::string fresh_nonce(int n);

using Reply = std::pair<long, nlohmann::json>;

struct RawSeat {
    crypto::SigningKey key;
    std::string id;
    https::Client client;
    int nonces = 0;

    RawSeat(char seed_byte, std::string installation_id);

    std::string key_b64() const { return crypto::base64_encode(key.public_key()); }
    std::string sign(std::string_view route, const nlohmann::json& body, std::int64_t timestamp);
    // Posts `body` to the service the settings name (FERROLIN_SERVICE_URL).
    Reply post(std::string_view path, const std::string& body,
               std::optional<std::string> device_key = std::nullopt);
    Reply send(std::string_view route, const nlohmann::json& body);
};

// The reply's error code, "success" for a 2xx reply.
std::string error_of(const Reply& reply);

}  // namespace raw_seat
