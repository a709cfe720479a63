/*
 * Turns an introduction file into a checked record and, on acceptance, into one JSON file that
 * stands for the pair of seats. Presenting reads, parses and verifies in that order, and accepting
 * runs the same steps again before it compares seat ids and builds the relationship. The contact
 * id is computed from the two seat ids alone, so accepting a second introduction between the same
 * seats aims at the same file name. Errors come back as values, and the first one ends the work.
 */
#include "contacts/inbound_introduction.h"

#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "entry/beta_authority.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/local_app_data.h"
#include "platform/settings.h"
#include "platform/strict_json.h"

namespace inbound_introduction {

namespace {

// Part of the hash input of every contact id. Changing it gives each pair a new id and so a new
// file name.
constexpr std::string_view contact_id_domain = "ferrolin-contact-v2";

// The position matters as well as the name: parse_relationship reads fields 0 to 8 as text and
// field 9 as a number. Its list of targets must change together with this one.
constexpr std::array<std::string_view, 10> relationship_fields = {
    "schema",
    "contact_id",
    "seat_a_id",
    "seat_b_id",
    "introducing_seat_id",
    "accepted_by_seat_id",
    "introducing_seat_entitlement_id",
    "source_introduction_id",
    "source_introduction_sha256",
    "accepted_at_unix",
};

// The sign test keeps a negative count from wrapping to a huge unsigned value. The cast to seconds
// drops fractions towards zero, so half a second before 1970 still counts as 0.
error::Result<std::uint64_t> now_unix() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    if (seconds < 0) return error::fail(std::string(clock_before_1970));
    return static_cast<std::uint64_t>(seconds);
}

// Appends the length as eight bytes, highest first, whatever the width of size_t: 300 becomes six
// zero bytes, then 0x01 and 0x2C.
void append_length(std::string& out, std::size_t length) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out += static_cast<char>((static_cast<std::uint64_t>(length) >> shift) & 0xff);
}

}  // namespace

error::Result<std::filesystem::path> contacts_directory() {
    auto data = local_app_data::data_directory();
    if (!data) return error::fail(std::string(beta_authority::localappdata_not_available));
    return *data / "Contacts";
}

error::Result<PresentedIntroduction> present_introduction(const std::filesystem::path& path) {
    auto bytes = files::read(path, introduction_file_cap_bytes);
    if (!bytes) return std::unexpected(bytes.error());
    auto record = olvane_introduction::parse(*bytes);
    if (!record) return std::unexpected(record.error());
    auto now = now_unix();
    if (!now) return std::unexpected(now.error());
    auto key = olvane_introduction::decode_public_key(settings::introduction_key());
    if (!key) return std::unexpected(key.error());
    // No seat binding: the introduction names the other seat.
    if (auto verified = olvane_introduction::verify_olvane_introduction(*record, *now, *key); !verified)
        return error::fail(std::string(remote_verify_failed) +
                           olvane_introduction::name_text(verified.error()));
    // The digest is taken over the bytes already in memory, the ones that were parsed, so it
    // matches the record even if the file has changed on disk since.
    return PresentedIntroduction{std::move(*record), path, crypto::hex(crypto::sha256(*bytes))};
}

error::Result<PresentedIntroduction> decline_introduction(const std::filesystem::path& path) {
    return present_introduction(path);
}

// Swapping the arguments gives the same pair, which is what lets both seats arrive at one contact
// id: ("b", "a") and ("a", "b") both return "a", "b".
std::pair<std::string, std::string> seat_order(std::string_view one, std::string_view other) {
    // std::char_traits<char> compares as unsigned char, and a prefix sorts first.
    if (one.compare(other) <= 0) return {std::string(one), std::string(other)};
    return {std::string(other), std::string(one)};
}

// Hashes the domain, a zero byte, then each id behind its length. The lengths keep ("ab", "c")
// apart from ("a", "bc"), which would otherwise join to the same bytes. For ids of 2 and 1
// characters the input is 19 + 1 + 8 + 2 + 8 + 1 = 39 bytes. The result has 40 characters whatever
// the ids' lengths.
std::string contact_id(std::string_view one, std::string_view other) {
    auto [seat_a, seat_b] = seat_order(one, other);
    std::string input(contact_id_domain);
    // Must stay a single char: appending the string literal "\0" would add nothing.
    input += '\0';
    append_length(input, seat_a.size());
    input += seat_a;
    append_length(input, seat_b.size());
    input += seat_b;
    return "contact-" + crypto::hex(crypto::sha256(input)).substr(0, 32);
}

