// The signed request envelope, byte for byte, and the service's own check of it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "entry/voice_identity.h"
#include "platform/crypto.h"
#include "service/envelope.h"

namespace {

// Ed25519 takes a 32-byte seed, and a fixed one gives the same key pair in each test. The base64
// text pinned in the first test depends on this seed and on the nonce and timestamp below, so
// changing any of them means computing that text again.
const std::string seed(32, '\x07');
constexpr std::string_view nonce = "3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b";
constexpr std::uint64_t timestamp = 1767225600;

// Undoes the two layers of an envelope: the outer JSON first, then the base64 text that holds the
// signed JSON. It checks no signature and expects an envelope that was built successfully. `bytes`
// receives the payload before it is parsed, because parsing loses the exact text, such as spacing
// and member order.
nlohmann::json decode_payload(const std::string& envelope, std::string* bytes = nullptr) {
    auto outer = nlohmann::json::parse(envelope);
    auto payload = crypto::base64_decode(outer["payload_b64"].get<std::string>());
    if (bytes) *bytes = *payload;
    return nlohmann::json::parse(*payload);
}

TEST(Envelope, FixedKeyNonceAndClockGiveFixedBytes) {
    auto key = crypto::SigningKey::from_seed(seed);
    // The body is written with `z` before `a` and `y` before `b`, while the expected payload has
    // them sorted at both levels. The order in which a caller lists members must not reach the
    // signed bytes.
    auto body = voice_identity::envelope(key, "install-seat-a", "/v2/poll",
                                         {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}, timestamp, nonce);
    ASSERT_TRUE(body);
    const std::string payload =
        R"({"body":{"a":{"b":3,"y":2},"z":1},"installation_id":"install-seat-a",)"
        R"("nonce":"3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b","route":"/v2/poll","timestamp":1767225600,"version":2})";
    // The explicit length 19 takes the text without its terminator, and the zero byte is then
    // appended as a separate character. A length of 20 would already include the terminator and
    // the message would end up with two zero bytes.
    std::string message("Ferrolin/request/v2", 19);
    message += '\0';
    message += payload;
    // 19 characters of text and one zero byte make the 20 bytes in front of the payload. A
    // miscounted prefix stops here instead of showing up later as an unexplained signature
    // mismatch.
    ASSERT_EQ(message.size(), 20 + payload.size());
    // Ed25519 is deterministic: the same key and message always give the same signature.
    const std::string expected = R"({"payload_b64":")" + crypto::base64_encode(payload) +
                                 R"(","signature_b64":")" + crypto::base64_encode(key.sign(message)) +
                                 R"("})";
    EXPECT_EQ(*body, expected);
    // The whole body pinned, as an independent Ed25519 implementation computed it, so that
    // a change of the signed form or of the signature cannot slip through unnoticed.
    EXPECT_EQ(
        *body,
        R"({"payload_b64":"eyJib2R5Ijp7ImEiOnsiYiI6MywieSI6Mn0sInoiOjF9LCJpbnN0YWxsYXRpb25faWQiOiJpbnN0)"
        R"(YWxsLXNlYXQtYSIsIm5vbmNlIjoiM2YyYjhjMWUtOWE0ZC00ZTZmLThiMmEtMWMzZDVlN2Y5YTBiIiwicm91dGUiOiIv)"
        R"(djIvcG9sbCIsInRpbWVzdGFtcCI6MTc2NzIyNTYwMCwidmVyc2lvbiI6Mn0=","signature_b64":"PXzR1vH/5PP3)"
        R"(HMuLmqqAIciyLepDv+5V6YsnIOhQAysG1ME/KnnHCaN+zfh4QIAe/XJMLQ5aLJysF3/52+YvDQ=="})");
}

