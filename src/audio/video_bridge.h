// The companion video program's call controls: one JSON request from the companion gets
// one reply, computed from the shared view; ending a call goes through the command channel
// like the window's own End call, and is confirmed by watching the view.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "calling/voice_call.h"

namespace video_bridge {

inline constexpr std::string_view protocol = "NQV_FERROLIN_V1";

namespace code {
inline constexpr std::string_view unknown_command = "UNKNOWN_COMMAND";
inline constexpr std::string_view call_changed = "CALL_CHANGED";
inline constexpr std::string_view ferrolin_unavailable = "FERROLIN_UNAVAILABLE";
inline constexpr std::string_view voice_stop_not_confirmed = "VOICE_STOP_NOT_CONFIRMED";
}  // namespace code

// How long an "end" waits for the call to mark itself ended, and how often it looks.
inline constexpr auto end_confirm_limit = std::chrono::seconds(4);
inline constexpr auto end_check_interval = std::chrono::milliseconds(25);

// The reply to one request, or nothing when the request lacks the protocol tag or a valid id.
// An "end" blocks the caller until the call is confirmed ended or the limit passes.
std::optional<nlohmann::json> reply(const nlohmann::json& request, voice_call::SharedView& view,
                                    voice_call::Sender& commands);

// {"status": "idle"}, or the running call's number with "active" or "muted".
nlohmann::json status(const voice_call::View& view);

}  // namespace video_bridge
