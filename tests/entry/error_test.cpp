/*
 * Pins down the text, kind and codes that errors carry. An error is built from a plain message, an
 * errno value, an API code or a caught exception, then read back through text(), the message
 * itself, and diagnostic(), which puts the quoted message or code into a one-line form. Results
 * are mostly compared as whole strings, so a change of wording or escaping fails here. The tests
 * share no state and can run in any order.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>

#include "entry/setup_client.h"

namespace {

TEST(Error, DiagnosticNamesTheKindAndQuotesTheText) {
    EXPECT_EQ(error::Error::other("ROLE_REQUIRED").diagnostic(),
              "Custom { kind: Other, error: \"ROLE_REQUIRED\" }");
    // Quotes and backslashes each gain a backslash, so the closing quote of the field stays
    // unambiguous: a "b" \c becomes a \"b\" \\c.
    EXPECT_EQ(error::Error::other("a \"b\" \\c").diagnostic(),
              "Custom { kind: Other, error: \"a \\\"b\\\" \\\\c\" }");
    // The kind is derived from the errno value, and the number is appended to the system's
    // message: ENOENT is 2 on Linux, hence the "(2)".
    auto os = error::Error::os(ENOENT);
    EXPECT_EQ(os.kind(), error::Kind::not_found);
    EXPECT_EQ(os.os_code(), ENOENT);
    EXPECT_EQ(os.text(), "No such file or directory (2)");
    EXPECT_EQ(os.diagnostic(), "Os { code: 2, kind: NotFound, message: \"No such file or directory (2)\" }");
    EXPECT_EQ(error::Error::os(EEXIST).kind(), error::Kind::already_exists);
    EXPECT_EQ(error::Error::os(EACCES).kind(), error::Kind::permission_denied);
}

TEST(Error, PrefixKeepsKindAndCodes) {
    // The prefix goes into the text only. Callers that branch on code() still see
    // pair_code_expired after wrapping.
    auto wrapped = setup_client::ApiError("pair_code_expired").prefixed("Failed: ");
    EXPECT_EQ(wrapped.kind(), error::Kind::api);
    EXPECT_EQ(wrapped.code(), "pair_code_expired");
    EXPECT_EQ(wrapped.text(), "Failed: pair_code_expired");
}

TEST(ApiError, DisplayTextForTheTwoCodesPeopleMustActOn) {
    const std::pair<const char*, const char*> cases[] = {
        {"request_time",
         "The computer clock differs from the server. Correct Windows date and time, then try again."},
        {"key_already_bound",
         "Calling is bound to another device key. Restore the original Windows profile; your identity will "
         "not be "
         "replaced."},
        {"request_failed", "request_failed"},
        {"call_not_found", "call_not_found"},
    };
    for (auto [code, text] : cases) {
        // Only text() is translated. The code and the diagnostic keep the raw code, and a code
        // without a translation serves as its own text.
        auto e = setup_client::ApiError(code);
        EXPECT_EQ(e.text(), text);
        EXPECT_EQ(e.code(), code);
        EXPECT_EQ(e.diagnostic(), std::string("ApiError(\"") + code + "\")");
    }
}

TEST(Error, QuotedTextIsOneLineOfValidUtf8) {
    // std::string rather than const char*, because the input with an embedded NUL needs its
    // explicit length of 5 to keep the x after it.
    const std::pair<std::string, std::string> cases[] = {
        {"plain ü €", "\"plain ü €\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"\x01\x1b\x1f\x7f", "\"\\u{1}\\u{1b}\\u{1f}\\u{7f}\""},
        {"\xC2\x85\xC2\x9F\xC2\xA0", "\"\\u{85}\\u{9f}\xC2\xA0\""},  // C1 controls; U+00A0 is not one
        // Ill-formed UTF-8: one U+FFFD per maximal ill-formed start.
        {"\xFF", "\"\xEF\xBF\xBD\""},
        {"a\xC3(", "\"a\xEF\xBF\xBD(\""},
        {"\xE2\x82", "\"\xEF\xBF\xBD\""},
        {"\xE2\x82(", "\"\xEF\xBF\xBD(\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                                  // overlong
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // a surrogate
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // past U+10FFFF
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    };
    for (const auto& [text, rendered] : cases) EXPECT_EQ(error::quoted(text), rendered) << rendered;
    EXPECT_EQ(error::Error::json("bad \x7f\n").diagnostic(), "Json { message: \"bad \\u{7f}\\n\" }");
}

TEST(Error, GuardedTurnsAnEscapingExceptionIntoAnError) {
    // The lambda's return type is spelled out because a body that only throws would otherwise
    // deduce void.
    auto thrown = error::guarded([]() -> error::Status { throw std::runtime_error("broken\nstate"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().diagnostic(), "Custom { kind: Other, error: \"broken\\nstate\" }");
    auto alloc = error::guarded([]() -> error::Result<int> { throw std::bad_alloc(); });
    EXPECT_EQ(alloc.error().text(), "std::bad_alloc");
    // An int has no what(), so a fixed text stands in for the message.
    auto other = error::guarded([]() -> error::Status { throw 7; });
    EXPECT_EQ(other.error().text(), "unknown exception");
    EXPECT_EQ(error::guarded([]() -> error::Result<int> { return 4; }).value(), 4);
}

}  // namespace
