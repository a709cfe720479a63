// The introduction route: what a seat with a bound key receives, and every credential the
// service refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "contacts/introduction_client.h"
#include "contacts/olvane_introduction.h"
#include "platform/crypto.h"
#include "service/introduction_issuer.h"
#include "service/store.h"
#include "support/fixtures.h"

namespace {

using service_introduction_issuer::Issuer;
using service_introduction_issuer::Reply;

// The service's clock is passed in with each request, so the tests set the time themselves and
// never wait. An introduction issued at `now` expires at 1767225600 + 3600 = 1767229200.
constexpr std::int64_t now = 1767225600;
constexpr std::int64_t lifetime = 3600;
constexpr std::string_view nonce = "3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b";

// GoogleTest builds a new fixture for each test, so each starts with an empty store in its own
// directory and with seats A and B newly bound. A nonce used in one test is therefore unknown in
// the next.
class IntroductionIssuer : public testing::Test {
  protected:
    IntroductionIssuer() {
        store = std::move(*service_store::Store::open(dir.path() / "service.sqlite3"));
        bind("install-a", seat_a);
        bind("install-b", seat_b);
    }
    void bind(const std::string& seat, const crypto::SigningKey& key) {
        // There are two ways to fail: the transaction itself, or the binding inside it, whose
        // result the lambda returns. That is why both `bound` and `*bound` are checked. A failed
        // assertion leaves only this helper, not the constructor that called it.
        auto bound = store->transact(true, [&](service_store::Session& session) {
            return static_cast<bool>(session.bind_seat(seat, crypto::base64_encode(key.public_key()), now));
        });
        ASSERT_TRUE(bound && *bound);
    }
    // The key sent along is separate from the one that signed `body`, so a test can let the two
    // disagree. `at` is the service's clock, not the time inside the credential.
    Reply post(const std::string& body, const crypto::SigningKey& header_key, std::int64_t at = now) {
        return issuer.serve(*store, body, crypto::base64_encode(header_key.public_key()), at);
    }
    // Joins status and error code into one text, such as "401 request_time", so that a single
    // comparison checks both. The body must be JSON; without an `error` member the text ends after
    // the space.
    static std::string code(const Reply& reply) {
        auto body = nlohmann::json::parse(reply.body);
        return std::to_string(reply.status) + " " + body.value("error", "");
    }

