/*
 * Checks and trims UTF-8 by working through it one code point at a time. valid_utf8 is the strict
 * check, and valid_name runs it first so that its own decoding meets only well-formed sequences.
 * trim_white_space copies nothing: its result points into the caller's text and must not outlive
 * it.
 */
#include "platform/unicode_text.h"

#include <array>

namespace unicode_text {

namespace {

// The code points with the Unicode White_Space property.
constexpr std::array<char32_t, 25> white_space = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_white_space(char32_t c) {
    for (char32_t w : white_space)
        if (w == c) return true;
    return false;
}

// Decodes the code point that starts at `at`. A truncated or malformed sequence reads as
// one byte that is not white space, so trimming never reads past the text.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    std::size_t need = byte(0) < 0x80 ? 1 : (byte(0) & 0xE0) == 0xC0 ? 2 : (byte(0) & 0xF0) == 0xE0 ? 3 : 4;
    if (at + need > text.size()) {
        length = 1;
        return 0xFFFD;
    }
    unsigned char lead = byte(0);
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        // The bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, the no-break space.
        return (char32_t(lead & 0x1F) << 6) | (byte(1) & 0x3F);
    }
    if ((lead & 0xF0) == 0xE0) {
        length = 3;
        return (char32_t(lead & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    }
    length = 4;
    return (char32_t(lead & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
           (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
}

// Start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
    // Needs `end` above 0. With "a" followed by C2 A0, `end` 3 steps back over the continuation
    // byte at 2 to the lead at 1.
    std::size_t at = end - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        char32_t min;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // `min` is the smallest value that needs this many bytes. Leads C0 and C1 are refused
            // because they could only encode values below 0x80.
            extra = 1, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, min = 0x10000;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        // The shifted mask keeps the lead's value bits: 0x1F, 0x0F or 0x07 for one, two or three
        // continuation bytes.
        char32_t value = c & (0x3F >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        // Refuses overlong forms, values past the Unicode range and surrogates: E0 80 AF decodes
        // to 0x2F, below 0x800, and ED A0 80 to 0xD800.
        if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        char32_t c = decode_at(text, begin, length);
        if (!is_white_space(c)) break;
        begin += length;
    }
    std::size_t end = text.size();
    // Stops at `begin`, so text that is all white space yields an empty view.
    while (end > begin) {
        std::size_t start = previous_start(text, end);
        std::size_t length = 0;
        if (!is_white_space(decode_at(text, start, length))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool valid_name(std::string_view text, std::size_t max_characters) {
    if (!valid_utf8(text) || trim_white_space(text).empty()) return false;
    std::size_t characters = 0;
    // Counts code points, not bytes: 80 two-byte letters fill 160 bytes and still meet a limit of
    // 80. White space at the ends counts too.
    for (std::size_t at = 0; at < text.size(); ++characters) {
        std::size_t length = 0;
        if (is_control(decode_at(text, at, length))) return false;
        at += length;
    }
    return characters <= max_characters;
}

}  // namespace unicode_text
