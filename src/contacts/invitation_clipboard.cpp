/*
 * Carries invitation text to and from the clipboard and reduces errors to small numbers. Pasting
 * and reviewing a file differ only in where the text comes from: both decode it and hand the
 * payload to operator_introduction, which goes on to the accept question. Error numbers depend on
 * the wording of error texts throughout the program, so rewording such a text can change its
 * number.
 */
#include "contacts/invitation_clipboard.h"

#include <array>
#include <utility>

#include "contacts/invitation_text.h"
#include "platform/display/clipboard.h"
#include "platform/display/console_box.h"

namespace invitation_clipboard {

namespace {

// The table of codes in the order it is matched; the JSON kind test sits between 22 and 23.
struct Match {
    // Sought anywhere in the error text, so a code followed by a colon and details still matches.
    std::string_view text;
    int code;
};
constexpr std::array<Match, 3> before_json = {{
    {"INVITATION_EMPTY", 20},
    {"NOT_AN_FERROLIN_INVITATION", 21},
    {"INVITATION_ENCODING_INVALID", 22},
}};
constexpr std::array<Match, 2> code_22 = {{{"INVITATION_FILE_ENCODING", 22}, {"QR_PAYLOAD_NOT_JSON", 22}}};
// Order decides when several texts match: "REMOTE_INTRODUCTION_VERIFY_FAILED:Expired" gives 24 and
// not 26, because "Expired" stands earlier.
constexpr std::array<Match, 10> after_json = {{
    {"INVITATION_TOO_LARGE", 23},
    {"INVITATION_SIZE_INVALID", 23},
    {"CLIPBOARD_TEXT_SIZE_INVALID", 23},
    {"Expired", 24},
    {"EXPIRED", 24},
    {"SELF_CONTACT_NOT_PERMITTED", 25},
    {"REMOTE_INTRODUCTION_VERIFY_FAILED", 26},
    {"CLIPBOARD_HAS_NO_TEXT", 27},
    {"CLIPBOARD_BUSY", 28},
    {"DROP_ONE_INVITATION", 29},
}};

template <std::size_t N>
std::optional<int> first_match(const std::array<Match, N>& table, std::string_view text) {
    for (const auto& match : table)
        if (text.find(match.text) != std::string_view::npos) return match.code;
    return std::nullopt;
}

}  // namespace

// Text goes before kind, except for JSON errors: a permission error whose text contains
// "CLIPBOARD_BUSY" gives 28 and not 31. A JSON error gives 22 even when its text mentions
// "EXPIRED". Whatever matches nothing ends as 32.
int error_code(const error::Error& error) {
    std::string_view text = error.text();
    if (auto code = first_match(before_json, text)) return *code;
    if (auto code = first_match(code_22, text)) return *code;
    if (error.kind() == error::Kind::json) return 22;
    if (auto code = first_match(after_json, text)) return *code;
    if (error.kind() == error::Kind::permission_denied) return 31;
    if (error.kind() == error::Kind::already_exists) return 30;
    return 32;
}

void show_error(bool copy) {
    console_box::show_error(error_caption, copy ? copy_error_text : use_error_text);
}

error::Status write_text(std::string_view text) {
    // The same limit that decode applies, so text too long to be read back is not offered.
    if (text.size() > invitation_text::text_max_bytes)
        return error::fail(std::string(invitation_text::too_large));
    return clipboard::offer(text, owner_failed);
}

error::Result<std::string> text_of_block(std::u16string_view units, std::size_t block_bytes) {
    // A block needs at least the two bytes of its terminator and whole UTF-16 units. The largest
    // size accepted is 180002 bytes, which is 90000 units and the zero.
    if (block_bytes < 2 || block_bytes >= block_limit_bytes || block_bytes % 2 != 0)
        return error::fail(std::string(text_size_invalid));
    // The text ends at the first zero unit and the rest of the block is ignored. A block holding
    // only the zero gives an empty string, which decode later reports as an empty invitation.
    std::size_t end = units.find(u'\0');
    if (end == std::u16string_view::npos) return error::fail(std::string(text_unterminated));
    auto text = invitation_text::utf16_to_utf8(units.substr(0, end));
    if (!text) return error::fail(std::string(text_invalid));
    return std::move(*text);
}

error::Result<std::string> read_text() {
    auto block = clipboard::read();
    if (!block) return std::unexpected(block.error());
    // A successful read may still hold no text, which is a separate case from a failed read.
    if (!*block) return error::fail(std::string(has_no_text));
    const std::u16string& units = **block;
    return text_of_block(units, units.size() * sizeof(char16_t));
}

error::Status paste_invitation(const operator_introduction::Console& console) {
    auto text = read_text();
    if (!text) return std::unexpected(text.error());
    auto payload = invitation_text::decode(*text);
    if (!payload) return std::unexpected(payload.error());
    return operator_introduction::receive_invitation_payload(*payload, console);
}

error::Status review_file(const std::filesystem::path& path, const operator_introduction::Console& console) {
    auto text = invitation_text::read_file(path);
    if (!text) return std::unexpected(text.error());
    // read_file returns text and not the payload, so the text is decoded here once more.
    auto payload = invitation_text::decode(*text);
    if (!payload) return std::unexpected(payload.error());
    return operator_introduction::receive_invitation_payload(*payload, console);
}

}  // namespace invitation_clipboard
