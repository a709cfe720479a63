#include "platform/error.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace error {

namespace {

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
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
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
            if (os_code_ != 0)
                return "Os { code: " + std::to_string(os_code_) + ", kind: " + std::string(kind_name(kind_)) +
                       ", message: " + quoted(text_) + " }";
            return "Custom { kind: " + std::string(kind_name(kind_)) + ", error: " + quoted(text_) + " }";
    }
}

}  // namespace error
