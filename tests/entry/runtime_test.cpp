#include "platform/runtime.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace {

TEST(Runtime, BuildsMoreThanOnce) {
    ASSERT_TRUE(runtime::build());
    EXPECT_TRUE(runtime::build());
}

// The leak checker runs last at exit: a thread that used OpenSSL and ends after the other
// exit handlers must still release its OpenSSL state, so the process ends cleanly.
TEST(Runtime, ThreadEndingDuringExitLosesNoOpenSslState) {
    const auto result = fixtures::run(FERROLIN_LATE_THREAD_EXIT, {}, {}, 60);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err.find("LeakSanitizer"), std::string::npos) << result.err;
}

}  // namespace
