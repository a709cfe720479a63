// The one Qt application object of a process that uses the display.
#pragma once

namespace qt_application {

// Creates it on first use (with the display named by the environment).
void ensure();
// True once it exists.
bool exists();

}  // namespace qt_application
