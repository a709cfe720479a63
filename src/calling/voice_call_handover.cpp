#include "calling/voice_call_handover.h"

#include "calling/voice_call_session.h"

namespace voice_call {

Handover standard_handover() {
    Handover handover;
    handover.session = session;
    handover.test_microphone = [](const voice_audio::Selection&, SharedView& view) {
        show(view, std::string(status::microphone_test_failed_prefix) + std::string(audio_tests_unavailable),
             false, false, "");
    };
    handover.test_playback = [](const voice_audio::Selection&, SharedView& view) {
        show(view, std::string(status::playback_test_failed_prefix) + std::string(audio_tests_unavailable),
             false, false, "");
    };
    return handover;
}

}  // namespace voice_call
