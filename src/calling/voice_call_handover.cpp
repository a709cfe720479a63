#include "calling/voice_call_handover.h"

namespace voice_call {

Handover standard_handover() {
    Handover handover;
    handover.session = [](const voice_audio::Selection&, std::optional<nlohmann::json>,
                          std::shared_ptr<const voice_identity::Identity>, Receiver&,
                          std::shared_ptr<SharedView>, std::string) -> error::Result<bool> {
        return std::unexpected(fail(session_unavailable));
    };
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
