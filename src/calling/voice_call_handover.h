// Where the call worker hands over to work it runs inline: the call session for Call and
// Answer, and the two audio tests. The worker only knows these signatures; the standard
// hand-over plugs in the real session and tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audio/voice_audio.h"
#include "calling/voice_call.h"
#include "entry/voice_identity.h"
#include "platform/error.h"

namespace voice_call {

struct Handover {
    // One call from set-up to tear-down: the selection, the poll record of the call being
    // answered (none for an outgoing call), the identity, the worker's command receiver,
    // the view, the peer's seat id and the worker's stop token. Returns true when the call
    // ended on Quit, on a closed command channel or on a stop request.
    using Session = std::function<error::Result<bool>(
        const voice_audio::Selection& selection, std::optional<nlohmann::json> incoming,
        std::shared_ptr<const voice_identity::Identity> identity, Receiver& commands,
        std::shared_ptr<SharedView> view, std::string peer, std::stop_token stop)>;
    // An audio test shows its own outcome in the view; a stop request cuts it short.
    using Test =
        std::function<void(const voice_audio::Selection& selection, SharedView& view, std::stop_token stop)>;

    Session session;
    Test test_microphone;
    Test test_playback;
    // Run once on a thread of its own when calling is enabled, so that the first call
    // finds the call media stack ready; none when empty.
    std::function<void()> warm_up;
};

Handover standard_handover();

}  // namespace voice_call
