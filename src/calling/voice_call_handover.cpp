/*
 * Fills the call worker's set of callables with the real session, the two audio tests and the
 * media stack's warm-up, adapting each signature where the two sides differ.
 */
#include "calling/voice_call_handover.h"

#include "calling/voice_call_audio_tests.h"
#include "calling/voice_call_session.h"
#include "platform/webrtc_peer.h"

namespace voice_call {

Handover standard_handover() {
    Handover handover;
    handover.session = [](const voice_audio::Selection& selection, std::optional<nlohmann::json> incoming,
                          std::shared_ptr<const voice_identity::Identity> identity, Receiver& commands,
                          std::shared_ptr<SharedView> view, std::string peer, std::stop_token stop) {
        // The command receiver is passed on by reference, not moved like the owned arguments,
        // because it stays the worker's.
        return session(selection, std::move(incoming), std::move(identity), commands, std::move(view),
                       std::move(peer), std::move(stop));
    };
    handover.test_microphone = [](const voice_audio::Selection& selection, SharedView& view,
                                  std::stop_token stop) {
        // The Test signature has no connection parameter, so the default one is spelled out here
        // to reach the stop token behind it.
        test_microphone(selection, view, voice_audio::server(), std::move(stop));
    };
    handover.test_playback = [](const voice_audio::Selection& selection, SharedView& view,
                                std::stop_token stop) {
        test_playback(selection, view, voice_audio::server(), std::move(stop));
    };
    handover.warm_up = webrtc_peer::warm_up;
    return handover;
}

}  // namespace voice_call
