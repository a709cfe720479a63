// Test processes start as the program does (runtime::build) before any test runs. Above all,
// OpenSSL then keeps its state until the process ends: GStreamer's own threads (webrtcbin's
// operations thread, pooled streaming threads) that used it may still be ending while the
// process exits, and its exit-time clean-up would free their state under them.
#include <gtest/gtest.h>

#include <iostream>

#include "platform/runtime.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (auto built = runtime::build(); !built) {
        std::cerr << "Error: " << built.error().diagnostic() << '\n';
        return 2;
    }
    return RUN_ALL_TESTS();
}
