// One error type for the whole program: a display text for people, a kind for the code
// that must look beyond the text (invitation exit codes, pairing messages), and the
// origin's own code where there is one (an errno, a service error code).
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>

namespace error {

enum class Kind {
    other,              // fixed upper-case codes and sentences
    not_found,          // an operating-system error: ENOENT and its kin
    permission_denied,  // EACCES, EPERM
    already_exists,     // EEXIST
    os,                 // any other operating-system error
    json,               // a document that does not parse or does not have the expected shape
    api,                // the calling service answered with a non-2xx status and an error code
};

class Error {
  public:
    // Fixed texts: "ROLE_REQUIRED", "Settings directory unavailable", ...
    static Error other(std::string text);
    // An operating-system error by errno, rendered as "message (code)".
    static Error os(int errno_value);
    // The same, with what was being done in front: "open /x: No such file or directory (2)".
    static Error os(int errno_value, std::string_view context);
    static Error json(std::string text);
    // A service error code with the text shown to people (setup_client decides the text).
    static Error api(std::string code, std::string display_text);

    Kind kind() const { return kind_; }
    // What people see: the fixed text, the sentence, or the system message with its code.
    const std::string& text() const { return text_; }
    // The errno of an operating-system error, else 0.
    int os_code() const { return os_code_; }
    // The service's error code of an api error, else empty.
    const std::string& code() const { return code_; }
    bool is_io() const { return kind_ != Kind::json && kind_ != Kind::api; }

    // The rendering after "Error: " on standard error: names the kind and quotes the text.
    std::string diagnostic() const;

    // Wraps this error's text behind a prefix, keeping kind and codes so readers that
    // match substrings still find the origin ("Failed: Microphone send failed: ...").
    Error prefixed(std::string_view prefix) const;

    bool operator==(const Error&) const = default;

  private:
    Error(Kind kind, std::string text, int os_code, std::string code);

    Kind kind_;
    std::string text_;
    int os_code_ = 0;
    std::string code_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error::other(std::move(text)));
}
inline std::unexpected<Error> fail(Error e) {
    return std::unexpected(std::move(e));
}

std::string_view kind_name(Kind kind);
// Quotes a text the way the diagnostic rendering does: in double quotes, with \" \\ \n \r \t
// \0, other control characters (U+0000 to U+001F, U+007F to U+009F) as \u{hex} and each
// ill-formed UTF-8 sequence as U+FFFD, so the rendering is one line of valid UTF-8.
std::string quoted(std::string_view text);

// The text of an exception that reaches the program's top level.
inline constexpr std::string_view unknown_exception = "unknown exception";

// Runs `work` and turns an exception that escapes it into an error of kind other with the
// exception's message: the program's last line of defence, so a fault ends in an "Error: "
// line and status 1 rather than in std::terminate.
template <typename Work>
auto guarded(Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const std::exception& e) {
        return std::unexpected(Error::other(e.what()));
    } catch (...) {
        return std::unexpected(Error::other(std::string(unknown_exception)));
    }
}

}  // namespace error
