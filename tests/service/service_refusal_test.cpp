// The service refuses every request whose envelope does not hold, over real HTTPS, and
// a refusal changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "entry/voice_identity.h"
#include "platform/crypto.h"
#include "platform/https_client.h"
#include "platform/settings.h"
#include "support/raw_seat.h"
#include "support/service_fixture.h"

namespace {

using raw_seat::error_of;
using raw_seat::now_seconds;
using raw_seat::RawSeat;

// Decodes the payload, flips one bit and encodes it again, so the base64 stays well formed and
// only the signed bytes differ. The signature is copied unchanged and no longer matches. `byte`
// must lie within the decoded payload and `bit` within 0 to 7.
std::string flip_in_payload(const std::string& envelope, std::size_t byte, int bit) {
    auto outer = nlohmann::json::parse(envelope);
    auto payload = *crypto::base64_decode(outer["payload_b64"].get<std::string>());
    payload[byte] = static_cast<char>(payload[byte] ^ (1 << bit));
    outer["payload_b64"] = crypto::base64_encode(payload);
    return nlohmann::ordered_json{{"payload_b64", outer["payload_b64"]},
                                  {"signature_b64", outer["signature_b64"]}}
        .dump();
}

// The counterpart for the signature: the payload text stays as signed. Parsing into ordered_json
// keeps the envelope's keys in the order they arrived.
std::string flip_in_signature(const std::string& envelope, std::size_t byte, int bit) {
    auto outer = nlohmann::ordered_json::parse(envelope);
    auto signature = *crypto::base64_decode(outer["signature_b64"].get<std::string>());
    signature[byte] = static_cast<char>(signature[byte] ^ (1 << bit));
    outer["signature_b64"] = crypto::base64_encode(signature);
    return outer.dump();
}

class ServiceRefusal : public ::testing::Test {
  protected:
    // Declared before the seats, so it is constructed first and destroyed last.
    service_fixture::Service service;
    RawSeat a{'\x01', "install-refusal-a"};
    RawSeat b{'\x02', "install-refusal-b"};

    // A seat's first poll binds its key to its id. Without it b would be an unknown recipient, and
    // the impostor below would find no key already bound to a's id.
    void SetUp() override {
        ASSERT_EQ(a.send("/v2/poll", nlohmann::json::object()).first, 200);
        ASSERT_EQ(b.send("/v2/poll", nlohmann::json::object()).first, 200);
    }

    nlohmann::json call_body() const {
        return {{"offer", {{"sdp", "v=0\r\n"}, {"type", "offer"}}}, {"recipient", b.id}};
    }

