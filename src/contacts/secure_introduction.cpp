/*
 * Converts an introduction between its struct and JSON, and judges separately whether its content
 * is acceptable at a given time. Reading checks only the shape: which fields are there and of what
 * type. A record that parses may therefore still have the wrong schema or be expired, so a caller
 * must also run the validation before relying on it. Field order is shared by the struct, the
 * writer and the reader.
 */
#include "contacts/secure_introduction.h"

#include <array>

#include "entry/beta_authority.h"

namespace secure_introduction {

namespace {

// Positions matter: from_json reads by index, and the array form of the record is matched by
// position alone. Moving a name here without changing those indices would read one field as
// another.
constexpr std::array<std::string_view, 7> fields = {
    "schema", "introduction_id", "from_seat_id", "purpose", "issued_at_unix", "expires_at_unix", "nonce",
};

// Text that is not UTF-8 cannot come from a parsed record; it counts as holding something.
bool blank(std::string_view text) {
    // The UTF-8 test comes first, so trimming sees only valid text. A string of spaces is blank.
    return beta_authority::valid_utf8(text) && beta_authority::trim_white_space(text).empty();
}

}  // namespace

std::string_view name(SecureIntroductionError error) {
    switch (error) {
        case SecureIntroductionError::WrongSchema:
            return "WrongSchema";
        case SecureIntroductionError::WrongPurpose:
            return "WrongPurpose";
        case SecureIntroductionError::EmptyIntroductionId:
            return "EmptyIntroductionId";
        case SecureIntroductionError::EmptySeatId:
            return "EmptySeatId";
        case SecureIntroductionError::EmptyNonce:
            return "EmptyNonce";
        case SecureIntroductionError::InvalidTimeWindow:
            return "InvalidTimeWindow";
        case SecureIntroductionError::Expired:
            return "Expired";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "WrongSchema";
}

std::expected<void, SecureIntroductionError> validate_secure_introduction(
    const SecureIntroduction& introduction, std::uint64_t now) {
    using E = SecureIntroductionError;
    // Schema and purpose are compared exactly, before anything else is looked at: a record that
    // has expired and also has the wrong schema reports WrongSchema.
    if (introduction.schema != schema_v1) return std::unexpected(E::WrongSchema);
    if (introduction.purpose != purpose_establish_contact) return std::unexpected(E::WrongPurpose);
    if (blank(introduction.introduction_id)) return std::unexpected(E::EmptyIntroductionId);
    if (blank(introduction.from_seat_id)) return std::unexpected(E::EmptySeatId);
    if (blank(introduction.nonce)) return std::unexpected(E::EmptyNonce);
    // The window must have some length: issued 1000 and expires 1000 is refused. The expiry second
    // itself is already too late, so with expires 1000 a now of 999 passes and 1000 gives Expired.
    if (introduction.issued_at_unix >= introduction.expires_at_unix)
        return std::unexpected(E::InvalidTimeWindow);
    // The issue time is never compared with now: a clock behind the service's is no reason to refuse.
    if (now >= introduction.expires_at_unix) return std::unexpected(E::Expired);
    return {};
}

// The ordered type keeps members as inserted, where plain nlohmann::json would sort them by name.
// Reordering these assignments changes the serialised bytes, and with them what a signature
// covers.
nlohmann::ordered_json to_json(const SecureIntroduction& introduction) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["schema"] = introduction.schema;
    out["introduction_id"] = introduction.introduction_id;
    out["from_seat_id"] = introduction.from_seat_id;
    out["purpose"] = introduction.purpose;
    out["issued_at_unix"] = introduction.issued_at_unix;
    out["expires_at_unix"] = introduction.expires_at_unix;
    out["nonce"] = introduction.nonce;
    return out;
}

std::string to_compact_json(const SecureIntroduction& introduction) {
    return to_json(introduction).dump();
}

error::Result<SecureIntroduction> from_json(const strict_json::Document& document,
                                            const nlohmann::json& value, strict_json::Path path) {
    auto record = strict_json::Record::open(document, value, std::move(path), shape_name, fields);
    if (!record) return std::unexpected(record.error());
    SecureIntroduction out;
    // Targets for fields 0 to 3, in the same order as the names in the table above.
    std::string* texts[] = {&out.schema, &out.introduction_id, &out.from_seat_id, &out.purpose};
    for (std::size_t i = 0; i < 4; ++i) {
        auto text = record->text(i);
        if (!text) return std::unexpected(text.error());
        *texts[i] = std::move(*text);
    }
    // The times are fields 4 and 5 and the nonce is field 6, read in that order so that the
    // earliest field of a wrong type is the one reported.
    auto issued = record->unsigned64(4);
    if (!issued) return std::unexpected(issued.error());
    auto expires = record->unsigned64(5);
    if (!expires) return std::unexpected(expires.error());
    auto nonce = record->text(6);
    if (!nonce) return std::unexpected(nonce.error());
    out.issued_at_unix = *issued;
    out.expires_at_unix = *expires;
    out.nonce = std::move(*nonce);
    return out;
}

}  // namespace secure_introduction
