#include "calling/voice_call_handover.h"

#include "calling/voice_call_audio_tests.h"
#include "calling/voice_call_session.h"
#include "platform/webrtc_peer.h"

namespace voice_call {

Handover standard_handover() {
    Handover handover;
    handover.session = session;
    handover.test_microphone = [](const voice_audio::Selection& selection, SharedView& view) {
        test_microphone(selection, view);
    };
    handover.test_playback = [](const voice_audio::Selection& selection, SharedView& view) {
        test_playback(selection, view);
    };
    handover.warm_up = webrtc_peer::warm_up;
    return handover;
}

}  // namespace voice_call
