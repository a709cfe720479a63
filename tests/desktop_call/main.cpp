// The window's own run creates the application; this binary only needs the offscreen
// platform with Qt's scaling off before it does, and the process's libraries started as the
// program starts them (its calls run in this process).
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "platform/runtime.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (auto built = runtime::build(); !built) {
        std::cerr << "Error: " << built.error().diagnostic() << '\n';
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return RUN_ALL_TESTS();
}