// An ordered_json object writes its keys in the order they are assigned here, where a plain json
// object would sort them. The dump throws when a string is not valid UTF-8, so a caller has to be
// ready for that.
std::string to_file_text(const ContactRelationship& r) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["schema"] = r.schema;
    out["contact_id"] = r.contact_id;
    out["seat_a_id"] = r.seat_a_id;
    out["seat_b_id"] = r.seat_b_id;
    out["introducing_seat_id"] = r.introducing_seat_id;
    out["accepted_by_seat_id"] = r.accepted_by_seat_id;
    out["introducing_seat_entitlement_id"] = r.introducing_seat_entitlement_id;
    out["source_introduction_id"] = r.source_introduction_id;
    out["source_introduction_sha256"] = r.source_introduction_sha256;
    out["accepted_at_unix"] = r.accepted_at_unix;
    return out.dump(2) + "\n";
}

error::Result<ContactRelationship> parse_relationship(std::string_view text) {
    auto document = strict_json::parse(text);
    if (!document) return std::unexpected(document.error());
    auto record = strict_json::Record::open(*document, document->root, {}, relationship_shape_name,
                                            relationship_fields);
    if (!record) return std::unexpected(record.error());
    ContactRelationship out;
    // Targets in the order of relationship_fields, so that index i means the same field in both
    // lists.
    std::string* texts[] = {&out.schema,
                            &out.contact_id,
                            &out.seat_a_id,
                            &out.seat_b_id,
                            &out.introducing_seat_id,
                            &out.accepted_by_seat_id,
                            &out.introducing_seat_entitlement_id,
                            &out.source_introduction_id,
                            &out.source_introduction_sha256};
    // Runs over the nine texts only; index 9, the acceptance time, is read as a number below.
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        auto value = record->text(i);
        if (!value) return std::unexpected(value.error());
        *texts[i] = std::move(*value);
    }
    auto accepted = record->unsigned64(9);
    if (!accepted) return std::unexpected(accepted.error());
    out.accepted_at_unix = *accepted;
    return out;
}

// Takes the path and not an earlier PresentedIntroduction, so the introduction is verified against
// the time of acceptance, however long ago it was shown.
error::Result<std::pair<ContactRelationship, std::filesystem::path>> accept_introduction(
    const std::filesystem::path& path) {
    auto presented = present_introduction(path);
    if (!presented) return std::unexpected(presented.error());
    auto own_id = beta_authority::load_installation_id();
    if (!own_id) return std::unexpected(own_id.error());
    const auto& introduction = presented->introduction;
    const std::string& other_id = introduction.introduction.from_seat_id;
    if (other_id == *own_id) return error::fail(std::string(self_contact_not_permitted));

    auto [seat_a, seat_b] = seat_order(*own_id, other_id);
    auto accepted_at = now_unix();
    if (!accepted_at) return std::unexpected(accepted_at.error());
    // The sorted seats and the roles are separate facts. With own id "m" and the other seat "c",
    // seat_a_id is "c" and seat_b_id is "m", while introducing_seat_id is "c" and
    // accepted_by_seat_id is "m".
    ContactRelationship relationship{
        .schema = std::string(relationship_schema_v2),
        .contact_id = contact_id(*own_id, other_id),
        .seat_a_id = seat_a,
        .seat_b_id = seat_b,
        .introducing_seat_id = other_id,
        .accepted_by_seat_id = *own_id,
        .introducing_seat_entitlement_id = introduction.seat_entitlement_id,
        .source_introduction_id = introduction.introduction.introduction_id,
        .source_introduction_sha256 = presented->sha256,
        .accepted_at_unix = *accepted_at,
    };
    // The id becomes a file name below, so this test has to come before any path is built from it.
    if (!files::safe_name(relationship.contact_id))
        return error::fail(std::string(contact_id_not_filename_safe));

    auto folder = contacts_directory();
    if (!folder) return std::unexpected(folder.error());
    if (auto made = files::create_directories(*folder); !made) return std::unexpected(made.error());
    std::string text;
    // Turns the exception of the JSON dump into an error value, so callers have one way to learn
    // of a failure.
    try {
        text = to_file_text(relationship);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(error::Error::json(e.what()));
    }
    auto target = *folder / (relationship.contact_id + ".json");
    if (auto written = files::publish_once(target, text); !written) return std::unexpected(written.error());
    // The relationship can be moved out now because the target path and the text were made from it
    // earlier.
    return std::pair{std::move(relationship), std::move(target)};
}

}  // namespace inbound_introduction
