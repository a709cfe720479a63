/*
 * Converts between a raw payload and the invitation text people send: a fixed prefix followed by
 * Base64. Reading is lenient about what mail programs and editors add, such as outer white space,
 * byte order marks and line breaks, but strict about size and encoding. File bytes are first
 * brought to UTF-8 and then go through the same decode as any other text.
 */
#include "contacts/invitation_text.h"

#include "entry/beta_authority.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace invitation_text {

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Vertical tab is not in the set, so it stays in the body and reaches the Base64 decoder.
bool ascii_body_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Expects a code point up to 0x10FFFF that is not a surrogate, which utf16_to_utf8 ensures. Each
// branch puts the top bits in the lead byte and six bits in each byte after it: 0x20AC becomes E2
// 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The file's bytes, with the file layer's refusals in this module's words.
error::Result<std::string> read_capped(const std::filesystem::path& path) {
    auto bytes = files::read_below(path, file_limit_bytes);
    // Errors of a more specific kind pass through unchanged, because
    // invitation_clipboard::error_code needs the kind, for example to give 31 for a denied
    // permission.
    if (bytes || bytes.error().kind() != error::Kind::other) return bytes;
    if (bytes.error().text() == files::not_a_regular_file) return error::fail(std::string(not_a_file));
    if (bytes.error().text() == files::too_large) return error::fail(std::string(too_large));
    return bytes;
}

// Two leading bytes select UTF-16 in either byte order; anything else has to be valid UTF-8. A
// UTF-8 byte order mark is left in the text for clean to remove.
error::Result<std::string> file_text(std::string_view bytes) {
    bool little = bytes.starts_with("\xFF\xFE");
    bool big = bytes.starts_with("\xFE\xFF");
    if (!little && !big) {
        if (!beta_authority::valid_utf8(bytes)) return error::fail(std::string(file_encoding));
        return std::string(bytes);
    }
    if (bytes.size() % 2 != 0) return error::fail(std::string(file_encoding));
    std::u16string units;
    // Starts behind the two-byte mark. The bytes 46 00 give 0x0046 in little-endian order, and 00
    // 46 gives the same in big-endian order.
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
        auto first = static_cast<unsigned char>(bytes[i]);
        auto second = static_cast<unsigned char>(bytes[i + 1]);
        units += static_cast<char16_t>(little ? (second << 8) | first : (first << 8) | second);
    }
    auto text = utf16_to_utf8(units);
    if (!text) return error::fail(std::string(file_encoding));
    return std::move(*text);
}

}  // namespace

// Trims twice because white space can stand on both sides of a byte order mark. The result is a
// view into the argument and must not outlive it.
std::string_view clean(std::string_view text) {
    text = beta_authority::trim_white_space(text);
    while (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
    return beta_authority::trim_white_space(text);
}

// Gives nothing for a surrogate without its partner, whether a high one at the end or a low one on
// its own, so no malformed UTF-8 is produced.
std::optional<std::string> utf16_to_utf8(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
            // Joins ten bits from each half and steps over the second unit: D83D DE00 gives
            // 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        append_utf8(out, c);
    }
    return out;
}

error::Result<std::string> encode(std::string_view payload) {
    if (payload.empty() || payload.size() > payload_max_bytes) return error::fail(std::string(size_invalid));
    return std::string(prefix) + crypto::base64_encode(payload);
}

error::Result<std::string> decode(std::string_view text) {
    // Measured before cleaning, so surrounding white space counts towards the limit.
    if (text.size() > text_max_bytes) return error::fail(std::string(too_large));
    std::string_view cleaned = clean(text);
    if (cleaned.empty()) return error::fail(std::string(empty));
    if (!cleaned.starts_with(prefix)) return error::fail(std::string(not_an_invitation));
    std::string body;
    // Line breaks and blanks inside the body are dropped, so a wrapped invitation still decodes.
    // The prefix gets no such treatment and must arrive unbroken.
    for (char c : cleaned.substr(prefix.size()))
        if (!ascii_body_space(c)) body += c;
    auto payload = crypto::base64_decode(body);
    if (!payload) return error::fail(std::string(encoding_invalid));
    if (payload->empty() || payload->size() > payload_max_bytes)
        return error::fail(std::string(size_invalid));
    return std::move(*payload);
}

error::Result<std::string> read_file(const std::filesystem::path& path) {
    auto bytes = read_capped(path);
    if (!bytes) return std::unexpected(bytes.error());
    auto text = file_text(*bytes);
    if (!text) return std::unexpected(text.error());
    // Decoded only as a test. The caller receives the cleaned text, whose body may still contain
    // line breaks.
    if (auto decoded = decode(*text); !decoded) return std::unexpected(decoded.error());
    return std::string(clean(*text));
}

}  // namespace invitation_text
