#include "contacts/olvane_introduction.h"

#include <sodium.h>

#include <array>

#include "entry/beta_authority.h"

namespace olvane_introduction {

namespace {

using secure_introduction::SecureIntroductionError;
using Variant = OlvaneIntroductionError::Variant;

constexpr std::array<std::string_view, 4> fields = {"introduction", "olvane_issuer_id", "seat_entitlement_id",
                                                    "signature_b64"};

bool blank(std::string_view text) {
    return beta_authority::valid_utf8(text) && beta_authority::trim_white_space(text).empty();
}

std::unexpected<OlvaneIntroductionError> failure(Variant variant) {
    return std::unexpected(OlvaneIntroductionError::of(variant));
}

// Arithmetic modulo p = 2^255 - 19, only to tell whether 32 bytes decode to a curve point.
// Sixteen 16-bit limbs keep every product sum inside 64 bits; speed does not matter here.
namespace field {

using Element = std::array<std::uint64_t, 16>;  // little-endian limbs, each below 2^16 when normalised

constexpr Element p = {0xffed, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,
                       0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0x7fff};

Element from_bytes(const unsigned char* bytes) {
    Element out{};
    for (std::size_t i = 0; i < 16; ++i) out[i] = bytes[2 * i] | (std::uint64_t(bytes[2 * i + 1]) << 8);
    return out;
}

// Carries limbs into range; what leaves the top limb is worth 2^256, that is 38.
Element normalised(Element a) {
    for (;;) {
        std::uint64_t carry = 0;
        for (auto& limb : a) {
            limb += carry;
            carry = limb >> 16;
            limb &= 0xffff;
        }
        if (carry == 0) return a;
        a[0] += 38 * carry;
    }
}

bool at_least(const Element& a, const Element& b) {
    for (std::size_t i = 16; i-- > 0;)
        if (a[i] != b[i]) return a[i] > b[i];
    return true;
}

Element minus(const Element& a, const Element& b) {  // a >= b, both normalised
    Element out{};
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        std::int64_t limb = std::int64_t(a[i]) - std::int64_t(b[i]) - borrow;
        borrow = limb < 0;
        out[i] = std::uint64_t(limb + (borrow << 16));
    }
    return out;
}

Element canonical(Element a) {
    a = normalised(a);
    while (at_least(a, p)) a = minus(a, p);
    return a;
}

Element add(const Element& a, const Element& b) {
    Element out{};
    for (std::size_t i = 0; i < 16; ++i) out[i] = a[i] + b[i];
    return normalised(out);
}

Element subtract(const Element& a, const Element& b) {
    return add(a, minus(p, canonical(b)));
}

Element multiply(const Element& a, const Element& b) {
    std::array<std::uint64_t, 32> wide{};
    for (std::size_t i = 0; i < 16; ++i)
        for (std::size_t j = 0; j < 16; ++j) wide[i + j] += a[i] * b[j];
    Element out{};
    for (std::size_t i = 0; i < 16; ++i) out[i] = wide[i] + 38 * wide[i + 16];
    return normalised(out);
}

// `exponent` as 32 little-endian bytes.
Element power(const Element& base, const std::array<unsigned char, 32>& exponent) {
    Element result{1};
    for (std::size_t bit = 256; bit-- > 0;) {
        result = multiply(result, result);
        if ((exponent[bit / 8] >> (bit % 8)) & 1) result = multiply(result, base);
    }
    return result;
}

}  // namespace field

// A compressed Edwards point names the curve point (x, y) when x^2 = (y^2 - 1) / (d y^2 + 1)
// has a solution, that is when (y^2 - 1)(d y^2 + 1) is a square (d y^2 + 1 is never zero).
// A y at or above p is taken modulo p, as the usual decompression does.
bool is_curve_point(const crypto::PublicKey& key) {
    static constexpr std::array<unsigned char, 32> d_bytes = {
        0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41, 0x41, 0x4d, 0x0a, 0x70, 0x00,
        0x98, 0xe8, 0x79, 0x77, 0x79, 0x40, 0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};
    // (p - 1) / 2: Euler's criterion gives 1 for squares, 0 for zero, p - 1 otherwise.
    static constexpr std::array<unsigned char, 32> half_order = {
        0xf6, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f};
    std::array<unsigned char, 32> y_bytes{};
    std::copy(key.begin(), key.end(), y_bytes.begin());
    y_bytes[31] &= 0x7f;  // the sign of x
    field::Element y = field::from_bytes(y_bytes.data());
    field::Element one{1};
    field::Element y2 = field::multiply(y, y);
    field::Element u = field::subtract(y2, one);
    field::Element v = field::add(field::multiply(field::from_bytes(d_bytes.data()), y2), one);
    field::Element chi = field::canonical(field::power(field::multiply(u, v), half_order));
    return chi == field::Element{} || chi == one;
}

// A point whose multiple by the cofactor 8 is the neutral element. Such a key would verify
// forged signatures under a laxer check; libsodium refuses it at verification, but a
// configured key is judged when it is decoded. A key that is not a point is left to the
// verification, which names it.
bool has_small_order(const crypto::PublicKey& key) {
    if (sodium_is_zero(key.data(), key.size())) return true;
    std::array<unsigned char, crypto_core_ed25519_BYTES> multiple{};
    std::copy(key.begin(), key.end(), multiple.begin());
    for (int doubling = 0; doubling < 3; ++doubling)
        if (crypto_core_ed25519_add(multiple.data(), multiple.data(), multiple.data()) != 0) return false;
    constexpr std::array<unsigned char, crypto_core_ed25519_BYTES> neutral = {1};
    return multiple == neutral;
}

}  // namespace