    // Nothing reached the store: neither seat has a call.
    void expect_no_calls() {
        // A reply without "calls" fails as well: indexing the missing key yields null, which is
        // not an empty array.
        for (RawSeat* seat : {&a, &b}) {
            auto polled = seat->send("/v2/poll", nlohmann::json::object());
            ASSERT_EQ(polled.first, 200);
            EXPECT_EQ(polled.second["calls"], nlohmann::json::array()) << seat->id;
        }
    }
};

TEST_F(ServiceRefusal, EveryFlippedBitInPayloadOrSignatureIsRefused) {
    // Signed once and reused for every variant, so all of them carry the same nonce and time. The
    // final post therefore succeeds only if no refusal consumed the nonce and the loops finish
    // inside the service's time window.
    std::string good = a.sign("/v2/call", call_body(), now_seconds());
    std::size_t payload_size =
        crypto::base64_decode(nlohmann::json::parse(good)["payload_b64"].get<std::string>())->size();
    // One bit per payload byte, its position cycling with the index: byte 0 has bit 0 flipped,
    // byte 9 has bit 1. The signature loop below tries all eight bits of each byte.
    for (std::size_t byte = 0; byte < payload_size; ++byte)
        EXPECT_EQ(error_of(a.post("/v2/call", flip_in_payload(good, byte, static_cast<int>(byte % 8)))),
                  "signature_invalid")
            << "payload byte " << byte;
    for (std::size_t byte = 0; byte < crypto::signature_bytes; ++byte)
        for (int bit = 0; bit < 8; ++bit)
            EXPECT_EQ(error_of(a.post("/v2/call", flip_in_signature(good, byte, bit))), "signature_invalid")
                << "signature byte " << byte << " bit " << bit;
    // Checked before the untouched request is posted, because that one does create a call.
    expect_no_calls();
    // The untouched request still goes through: the refusals used up nothing.
    EXPECT_EQ(a.post("/v2/call", good).first, 200);
}

TEST_F(ServiceRefusal, EachBrokenRuleGetsItsCodeAndChangesNothing) {
    std::int64_t now = now_seconds();
    std::string replayed = a.sign("/v2/call", call_body(), now);
    // Uses up the nonce of `replayed` and leaves the one call that is counted at the end.
    ASSERT_EQ(a.post("/v2/call", replayed).first, 200);

    // The payload and its signature stay valid here; the extra outer key alone must cause the
    // refusal.
    auto outer = nlohmann::ordered_json::parse(a.sign("/v2/call", call_body(), now));
    outer["third"] = "x";
    // Has a's id but another key, so its own signatures hold and only the binding of id to key is
    // broken.
    RawSeat impostor{'\x03', a.id};

    // Braced initialisers run in order, so every request is sent before the first reply is
    // checked. A stamp of now - 301 can only grow older on the way. The one 302 s ahead is still
    // 301 s ahead if the service's clock ticks once, which is outside the 300 s window. The last
    // body is 71680 bytes of broken JSON, yet the expected code is about its size, so size is
    // judged before syntax.
    const std::pair<std::pair<long, nlohmann::json>, std::string_view> cases[] = {
        {a.post("/v2/call", replayed), "nonce_reused"},
        {a.post("/v2/call", a.sign("/v2/call", call_body(), now - 301)), "request_time"},
        // Read afresh: the service's clock may have moved on since `now` was taken.
        {a.post("/v2/call", a.sign("/v2/call", call_body(), now_seconds() + 302)), "request_time"},
        {a.post("/v2/call", a.sign("/v2/poll", call_body(), now)), "route_mismatch"},
        {impostor.post("/v2/call", impostor.sign("/v2/call", call_body(), now)), "key_already_bound"},
        {a.post("/v2/call", outer.dump()), "invalid_envelope"},
        {a.post("/v2/call", "this is not json"), "invalid_json"},
        {a.post("/v2/call", a.sign("/v2/call", call_body(), now), b.key_b64()), "signature_invalid"},
        {a.post("/v2/call", a.sign("/v2/call", call_body(), now), "not a key"), "device_key_invalid"},
        {a.post("/v2/call", std::string(70 * 1024, '{')), "body_too_large"},
    };
    for (const auto& [reply, code] : cases) {
        // Any 4xx status will do; the error code is what tells the rules apart.
        EXPECT_GE(reply.first, 400) << code;
        EXPECT_LE(reply.first, 499) << code;
        EXPECT_EQ(error_of(reply), code);
    }
    // Only the first, valid call exists, and the seat keeps its own key.
    auto polled = b.send("/v2/poll", nlohmann::json::object());
    ASSERT_EQ(polled.first, 200);
    EXPECT_EQ(polled.second["calls"].size(), 1u);
    EXPECT_EQ(a.send("/v2/poll", nlohmann::json::object()).first, 200);
    // 300 s off is still inside the window.
    EXPECT_EQ(a.post("/v2/poll", a.sign("/v2/poll", nlohmann::json::object(), now_seconds() - 299)).first,
              200);
}

TEST_F(ServiceRefusal, CallsNeedAKnownRecipientOtherThanTheCaller) {
    // Each body breaks one rule. A recipient of the wrong type is answered with the field's name,
    // while a well-formed id that cannot be called gets a code of its own. An offer must be an
    // object, and its type must be "offer".
    const std::pair<nlohmann::json, std::string_view> cases[] = {
        {{{"offer", {{"sdp", "v=0"}, {"type", "offer"}}}, {"recipient", "install-nobody"}},
         "recipient_unknown"},
        {{{"offer", {{"sdp", "v=0"}, {"type", "offer"}}}, {"recipient", a.id}}, "recipient_self"},
        {{{"offer", {{"sdp", "v=0"}, {"type", "offer"}}}, {"recipient", 7}}, "recipient"},
        {{{"offer", "v=0"}, {"recipient", b.id}}, "offer"},
        {{{"offer", {{"sdp", "v=0"}, {"type", "answer"}}}, {"recipient", b.id}}, "offer"},
    };
    for (const auto& [body, code] : cases) EXPECT_EQ(error_of(a.send("/v2/call", body)), code) << body;
    // The body has to be an object even for a poll, which needs no fields.
    EXPECT_EQ(error_of(a.send("/v2/poll", nlohmann::json::array())), "body");
    EXPECT_EQ(error_of(a.send("/v2/unknown", nlohmann::json::object())), "not_found");
    expect_no_calls();
}

}  // namespace
