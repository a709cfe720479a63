// Signed introductions checked against records signed by an independent implementation.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "contacts/olvane_introduction.h"
#include "platform/crypto.h"
#include "vectors.h"

namespace {

using olvane_introduction::OlvaneAuthorizedIntroduction;
using olvane_introduction::OlvaneIntroductionError;
using secure_introduction::SecureIntroductionError;
using Variant = OlvaneIntroductionError::Variant;

// Takes signed records through parse, signed_bytes and the two verify functions. The vectors
// supply each body with its signature in several written forms; the tests parse one, usually spoil
// a part of the record and compare the name of the first error. Verification rebuilds the signed
// bytes from the record's fields, so a changed field shows up as a bad signature unless an earlier
// check catches it. Times are judged against this fixed moment and not the clock, and the vectors'
// default times lie on either side of it.
constexpr std::uint64_t now = 1750000000;

// Every character class the signed bytes escape differently: a quote, a backslash, the
// short escapes, another control, the solidus, DEL and non-ASCII text.
vectors::Body tricky_body() {
    vectors::Body body;
    // The space before "end" is needed: without it the last hex escape would go on into the letter
    // e.
    body.nonce = "n\"\\\b\t\n\f\r\x01\x1f/\x7f\xc3\xa9\xe2\x80\x94\xf0\x9f\x93\x9e end";
    body.from_seat_id = "seat-\xc3\xa9";
    return body;
}

// Takes the value without a check, which holds for the vectors' key; the last test compares it
// with its text.
crypto::PublicKey issuer_key() {
    return *olvane_introduction::decode_public_key(vectors::public_key_b64());
}

// ASSERT cannot be used in a function that returns a value. A failed parse is therefore reported
// and replaced by an empty record, and the calling test goes on with that.
OlvaneAuthorizedIntroduction parsed(const std::string& text) {
    auto record = olvane_introduction::parse(text);
    EXPECT_TRUE(record) << (record ? "" : record.error().text());
    return record.value_or(OlvaneAuthorizedIntroduction{});
}

// Success becomes "ok", so one string comparison covers both outcomes.
std::string result_text(const olvane_introduction::Verification& result) {
    return result ? "ok" : olvane_introduction::name_text(result.error());
}

// The default key is decoded anew for each call that leaves it out.
std::string verify(const OlvaneAuthorizedIntroduction& record, const crypto::PublicKey& key = issuer_key()) {
    return result_text(olvane_introduction::verify_olvane_introduction(record, now, key));
}

TEST(OlvaneIntroduction, VerifiesWhateverFormTheSenderWrote) {
    auto vector = vectors::sign(tricky_body());
    for (const auto* text : {&vector.canonical, &vector.reordered, &vector.array}) {
        auto record = parsed(*text);
        EXPECT_EQ(record.introduction.nonce, tricky_body().nonce) << *text;
        EXPECT_EQ(record.introduction.from_seat_id, tricky_body().from_seat_id);
        EXPECT_EQ(record.signature_b64, vector.signature_b64);
        // The three texts differ in form, but the bytes are built from the fields and must come
        // out identical. Comparing them with the vectors' own bytes also shows a wrong escape
        // directly, where the signature alone would only fail.
        EXPECT_EQ(olvane_introduction::signed_bytes(record).value(), vector.signed_bytes) << *text;
        EXPECT_EQ(verify(record), "ok") << *text;
    }
}

TEST(OlvaneIntroduction, AnyChangedSignedValueFails) {
    auto vector = vectors::sign(tricky_body());
    const auto original = parsed(vector.canonical);
    // Changes the lowest bit, the smallest change a byte can have: "a" (61) becomes 60.
    auto flipped = [](std::string& text, std::size_t at) { text[at] = static_cast<char>(text[at] ^ 0x01); };
    // The fields live in two different structs, so a row holds two member pointers and sets
    // exactly one. The loop tests outer first and uses inner when that is null.
    struct Field {
        std::string OlvaneAuthorizedIntroduction::*outer;
        std::string secure_introduction::SecureIntroduction::*inner;
    };
    const Field fields[] = {
        {nullptr, &secure_introduction::SecureIntroduction::introduction_id},
        {nullptr, &secure_introduction::SecureIntroduction::from_seat_id},
        {nullptr, &secure_introduction::SecureIntroduction::nonce},
        {&OlvaneAuthorizedIntroduction::olvane_issuer_id, nullptr},
        {&OlvaneAuthorizedIntroduction::seat_entitlement_id, nullptr},
    };
    for (const auto& field : fields) {
        std::size_t length =
            field.outer ? (original.*field.outer).size() : (original.introduction.*field.inner).size();
        for (std::size_t at = 0; at < length; ++at) {
            auto record = original;
            std::string& text = field.outer ? record.*field.outer : record.introduction.*field.inner;
            if (static_cast<unsigned char>(text[at]) >= 0x80) continue;  // keep the text UTF-8
            flipped(text, at);
            EXPECT_EQ(verify(record), "InvalidSignature") << text;
        }
    }
    // Schema and purpose are compared with fixed values before the signature is reached, so each
    // changed byte is named as a wrong schema or purpose.
    for (std::size_t at = 0; at < original.introduction.schema.size(); ++at) {
        auto record = original;
        flipped(record.introduction.schema, at);
        EXPECT_EQ(verify(record), "Introduction(WrongSchema)");
    }
    for (std::size_t at = 0; at < original.introduction.purpose.size(); ++at) {
        auto record = original;
        flipped(record.introduction.purpose, at);
        EXPECT_EQ(verify(record), "Introduction(WrongPurpose)");
    }
    // One second later still leaves a valid time window, so the change gets as far as the
    // signature.
    auto later_issue = original;
    later_issue.introduction.issued_at_unix += 1;
    EXPECT_EQ(verify(later_issue), "InvalidSignature");
    auto later_expiry = original;
    later_expiry.introduction.expires_at_unix += 1;
    EXPECT_EQ(verify(later_expiry), "InvalidSignature");
}

TEST(OlvaneIntroduction, AnyChangedSignatureBitFails) {
    auto vector = vectors::sign(vectors::Body{});
    const auto original = parsed(vector.canonical);
    auto signature = *crypto::base64_decode(original.signature_b64);
    // Covers all 64 bytes, 512 bits in turn. Bit 13, for example, is bit 5 of byte 1. The changed
    // bytes are encoded again, so neither the encoding nor the length can be what fails.
    for (std::size_t bit = 0; bit < signature.size() * 8; ++bit) {
        auto changed = signature;
        changed[bit / 8] = static_cast<char>(changed[bit / 8] ^ (1 << (bit % 8)));
        auto record = original;
        record.signature_b64 = crypto::base64_encode(changed);
        EXPECT_EQ(verify(record), "InvalidSignature") << bit;
    }
    // In Ed25519, adding the group order to the scalar S gives a second signature that meets the
    // same equation. A verifier has to check the range of S to refuse it.
    auto high_s = original;
    high_s.signature_b64 = vector.high_s_signature_b64;
    EXPECT_EQ(verify(high_s), "InvalidSignature");
}

TEST(OlvaneIntroduction, ChangedKeysFailAsPointOrAsSignature) {
    const auto record = parsed(vectors::sign(vectors::Body{}).canonical);
    int points = 0, non_points = 0;
    for (const auto& key : vectors::key_flips()) {
        // Decoding succeeds for every key in the table, on the curve or not. Whether the bytes are
        // a point at all is found out only by verification.
        auto bytes = olvane_introduction::decode_public_key(key.key_b64);
        ASSERT_TRUE(bytes);
        // A key that is still a point lets the signature check run and fail; one that is not ends
        // before it.
        EXPECT_EQ(verify(record, *bytes), key.on_curve ? "InvalidSignature" : "InvalidPublicKey")
            << key.key_b64;
        // The conditional yields one of the two counters itself, so the increment goes to the one
        // chosen.
        ++(key.on_curve ? points : non_points);
    }
    // Both outcomes must have been exercised for the table to mean anything.
    EXPECT_GT(points, 20);
    EXPECT_GT(non_points, 20);
}

TEST(OlvaneIntroduction, ChecksRunInTheirOrder) {
    auto vector = vectors::sign(vectors::Body{});
    const auto good = parsed(vector.canonical);
    // The record starts with everything wrong at once, and the first check has to win. The steps
    // below then repair one thing each, so every expected error names the next check in line.
    auto record = good;
    record.introduction.schema = "Ferrolin-introduction-v1";
    // The trailing space is enough to fail, as the purpose is compared exactly.
    record.introduction.purpose = "establish-contact ";
    record.introduction.introduction_id = " \xc2\xa0";  // a space and a no-break space
    record.introduction.from_seat_id = "\t";
    record.introduction.nonce = "   ";
    // Equal times in the past break two rules, the window and the expiry; the window is reported
    // first.
    record.introduction.issued_at_unix = now - 10;
    record.introduction.expires_at_unix = now - 10;
    record.olvane_issuer_id = "\xe3\x80\x80";  // ideographic space
    record.seat_entitlement_id = "";
    record.signature_b64 = " ";
    crypto::PublicKey key{};
    key[0] = 2;  // y = 2 has no x on the curve
    ASSERT_EQ(verify(record, key), "Introduction(WrongSchema)");

    using Step = std::pair<std::function<void()>, std::string>;
    // The changes build on each other through references, so the steps cannot be reordered. With
    // only the issue time restored, the window is valid but over, hence Expired. The signature of
    // 64 bytes has 88 characters; cutting it to 86 takes off the "==", yet the key is reported
    // first because it is checked before the signature is decoded. Once the key is right, the bad
    // encoding shows, then lengths of 63 and 65 bytes, then a well-formed signature that belongs
    // to another nonce.
    const Step steps[] = {
        {[&] { record.introduction.schema = good.introduction.schema; }, "Introduction(WrongPurpose)"},
        {[&] { record.introduction.purpose = good.introduction.purpose; },
         "Introduction(EmptyIntroductionId)"},
        {[&] { record.introduction.introduction_id = good.introduction.introduction_id; },
         "Introduction(EmptySeatId)"},
        {[&] { record.introduction.from_seat_id = good.introduction.from_seat_id; },
         "Introduction(EmptyNonce)"},
        {[&] { record.introduction.nonce = good.introduction.nonce; }, "Introduction(InvalidTimeWindow)"},
        {[&] { record.introduction.issued_at_unix = good.introduction.issued_at_unix; },
         "Introduction(Expired)"},
        {[&] { record.introduction.expires_at_unix = good.introduction.expires_at_unix; },
         "EmptyOlvaneIssuerId"},
        {[&] { record.olvane_issuer_id = good.olvane_issuer_id; }, "EmptySeatEntitlementId"},
        {[&] { record.seat_entitlement_id = good.seat_entitlement_id; }, "EmptySignature"},
        {[&] { record.signature_b64 = good.signature_b64.substr(0, 86); }, "InvalidPublicKey"},
        {[&] { key = issuer_key(); }, "InvalidSignatureEncoding"},
        {[&] { record.signature_b64 = crypto::base64_encode(std::string(63, 'x')); },
         "InvalidSignatureLength"},
        {[&] { record.signature_b64 = crypto::base64_encode(std::string(65, 'x')); },
         "InvalidSignatureLength"},
        {[&] { record.signature_b64 = vectors::sign(vectors::Body{.nonce = "other"}).signature_b64; },
         "InvalidSignature"},
        {[&] { record.signature_b64 = good.signature_b64; }, "ok"},
    };
    for (const auto& [change, expected] : steps) {
        change();
        EXPECT_EQ(verify(record, key), expected);
    }
}

// The record has two faults: its valid window ended a second ago, and its signature comes from
// another body. The expiry is checked first and must be the one reported.
TEST(OlvaneIntroduction, ExpiredRecordWithBadSignatureReportsExpired) {
    vectors::Body body;
    body.expires_at_unix = now - 1;
    body.issued_at_unix = now - 100;
    auto record = parsed(vectors::sign(body).canonical);
    record.signature_b64 = vectors::sign(vectors::Body{}).signature_b64;
    EXPECT_EQ(verify(record), "Introduction(Expired)");
}

TEST(SecureIntroduction, TimeWindowEdges) {
    // The other fields are valid, so only the times can fail. Each check overwrites the two fives.
    secure_introduction::SecureIntroduction body{
        "ferrolin-introduction-v1", "i", "s", "establish-contact", 5, 5, "n"};
    auto check = [&](std::uint64_t issued, std::uint64_t expires) {
        body.issued_at_unix = issued;
        body.expires_at_unix = expires;
        auto result = secure_introduction::validate_secure_introduction(body, now);
        return result ? std::string("ok") : std::string(secure_introduction::name(result.error()));
    };
    // A window that ends when it starts is invalid, and this comes before the fact that it is also
    // over.
    EXPECT_EQ(check(now - 5, now - 5), "InvalidTimeWindow");
    EXPECT_EQ(check(now - 5, now + 1), "ok");
    // The end itself is already outside: with expiry at now the record has expired, and now + 1 is
    // the earliest that passes.
    EXPECT_EQ(check(now - 5, now), "Expired");
    EXPECT_EQ(check(now + 1000000, now + 2000000), "ok");  // an issue time in the future is fine
}

TEST(OlvaneIntroduction, SeatBindingComesAfterTheSignature) {
    const auto record = parsed(vectors::sign(vectors::Body{}).canonical);
    auto bound = [&](const OlvaneAuthorizedIntroduction& r, const std::string& seat) {
        return result_text(
            olvane_introduction::verify_olvane_authorized_introduction(r, seat, now, issuer_key()));
    };
    EXPECT_EQ(bound(record, "seat-remote"), "ok");
    // Seat ids are compared byte for byte, with no folding of case and no trimming.
    EXPECT_EQ(bound(record, "Seat-remote"), "SeatBindingMismatch");
    EXPECT_EQ(bound(record, "seat-remote "), "SeatBindingMismatch");
    // This record has a changed nonce and is also checked against the wrong seat. The signature
    // error has to win, because a seat id means nothing until the signature holds.
    auto forged = record;
    forged.introduction.nonce = "changed";
    EXPECT_EQ(bound(forged, "someone-else"), "InvalidSignature");
}

TEST(OlvaneIntroduction, StrictReaderRefusesWhatIsNotOneRecord) {
    const auto canonical = vectors::sign(vectors::Body{}).canonical;
    const std::string inner_start = "{\"introduction\":{";
    // The helpers below cut the text by this start, so they depend on its exact form.
    ASSERT_EQ(canonical.rfind(inner_start, 0), 0u);
    // The new member goes in front, so the record's own field of that name is the one that comes
    // second.
    auto outer = [&](const std::string& member) { return "{" + member + "," + canonical.substr(1); };
    auto inner = [&](const std::string& member) {
        return inner_start + member + "," + canonical.substr(inner_start.size());
    };
    // If the text to replace were not found, replace would throw for its position, so a case
    // cannot quietly test an unchanged record.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = canonical;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Each row pairs a text with a part of the message it must cause. Numbers are judged by how
    // they are written: 1700000000.0 and 1e3 are whole values but count as floating point, and
    // 18446744073709551616 is 2^64, one more than the field can hold. The row with "x" makes the
    // introduction a 5 and moves its old members under an unlisted key, so the text stays valid
    // JSON and only the type is wrong.
    const std::pair<std::string, std::string> refused[] = {
        {outer("\"olvane_issuer_id\":\"x\""), "duplicate field `olvane_issuer_id`"},
        {inner("\"nonce\":\"x\""), "duplicate field `nonce`"},
        {replaced(",\"nonce\":\"nonce-1\"", ""), "missing field `nonce`"},
        {replaced("\"issued_at_unix\":1700000000", "\"issued_at_unix\":1700000000.0"),
         "invalid type: floating point `1700000000.0`, expected u64"},
        {replaced("\"issued_at_unix\":1700000000", "\"issued_at_unix\":\"1700000000\""), "expected u64"},
        {replaced("\"issued_at_unix\":1700000000", "\"issued_at_unix\":-1"), "expected u64"},
        {replaced("\"issued_at_unix\":1700000000", "\"issued_at_unix\":18446744073709551616"),
         "expected u64"},
        {replaced("\"issued_at_unix\":1700000000", "\"issued_at_unix\":1e3"), "expected u64"},
        {replaced("\"nonce\":\"nonce-1\"", "\"nonce\":7"), "expected a string"},
        {replaced("\"olvane_issuer_id\":\"olvane-issuer-1\"", "\"olvane_issuer_id\":null"),
         "expected a string"},
        {canonical + " x", "parse error"},
        {canonical + canonical, "parse error"},
        {"\xEF\xBB\xBF" + canonical, "byte-order mark"},  // the platform reader would skip it
        {"[{}, \"a\", \"b\"]",
         "invalid length 3, expected struct OlvaneAuthorizedIntroduction with 4 elements"},
        {"[[\"a\",\"b\",\"c\",\"d\",1,2], \"a\", \"b\", \"c\"]",
         "invalid length 6, expected struct SecureIntroduction with 7 elements"},
        {"\"text\"", "invalid type: string \"text\", expected struct OlvaneAuthorizedIntroduction"},
        {replaced(inner_start, "{\"introduction\":5,\"x\":{"), "expected struct SecureIntroduction"},
        {"", "parse error"},
    };
    for (const auto& [text, error] : refused) {
        auto record = olvane_introduction::parse(text);
        ASSERT_FALSE(record) << text;
        EXPECT_EQ(record.error().kind(), error::Kind::json) << text;
        // Looks for the expected words anywhere in the message, which may have more around them.
        EXPECT_NE(record.error().text().find(error), std::string::npos)
            << text << " -> " << record.error().text();
    }
    // Unlisted keys are ignored even when repeated, and the largest integer fits.
    const std::string accepted[] = {
        outer("\"extra\":1,\"extra\":2"),
        inner("\"extra\":{\"nonce\":1,\"nonce\":2}"),
        replaced("\"expires_at_unix\":4102444800", "\"expires_at_unix\":18446744073709551615"),
        canonical + " \t\r\n",
    };
    // The nonce repeated inside "extra" is no duplicate, because the value of an unlisted key is
    // not looked into. 18446744073709551615 is 2^64 - 1, the top of the range. White space may
    // follow the record, unlike other text.
    for (const auto& text : accepted) EXPECT_TRUE(olvane_introduction::parse(text)) << text;
}

TEST(OlvaneIntroduction, DuplicateInsideTheArrayFormIsRefused) {
    auto vector = vectors::sign(vectors::Body{});
    // The ordered form keeps the members in the order they were written when it is turned back
    // into text.
    auto body = nlohmann::ordered_json::parse(vector.canonical)["introduction"].dump();
    // Drops the closing brace to append a second schema, then wraps the object as the first of the
    // array's four elements. The outer form being an array must not switch off the check for
    // duplicates inside.
    std::string text = "[" + body.substr(0, body.size() - 1) + ",\"schema\":\"x\"}, \"a\", \"b\", \"c\"]";
    auto record = olvane_introduction::parse(text);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().text(), "duplicate field `schema`");
}

