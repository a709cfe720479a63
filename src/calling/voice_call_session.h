// One call from set-up to tear-down, on the caller's side (after Call) or the callee's
// (after Answer). The call worker runs it inline; while it runs, the call reads the
// worker's commands itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "audio/voice_audio.h"
#include "audio/voice_audio_call.h"
#include "calling/call_privacy.h"
#include "calling/missed_worker.h"
#include "calling/voice_call.h"
#include "entry/voice_identity.h"
#include "platform/error.h"
#include "platform/wake.h"
#include "platform/webrtc_peer.h"

namespace voice_call {

// The four ways a call ends, as the exit record names them.
namespace exit_kind {
inline constexpr std::string_view local_error = "local_error";
inline constexpr std::string_view server_terminal = "server_terminal";
inline constexpr std::string_view hangup_command = "hangup_command";
inline constexpr std::string_view quit_command = "quit_command";
}  // namespace exit_kind

// Everything a call reaches beyond its own state; tests replace parts of it.
struct SessionOutside {
    using Connect = std::function<error::Result<std::unique_ptr<webrtc_peer::Connection>>(
        const webrtc_peer::Configuration& configuration, std::shared_ptr<webrtc_peer::Handler> handler)>;
    // May take seconds (the devices' start-up): it runs on a thread of its own, and a call
    // that ends meanwhile releases the audio when it arrives.
    using OpenAudio = std::function<error::Result<voice_audio::Audio>(
        const voice_audio::Selection& selection, std::shared_ptr<call_privacy::Control> control)>;

    missed_worker::Request request;
    Connect connect;
    OpenAudio open_audio;
    std::function<error::Status(const voice_audio::Selection& selection)> save_selection;
    // The call's deadlines and poll spacing run on this clock.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Waits until `changes` moved past `seen`, the clock above reaches `deadline` or `stop` is
    // requested. Empty: the steady clock's own wait, for as long as the clock above has left.
    std::function<void(wake::Signal& changes, std::uint64_t seen,
                       std::chrono::steady_clock::time_point deadline, std::stop_token stop)>
        wait_until;
};
// Identity::send, a webrtcbin peer, the audio server's devices, voice_audio::save and the
// steady clock.
SessionOutside standard_session_outside();

// `incoming` is the poll record of the call being answered; none for an outgoing call.
// Returns true when the call ended on Quit, on a closed command channel or on a stop
// request on `stop` (the worker's own), which ends a call as Quit does.
error::Result<bool> session(const voice_audio::Selection& selection, std::optional<nlohmann::json> incoming,
                            std::shared_ptr<const voice_identity::Identity> identity, Receiver& commands,
                            std::shared_ptr<SharedView> view, std::string peer, std::stop_token stop = {},
                            const SessionOutside& outside = standard_session_outside());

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
