/*
 * Signs and posts requests as one seat and hands back the status and parsed body, whatever they
 * are. send() is the ordinary path: it signs for the current time and posts to the same route.
 * Tests that need a wrong time, route, body or device key call sign() and post() separately.
 */
#include "support/raw_seat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "entry/voice_identity.h"
#include "platform/settings.h"

namespace raw_seat {

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string fresh_nonce(int n) {
    // 36 characters and the terminating zero. The number is padded to 12 digits, so 7 ends in
    // 000000000007.
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// The seed is one byte repeated 32 times, so equal seed bytes give equal keys.
RawSeat::RawSeat(char seed_byte, std::string installation_id)
    : key(crypto::SigningKey::from_seed(std::string(32, seed_byte))),
      id(std::move(installation_id)),
      client(*https::Client::build({})) {}

std::string RawSeat::sign(std::string_view route, const nlohmann::json& body, std::int64_t timestamp) {
    // Counting up first makes the first nonce 1. Each seat has its own counter, so two seats
    // produce the same sequence.
    return *voice_identity::envelope(key, id, route, body, static_cast<std::uint64_t>(timestamp),
                                     fresh_nonce(++nonces));
}

Reply RawSeat::post(std::string_view path, const std::string& body, std::optional<std::string> device_key) {
    https::Request request{settings::service_url() + std::string(path),
                           {"Content-Type: application/json", std::string(voice_identity::device_key_header) +
                                                                  ": " + device_key.value_or(key_b64())},
                           body};
    auto reply = client.post(request);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().text());
    // A failed transfer marks the test as failed but lets it go on, with status 0 and a null body.
    if (!reply) return {0, nullptr};
    // Without exceptions, a body that is not JSON becomes a discarded value, which error_of
    // reports as "no error code".
    return {reply->status, nlohmann::json::parse(reply->body, nullptr, false)};
}

Reply RawSeat::send(std::string_view route, const nlohmann::json& body) {
    return post(route, sign(route, body, now_seconds()));
}

std::string error_of(const Reply& reply) {
    if (reply.first >= 200 && reply.first <= 299) return "success";
    return reply.second.is_object() && reply.second.contains("error") && reply.second["error"].is_string()
               ? reply.second["error"].get<std::string>()
               : "no error code";
}

}  // namespace raw_seat
