// One call from set-up to tear-down, on the caller's side (after Call) or the callee's
// (after Answer). The call worker runs it inline; while it runs, the call reads the
// worker's commands itself.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "audio/voice_audio.h"
#include "calling/voice_call.h"
#include "entry/voice_identity.h"
#include "platform/error.h"

namespace voice_call {

// The four ways a call ends, as the exit record names them.
namespace exit_kind {
inline constexpr std::string_view local_error = "local_error";
inline constexpr std::string_view server_terminal = "server_terminal";
inline constexpr std::string_view hangup_command = "hangup_command";
inline constexpr std::string_view quit_command = "quit_command";
}  // namespace exit_kind

// `incoming` is the poll record of the call being answered; none for an outgoing call.
// Returns true when the call ended on Quit or on a closed command channel.
error::Result<bool> session(const voice_audio::Selection& selection, std::optional<nlohmann::json> incoming,
                            std::shared_ptr<const voice_identity::Identity> identity, Receiver& commands,
                            std::shared_ptr<SharedView> view, std::string peer);

// Marks the call numbered `call_number` ended in the view when released, unless a newer
// call has started since; the companion-video bridge watches that flag.
class VideoCallGuard {
  public:
    VideoCallGuard(std::shared_ptr<SharedView> view, std::uint64_t call_number)
        : view_(std::move(view)), call_number_(call_number) {}
    ~VideoCallGuard() { mark_ended(*view_, call_number_); }
    VideoCallGuard(const VideoCallGuard&) = delete;
    VideoCallGuard& operator=(const VideoCallGuard&) = delete;

    static void mark_ended(SharedView& view, std::uint64_t call_number);

  private:
    std::shared_ptr<SharedView> view_;
    std::uint64_t call_number_;
};

}  // namespace voice_call
