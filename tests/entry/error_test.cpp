#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "entry/setup_client.h"

namespace {

TEST(Error, DiagnosticNamesTheKindAndQuotesTheText) {
    EXPECT_EQ(error::Error::other("ROLE_REQUIRED").diagnostic(),
              "Custom { kind: Other, error: \"ROLE_REQUIRED\" }");
    EXPECT_EQ(error::Error::other("a \"b\" \\c").diagnostic(),
              "Custom { kind: Other, error: \"a \\\"b\\\" \\\\c\" }");
    auto os = error::Error::os(ENOENT);
    EXPECT_EQ(os.kind(), error::Kind::not_found);
    EXPECT_EQ(os.os_code(), ENOENT);
    EXPECT_EQ(os.text(), "No such file or directory (2)");
    EXPECT_EQ(os.diagnostic(), "Os { code: 2, kind: NotFound, message: \"No such file or directory (2)\" }");
    EXPECT_EQ(error::Error::os(EEXIST).kind(), error::Kind::already_exists);
    EXPECT_EQ(error::Error::os(EACCES).kind(), error::Kind::permission_denied);
}

TEST(Error, PrefixKeepsKindAndCodes) {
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
        auto e = setup_client::ApiError(code);
        EXPECT_EQ(e.text(), text);
        EXPECT_EQ(e.code(), code);
        EXPECT_EQ(e.diagnostic(), std::string("ApiError(\"") + code + "\")");
    }
}

}  // namespace
