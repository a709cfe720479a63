// The calling window's other actions: the contacts window, renaming a contact, the
// diagnostics box, the release check with Download update and Later, and companion video.
#include "desktop/voice_desktop.h"

namespace voice_desktop {

std::optional<After> State::tool_button(int) {
    return std::nullopt;
}

void State::check_updates(bool) {}

}  // namespace voice_desktop