std::string name_text(const OlvaneIntroductionError& error) {
    switch (error.variant) {
        case Variant::Introduction:
            return "Introduction(" + std::string(secure_introduction::name(error.introduction)) + ")";
        case Variant::EmptyOlvaneIssuerId:
            return "EmptyOlvaneIssuerId";
        case Variant::EmptySeatEntitlementId:
            return "EmptySeatEntitlementId";
        case Variant::EmptySignature:
            return "EmptySignature";
        case Variant::SeatBindingMismatch:
            return "SeatBindingMismatch";
        case Variant::InvalidPublicKey:
            return "InvalidPublicKey";
        case Variant::InvalidSignatureEncoding:
            return "InvalidSignatureEncoding";
        case Variant::InvalidSignatureLength:
            return "InvalidSignatureLength";
        case Variant::InvalidSignature:
            return "InvalidSignature";
        case Variant::Serialization:
            return "Serialization";
    }
    return "Serialization";
}

std::expected<std::string, OlvaneIntroductionError> signed_bytes(const OlvaneAuthorizedIntroduction& record) {
    try {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["introduction"] = secure_introduction::to_json(record.introduction);
        out["olvane_issuer_id"] = record.olvane_issuer_id;
        out["seat_entitlement_id"] = record.seat_entitlement_id;
        // Compact, with every non-ASCII character as its UTF-8 bytes and the control
        // characters as \b \t \n \f \r or \u00xx in lower case: the signer's own form.
        return out.dump();
    } catch (const nlohmann::json::exception&) {
        return failure(Variant::Serialization);
    }
}

Verification verify_olvane_introduction(const OlvaneAuthorizedIntroduction& record, std::uint64_t now,
                                        const crypto::PublicKey& key) {
    // The body comes first, so an expired record reports Expired whatever its signature.
    if (auto body = secure_introduction::validate_secure_introduction(record.introduction, now); !body)
        return std::unexpected(OlvaneIntroductionError::of(body.error()));
    if (blank(record.olvane_issuer_id)) return failure(Variant::EmptyOlvaneIssuerId);
    if (blank(record.seat_entitlement_id)) return failure(Variant::EmptySeatEntitlementId);
    if (blank(record.signature_b64)) return failure(Variant::EmptySignature);
    if (!is_curve_point(key)) return failure(Variant::InvalidPublicKey);
    auto signature_bytes = crypto::base64_decode(record.signature_b64);
    if (!signature_bytes) return failure(Variant::InvalidSignatureEncoding);
    if (signature_bytes->size() != crypto::signature_bytes) return failure(Variant::InvalidSignatureLength);
    auto message = signed_bytes(record);
    if (!message) return std::unexpected(message.error());
    crypto::Signature signature{};
    std::copy(signature_bytes->begin(), signature_bytes->end(), signature.begin());
    // libsodium also refuses small-order keys and R values and non-canonical encodings.
    if (!crypto::verify(key, *message, signature)) return failure(Variant::InvalidSignature);
    return {};
}

Verification verify_olvane_authorized_introduction(const OlvaneAuthorizedIntroduction& record,
                                                   std::string_view expected_seat_id, std::uint64_t now,
                                                   const crypto::PublicKey& key) {
    if (auto verified = verify_olvane_introduction(record, now, key); !verified) return verified;
    if (record.introduction.from_seat_id != expected_seat_id) return failure(Variant::SeatBindingMismatch);
    return {};
}

error::Result<OlvaneAuthorizedIntroduction> parse(std::string_view text) {
    auto document = strict_json::parse(text);
    if (!document) return std::unexpected(document.error());
    auto record = strict_json::Record::open(*document, document->root, {}, shape_name, fields);
    if (!record) return std::unexpected(record.error());
    OlvaneAuthorizedIntroduction out;
    auto body = secure_introduction::from_json(*document, record->value(0), record->path(0));
    if (!body) return std::unexpected(body.error());
    out.introduction = std::move(*body);
    std::string* texts[] = {&out.olvane_issuer_id, &out.seat_entitlement_id, &out.signature_b64};
    for (std::size_t i = 0; i < 3; ++i) {
        auto value = record->text(i + 1);
        if (!value) return std::unexpected(value.error());
        *texts[i] = std::move(*value);
    }
    return out;
}

error::Result<crypto::PublicKey> decode_public_key(std::string_view base64) {
    auto bytes = crypto::base64_decode(base64);
    if (!bytes) return error::fail(std::string(base64_invalid));
    if (bytes->size() != crypto::public_key_bytes) return error::fail(std::string(public_key_length_invalid));
    crypto::PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    if (has_small_order(key)) return error::fail(std::string(public_key_invalid));
    return key;
}

}  // namespace olvane_introduction