TEST(Envelope, NullBodyStillHasSixMembersAndEveryRequestDiffers) {
    auto key = crypto::SigningKey::from_seed(seed);
    std::string bytes;
    auto payload =
        decode_payload(*voice_identity::envelope(key, "install-a", "/v2/poll", nullptr, 5, nonce), &bytes);
    EXPECT_EQ(payload.size(), 6u);
    // Looks in the raw text because reading a missing member of a mutable JSON object also gives
    // null. Only the text shows that `body` was really written out.
    EXPECT_NE(bytes.find(R"("body":null,)"), std::string::npos);
    // Seat, route, body and time 5 are the same as in the other request, so the nonce alone has to
    // make the two envelopes differ.
    auto other = voice_identity::envelope(key, "install-a", "/v2/poll", nullptr, 5,
                                          "11111111-2222-4333-8444-555555555555");
    EXPECT_NE(*other, *voice_identity::envelope(key, "install-a", "/v2/poll", nullptr, 5, nonce));
}

TEST(Envelope, TextThatIsNotUtf8IsRefusedBeforeSigning) {
    auto key = crypto::SigningKey::from_seed(seed);
    // The bytes 0xff and 0xfe never occur in UTF-8, so this string has no valid JSON form. The
    // failure has to come back as an error value of kind `json`, not as an exception leaving
    // `envelope`.
    auto body = voice_identity::envelope(key, "install-a", "/v2/call",
                                         {{"recipient", std::string("\xff\xfe")}}, 5, nonce);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind(), error::Kind::json);
}

TEST(Envelope, ServiceAcceptsWhatTheClientSignsAndReadsItBack) {
    auto key = crypto::SigningKey::from_seed(seed);
    auto body = voice_identity::envelope(key, "install-a", "/v2/call", {{"recipient", "install-b"}},
                                         timestamp, nonce);
    // The service's clock is set 300 seconds past the signed time and the request must still pass.
    // The cast is there because the client's timestamp is unsigned and the service's clock is
    // signed.
    auto verified = service_envelope::verify(*body, crypto::base64_encode(key.public_key()), "/v2/call",
                                             static_cast<std::int64_t>(timestamp) + 300);
    // The streamed `error()` is evaluated only if the assertion fails, so a successful result is
    // never asked for an error it does not hold.
    ASSERT_TRUE(verified) << verified.error().code;
    EXPECT_EQ(verified->installation_id, "install-a");
    EXPECT_EQ(verified->nonce, nonce);
    EXPECT_EQ(verified->body, (nlohmann::json{{"recipient", "install-b"}}));
}