    // The order of the members matters. The directory comes before the store, so the store is
    // closed before its directory goes away, and `service_key` comes before `issuer`, whose
    // initialiser uses it.
    fixtures::TempDir dir;
    std::unique_ptr<service_store::Store> store;
    crypto::SigningKey service_key = crypto::SigningKey::from_seed(std::string(32, '\x05'));
    crypto::SigningKey seat_a = crypto::SigningKey::from_seed(std::string(32, '\x0a'));
    crypto::SigningKey seat_b = crypto::SigningKey::from_seed(std::string(32, '\x0b'));
    Issuer issuer{service_key, lifetime};
};

TEST_F(IntroductionIssuer, ABoundSeatGetsASignedIntroductionOfItself) {
    auto reply = post(introduction_client::credential(seat_a, "install-a", nonce, now), seat_a);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto record = olvane_introduction::parse(reply.body);
    ASSERT_TRUE(record) << record.error().text();
    // The introduction is checked against the service's key and not the seat's: the seat signs the
    // request, the service signs what it hands out.
    EXPECT_TRUE(olvane_introduction::verify_olvane_authorized_introduction(*record, "install-a", now,
                                                                           service_key.public_key()));
    EXPECT_EQ(record->introduction.from_seat_id, "install-a");
    EXPECT_EQ(record->introduction.issued_at_unix, std::uint64_t(now));
    EXPECT_EQ(record->introduction.expires_at_unix, std::uint64_t(now + lifetime));
    EXPECT_TRUE(record->introduction.introduction_id.starts_with("intro-"));
    EXPECT_EQ(record->olvane_issuer_id, service_introduction_issuer::issuer_id);
    // The entitlement id is worked out from the seat id, so the test can compute the expected
    // value itself, and another seat has to get a different one.
    EXPECT_EQ(record->seat_entitlement_id, service_introduction_issuer::entitlement_id("install-a"));
    EXPECT_NE(record->seat_entitlement_id, service_introduction_issuer::entitlement_id("install-b"));
    // Every introduction is new.
    auto second =
        olvane_introduction::parse(post(introduction_client::credential(
                                            seat_a, "install-a", "11111111-2222-4333-8444-555555555555", now),
                                        seat_a)
                                       .body);
    ASSERT_TRUE(second);
    // Both requests are served at the same clock value, so a difference in id and nonce cannot
    // come from the time.
    EXPECT_NE(second->introduction.introduction_id, record->introduction.introduction_id);
    EXPECT_NE(second->introduction.nonce, record->introduction.nonce);
}

TEST_F(IntroductionIssuer, RefusesEveryFlippedBitOfPayloadAndSignature) {
    auto body = nlohmann::json::parse(introduction_client::credential(seat_a, "install-a", nonce, now));
    for (const char* member : {"payload_b64", "signature_b64"}) {
        std::string bytes = *crypto::base64_decode(body[member].get<std::string>());
        // Goes through the decoded bytes and not the base64 text, so each try is still well-formed
        // base64 and is refused for its content.
        for (std::size_t bit = 0; bit < bytes.size() * 8; ++bit) {
            std::string flipped = bytes;
            // Bit 13, for example, lies in byte 13 / 8 = 1 with mask 1 << 5, which is 0x20.
            // `flipped` is copied afresh each time, so exactly one bit differs from the valid
            // credential.
            flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
            auto tampered = body;
            tampered[member] = crypto::base64_encode(flipped);
            auto reply = post(tampered.dump(), seat_a);
            // Some flips in the payload break its JSON or change the seat id, and the code must
            // still be `signature_invalid`. That holds only if the signature is checked before the
            // payload is interpreted.
            ASSERT_EQ(code(reply), "401 signature_invalid") << member << " bit " << bit;
        }
    }
}

TEST_F(IntroductionIssuer, RefusesOtherKeysReplaysAndStaleTimes) {
    struct Case {
        std::string name;
        std::string body;
        // Points to keys that outlive the table: the fixture's own or `stranger`, declared just
        // before it.
        const crypto::SigningKey* header;
        std::int64_t at;
        std::string expected;
    };
    crypto::SigningKey stranger = crypto::SigningKey::from_seed(std::string(32, '\x0c'));
    // The first two cases send the same claim, A's id signed by B, and differ only in the key sent
    // along. With B's key the signature fits, but A is bound to another key, hence 409; with A's
    // key the signature itself fails, hence 401. The two time cases lie 301 seconds off in either
    // direction, one second past the 300 accepted below.
    const Case cases[] = {
        {"another seat's key for A", introduction_client::credential(seat_b, "install-a", nonce, now),
         &seat_b, now, "409 key_already_bound"},
        {"signed by B, A's key sent", introduction_client::credential(seat_b, "install-a", nonce, now),
         &seat_a, now, "401 signature_invalid"},
        {"a seat never bound", introduction_client::credential(stranger, "install-c", nonce, now), &stranger,
         now, "403 seat_not_bound"},
        {"stale", introduction_client::credential(seat_a, "install-a", nonce, now - 301), &seat_a, now,
         "401 request_time"},
        {"from the future", introduction_client::credential(seat_a, "install-a", nonce, now + 301), &seat_a,
         now, "401 request_time"},
        {"not a uuid nonce", introduction_client::credential(seat_a, "install-a", "nonce-1", now), &seat_a,
         now, "400 invalid_credential"},
        {"not JSON", "{", &seat_a, now, "400 invalid_credential"},
        {"extra member", R"({"payload_b64":"","signature_b64":"","x":1})", &seat_a, now,
         "400 invalid_credential"},
    };
    for (const auto& c : cases) EXPECT_EQ(code(post(c.body, *c.header, c.at)), c.expected) << c.name;
    // Calls the issuer directly because `post` can only send real keys. "AAAA" is valid base64 but
    // decodes to three bytes, far short of a 32-byte key.
    auto reply =
        issuer.serve(*store, introduction_client::credential(seat_a, "install-a", nonce, now), "AAAA", now);
    EXPECT_EQ(code(reply), "401 device_key_invalid");

    auto fresh = introduction_client::credential(seat_a, "install-a", nonce, now - 300);
    // An age of exactly 300 seconds is still accepted. The same nonce was in several refused
    // requests for this seat above, so a refusal must not use it up.
    EXPECT_EQ(post(fresh, seat_a).status, 200);
    // With the clock set back by 10 seconds the credential is 290 seconds old and well within the
    // time limit, so only the remembered nonce can be the reason for the refusal.
    EXPECT_EQ(code(post(fresh, seat_a, now - 10)), "409 nonce_reused");
}

}  // namespace
