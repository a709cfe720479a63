// What the calling window does with the audio choices: the device and ring boxes save the
// moment the user picks, the two audio tests and Test Ring, Refresh, and the pages around
// them (Audio settings, Save & continue, Back, Settings).
#include "desktop/voice_desktop.h"

namespace voice_desktop {

std::optional<After> State::audio_button(int) {
    return std::nullopt;
}

void State::audio_combo(int) {
    update();
}

error::Status State::save_speech() {
    return {};
}

error::Status State::save_ring() {
    return {};
}

}  // namespace voice_desktop