TEST(Envelope, ServiceRefusesMalformedEnvelopesAndPayloads) {
    auto key = crypto::SigningKey::from_seed(seed);
    std::string public_key = crypto::base64_encode(key.public_key());
    // Wraps any payload text in an envelope with a valid signature from the right key. Without it
    // a broken payload would be refused for its signature and the checks on its content would not
    // be reached. Nothing is added between `request_domain` and the payload, so that constant has
    // to be the complete prefix.
    auto sign = [&](const std::string& payload) {
        std::string message(voice_identity::request_domain);
        message += payload;
        return nlohmann::ordered_json{{"payload_b64", crypto::base64_encode(payload)},
                                      {"signature_b64", crypto::base64_encode(key.sign(message))}}
            .dump();
    };
    // Stops before the version and the closing brace so that each case can supply its own ending.
    // Closing it at once, for example, gives a payload with five members and no version.
    const std::string good_tail =
        R"("installation_id":"install-a","nonce":"3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b",)"
        R"("route":"/v2/poll","timestamp":1767225600)";
    const std::string good_payload = R"({"body":{},)" + good_tail + R"(,"version":2})";
    const std::string good = sign(good_payload);
    // `levels` arrays inside each other; brackets inside strings do not count.
    auto nested = [](int levels) {
        return std::string(static_cast<std::size_t>(levels), '[') + R"("[[[{{")" +
               std::string(static_cast<std::size_t>(levels), ']');
    };
    // Pairs a whole request body with the code it must get. The order of the checks matters: the
    // oversized body of spaces is reported for its size, not as bad JSON, and the 70 nested arrays
    // for their depth, not for being no object. `nested(64)` inside the payload's object makes 65
    // levels, one too many. The strings with a leading NUL need their length of 8 spelled out, or
    // they would be empty.
    const std::pair<std::string, std::string_view> cases[] = {
        {"not json", "invalid_json"},
        {R"({"payload_b64":"","payload_b64":"","signature_b64":""})", "invalid_json"},
        {R"(["payload_b64","signature_b64"])", "invalid_envelope"},
        {R"({"payload_b64":"e30=","signature_b64":"AAAA","extra":1})", "invalid_envelope"},
        {R"({"payload_b64":"e30","signature_b64":"AAAA"})", "invalid_envelope"},
        {R"({"payload_b64":7,"signature_b64":"AAAA"})", "invalid_envelope"},
        {sign(R"({"body":{},)" + good_tail + "}"), "invalid_payload"},
        {sign(R"({"body":{},)" + good_tail + R"(,"version":2,"extra":1})"), "invalid_payload"},
        {sign(R"({"body":{},)" + good_tail + R"(,"version":3})"), "unsupported_version"},
        {sign(R"({"body":{},)" + good_tail + R"(,"version":"2"})"), "unsupported_version"},
        {sign(R"({"body":{},"body":{},)" + good_tail + R"(,"version":2})"), "invalid_payload"},
        {sign(R"({"body":{},"installation_id":"a b","nonce":"3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b",)"
              R"("route":"/v2/poll","timestamp":1767225600,"version":2})"),
         "installation_id_invalid"},
        {sign(R"({"body":{},"installation_id":"install-a","nonce":"3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b",)"
              R"("route":"/v2/poll","timestamp":-1,"version":2})"),
         "invalid_payload"},
        {std::string(service_envelope::max_body_bytes + 1, ' '), "body_too_large"},
        // Bytes after a NUL or before the value were never looked at: refused, not ignored.
        {good + std::string("\0{\"x\":1}", 8), "invalid_json"},
        {"\xEF\xBB\xBF" + good, "invalid_json"},
        {sign(good_payload + std::string("\0{\"x\":1}", 8)), "invalid_payload"},
        {sign("\xEF\xBB\xBF" + good_payload), "invalid_payload"},
        {sign(R"({"body":)" + nested(64) + "," + good_tail + R"(,"version":2})"), "json_too_deep"},
        {std::string(70, '[') + std::string(70, ']'), "json_too_deep"},
    };
    for (const auto& [body, code] : cases) {
        // The clock equals the timestamp in the well-formed payloads, so the age of the request
        // cannot be what gets them refused.
        auto verified = service_envelope::verify(body, public_key, "/v2/poll", 1767225600);
        ASSERT_FALSE(verified) << body;
        EXPECT_EQ(verified.error().code, code) << body;
        EXPECT_GE(verified.error().status, 400);
    }
    // The unaltered envelope passes with the same key, route and clock, which shows that the
    // refusals above come from what each case changed and not from the shared setup.
    EXPECT_TRUE(service_envelope::verify(good, public_key, "/v2/poll", 1767225600));
    // 64 levels in all, the payload's own object included, still pass.
    auto deepest =
        service_envelope::verify(sign(R"({"body":)" + nested(63) + "," + good_tail + R"(,"version":2})"),
                                 public_key, "/v2/poll", 1767225600);
    ASSERT_TRUE(deepest) << deepest.error().code;
    EXPECT_TRUE(deepest->body.is_array());
    EXPECT_EQ(service_envelope::verify(good, "", "/v2/poll", 1767225600).error().code, "device_key_invalid");
    // Cutting four base64 characters removes three bytes, so the 44 characters of a 32-byte key
    // become 40 that decode to 29 bytes. The text is still valid base64, and only its length gives
    // it away.
    EXPECT_EQ(service_envelope::verify(good, public_key.substr(4), "/v2/poll", 1767225600).error().code,
              "device_key_invalid");
}

}  // namespace
