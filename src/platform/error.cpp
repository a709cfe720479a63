/*
 * Builds error values from fixed texts, errno numbers and service codes, and renders them as
 * one-line diagnostics. The factories fill kind, text and codes through the private constructor,
 * and diagnostic later picks a layout by kind and sends the text or the service code through
 * quoted. Quoting walks its input one UTF-8 character at a time: next_scalar checks and measures
 * the character, then either its escaped form or the replacement character is appended.
 */
#include "platform/error.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace error {

namespace {

// The kind is only a coarse class. ENOSPC and EIO both become Kind::os, and callers tell them
// apart by the errno kept in os_code_.
Kind kind_of_errno(int value) {
    switch (value) {
        case ENOENT:
        case ENOTDIR:
            return Kind::not_found;
        case EACCES:
        case EPERM:
            return Kind::permission_denied;
        case EEXIST:
            return Kind::already_exists;
        default:
            return Kind::os;
    }
}

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The defaults describe one bad byte, so a plain {} result still consumes a byte and the loop in
// quoted cannot stand still.
struct Scalar {
    char32_t code = 0;
    std::size_t length = 1;  // the bytes it takes; for an ill-formed one, the bytes one U+FFFD stands for
    bool valid = false;
};

// One character of UTF-8 text. The second byte's range depends on the first, so overlong
// forms, surrogates and values past U+10FFFF are ill-formed. An ill-formed sequence stands
// for its longest well-formed start (at least one byte), as lossy decoders count.
Scalar next_scalar(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    char32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {};
    }
    // Each continuation byte adds six bits. For E2 82 AC the lead leaves 2, 0x82 makes it (2 << 6)
    // | 2 = 0x82, and 0xAC makes it (0x82 << 6) | 0x2C = 0x20AC, the euro sign.
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= text.size()) return {0, i, false};
        const unsigned char next = byte(at + i);
        // The offending byte is not consumed: E2 82 41 returns length 2, and the next call starts
        // at 41 and reads it as "A".
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return {0, i, false};
        code = (code << 6) | (next & 0x3F);
    }
    return {code, length, true};
}

std::string hex(char32_t code) {
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The loop runs once even for 0, which gives "0" and not an empty string. Digits come out
    // lowest first and go in at the front: 0x1B yields "b", then "1b".
    do {
        out.insert(out.begin(), digits[code & 0xF]);
        code >>= 4;
    } while (code != 0);
    return out;
}

// The debug form of one character: the usual escapes, other control characters (C0, DEL,
// C1) as \u{hex}, every other character as it is.
std::string escaped(char32_t code, std::string_view bytes) {
    switch (code) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        case 0:
            return "\\0";
        default:
            break;
    }
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return "\\u{" + hex(code) + "}";
    return std::string(bytes);
}

// strerror may reuse its buffer on a later call, so its text is copied into a string at once.
std::string errno_text(int value) {
    return std::string(std::strerror(value)) + " (" + std::to_string(value) + ")";
}

}  // namespace

Error::Error(Kind kind, std::string text, int os_code, std::string code)
    : kind_(kind), text_(std::move(text)), os_code_(os_code), code_(std::move(code)) {}

Error Error::other(std::string text) {
    return Error(Kind::other, std::move(text), 0, {});
}

Error Error::os(int errno_value) {
    return Error(kind_of_errno(errno_value), errno_text(errno_value), errno_value, {});
}

Error Error::os(int errno_value, std::string_view context) {
    return Error(kind_of_errno(errno_value), std::string(context) + ": " + errno_text(errno_value),
                 errno_value, {});
}

Error Error::json(std::string text) {
    return Error(Kind::json, std::move(text), 0, {});
}

Error Error::api(std::string code, std::string display_text) {
    return Error(Kind::api, std::move(display_text), 0, std::move(code));
}

// The original stays unchanged. For an api error the prefix shows in text() but not in
// diagnostic(), which renders code_ for that kind.
Error Error::prefixed(std::string_view prefix) const {
    Error copy = *this;
    copy.text_ = std::string(prefix) + text_;
    return copy;
}

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::other:
            return "Other";
        case Kind::not_found:
            return "NotFound";
        case Kind::permission_denied:
            return "PermissionDenied";
        case Kind::already_exists:
            return "AlreadyExists";
        case Kind::os:
            return "Os";
        case Kind::json:
            return "Json";
        case Kind::api:
            return "ApiError";
    }
    return "Other";
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        auto scalar = next_scalar(text, at);
        out += scalar.valid ? escaped(scalar.code, text.substr(at, scalar.length))
                            : std::string(replacement_character);
        at += scalar.length;
    }
    out += '"';
    return out;
}

std::string Error::diagnostic() const {
    switch (kind_) {
        case Kind::api:
            return "ApiError(" + quoted(code_) + ")";
        case Kind::json:
            return "Json { message: " + quoted(text_) + " }";
        case Kind::other:
            return "Custom { kind: Other, error: " + quoted(text_) + " }";
        default:
            // Zero means that there is no errno, so an error made by os(0) takes the Custom form
            // below.
            if (os_code_ != 0)
                return "Os { code: " + std::to_string(os_code_) + ", kind: " + std::string(kind_name(kind_)) +
                       ", message: " + quoted(text_) + " }";
            return "Custom { kind: " + std::string(kind_name(kind_)) + ", error: " + quoted(text_) + " }";
    }
}

}  // namespace error
