/*
 * Looks only for a non-empty DISPLAY or WAYLAND_DISPLAY variable; it does not try to connect.
 */
#include "platform/display/display.h"

#include <cstdlib>
#include <initializer_list>

namespace display {

bool available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

}  // namespace display