TEST(OlvaneIntroduction, NameTexts) {
    // An error from the inner checks is shown wrapped in "Introduction(...)", while the record's
    // own errors appear by their bare names.
    const std::pair<OlvaneIntroductionError, std::string> cases[] = {
        {OlvaneIntroductionError::of(SecureIntroductionError::Expired), "Introduction(Expired)"},
        {OlvaneIntroductionError::of(SecureIntroductionError::WrongSchema), "Introduction(WrongSchema)"},
        {OlvaneIntroductionError::of(Variant::SeatBindingMismatch), "SeatBindingMismatch"},
        {OlvaneIntroductionError::of(Variant::Serialization), "Serialization"},
        {OlvaneIntroductionError::of(Variant::InvalidSignatureEncoding), "InvalidSignatureEncoding"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(olvane_introduction::name_text(error), text);
}

TEST(OlvaneIntroduction, SignedBytesOfTextThatIsNotUtf8FailAsSerialization) {
    auto record = parsed(vectors::sign(vectors::Body{}).canonical);
    // The byte FF cannot occur in UTF-8. It is put in after parsing, so it is the building of the
    // signed bytes that meets it.
    record.introduction.nonce = "bad \xff";
    auto bytes = olvane_introduction::signed_bytes(record);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().variant, Variant::Serialization);
    // The nonce is not blank and passes the earlier checks; verification then reports that the
    // bytes could not be built, not a bad signature.
    EXPECT_EQ(verify(record), "Serialization");
}

TEST(OlvaneIntroduction, VerifyingKeyText) {
    // A key is 32 bytes, so 31 and 33 test both sides. Its text has 44 characters, the last one
    // "=". Cutting it to 43 breaks the encoding, and that error carries the Base64 reader's
    // message instead of a key code.
    const std::pair<std::string, std::string> cases[] = {
        {crypto::base64_encode(std::string(31, 'k')), "INTRODUCTION_PUBLIC_KEY_LENGTH_INVALID"},
        {crypto::base64_encode(std::string(33, 'k')), "INTRODUCTION_PUBLIC_KEY_LENGTH_INVALID"},
        {vectors::public_key_b64().substr(0, 43), "Invalid Base64 encoding"},
        {"", "INTRODUCTION_PUBLIC_KEY_LENGTH_INVALID"},
    };
    for (const auto& [text, error] : cases)
        EXPECT_EQ(olvane_introduction::decode_public_key(text).error().text(), error);
    // Encoding the key again must give the text it came from, so decoding neither changes nor
    // reorders its bytes.
    EXPECT_EQ(crypto::base64_encode(issuer_key()), vectors::public_key_b64());
}

}  // namespace
