// The desktop tests run in one QApplication on the offscreen platform (or on the display
// the screenshot run gives them), with Qt's own DPI scaling off as in the program, and at
// the DPI that FERROLIN_TEST_DPI names (96 unless set): CTest runs every case at 96 and 144.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/runtime.h"

namespace {

// Offscreen takes its screens from a file; the screen is large enough that the window's
// size is never cut to the screen at 144 dpi.
// One file per process: tests run side by side, and the platform aborts on a file it finds
// half written. Qt reads it while the application starts; it is removed after that.
std::filesystem::path screens_file(const std::string& dpi) {
    return std::filesystem::temp_directory_path() /
           ("ferrolin-screens-" + dpi + "-" + std::to_string(::getpid()) + ".json");
}

std::string offscreen_platform(const std::string& dpi) {
    const auto file = screens_file(dpi);
    std::ofstream(file) << R"({"screens":[{"name":"s","x":0,"y":0,"width":2400,"height":1600,"logicalDpi":)"
                        << dpi << R"(,"logicalBaseDpi":96,"dpr":1.0}]})";
    return "offscreen:configfile=" + file.string();
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // As the program starts its libraries: the windows' calls run in this process.
    if (auto built = runtime::build(); !built) {
        std::cerr << "Error: " << built.error().diagnostic() << '\n';
        return 2;
    }
    const char* dpi = std::getenv("FERROLIN_TEST_DPI");
    const std::string test_dpi = dpi != nullptr && *dpi != '\0' ? dpi : "96";
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        ::setenv("QT_QPA_PLATFORM", offscreen_platform(test_dpi).c_str(), 1);
    ::setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    QApplication app(argc, argv);
    std::filesystem::remove(screens_file(test_dpi));
    return RUN_ALL_TESTS();
}
