// A received introduction file turned into a decision: presented (verified and described),
// declined (the same, leaving no trace) or accepted (one contact relationship file that
// makes the introduced seat a saved contact). Also the format and reading rules of those files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "contacts/olvane_introduction.h"
#include "platform/error.h"

namespace inbound_introduction {

inline constexpr std::string_view remote_verify_failed = "REMOTE_INTRODUCTION_VERIFY_FAILED:";
inline constexpr std::string_view self_contact_not_permitted = "SELF_CONTACT_NOT_PERMITTED";
inline constexpr std::string_view contact_id_not_filename_safe = "CONTACT_ID_NOT_FILENAME_SAFE";
inline constexpr std::string_view clock_before_1970 = "SYSTEM_CLOCK_BEFORE_1970";
inline constexpr std::string_view relationship_schema_v2 = "ferrolin-contact-relationship-v2";
inline constexpr std::string_view relationship_shape_name = "ContactRelationship";
// An introduction file is read whole; nothing genuine comes near this size (invitation
// texts and QR codes carry at most 64 KiB).
inline constexpr std::size_t introduction_file_cap_bytes = 1024 * 1024;
// What the readers of the Contacts folder examine per call.
inline constexpr std::size_t relationship_entries_max = 1000;
inline constexpr std::uintmax_t relationship_file_cap_bytes = 65536;

struct PresentedIntroduction {
    olvane_introduction::OlvaneAuthorizedIntroduction introduction;
    std::filesystem::path path;  // as the caller gave it
    std::string sha256;          // of the file's bytes, lower-case hexadecimal
};

// Declaration order is the key order of the relationship file.
struct ContactRelationship {
    std::string schema;
    std::string contact_id;
    std::string seat_a_id;
    std::string seat_b_id;
    std::string introducing_seat_id;
    std::string accepted_by_seat_id;
    std::string introducing_seat_entitlement_id;
    std::string source_introduction_id;
    std::string source_introduction_sha256;
    std::uint64_t accepted_at_unix = 0;

    bool operator==(const ContactRelationship&) const = default;
};

error::Result<PresentedIntroduction> present_introduction(const std::filesystem::path& path);
// Declining is presenting: nothing is written, moved or deleted.
error::Result<PresentedIntroduction> decline_introduction(const std::filesystem::path& path);
// Verifies the file again and writes the relationship file, failing when one exists.
error::Result<std::pair<ContactRelationship, std::filesystem::path>> accept_introduction(
    const std::filesystem::path& path);

// The Contacts folder of the data directory; path arithmetic only.
error::Result<std::filesystem::path> contacts_directory();

// The two seat ids in order: shorter-is-smaller byte order over unsigned bytes.
std::pair<std::string, std::string> seat_order(std::string_view one, std::string_view other);
// "contact-" and the first 32 hexadecimal digits of the pair's SHA-256.
std::string contact_id(std::string_view one, std::string_view other);

// The relationship file's content: pretty JSON (two-space indent) and one line feed.
std::string to_file_text(const ContactRelationship& relationship);
// The reading form: object or ten-element array, the listed keys once each, others ignored.
error::Result<ContactRelationship> parse_relationship(std::string_view text);

}  // namespace inbound_introduction
