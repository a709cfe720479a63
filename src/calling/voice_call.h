// Where the calling engine meets the calling window in one process: the commands the
// window and the video bridge send to the call worker, the view in which the engine
// publishes its state, and every status text the engine writes (the window matches their
// beginnings to choose its notices, so they are fixed here, character for character).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "audio/voice_audio.h"
#include "calling/missed_calls.h"
#include "platform/channel.h"
#include "platform/error.h"

namespace voice_call {

// Status texts. A name ending in _prefix is followed by an inserted text.
namespace status {
inline constexpr std::string_view checking_setup = "Checking setup…";
inline constexpr std::string_view calling_enabled =
    "Calling enabled. Select your headset and test it, then call a saved contact.";
inline constexpr std::string_view failed_prefix = "Failed: ";
inline constexpr std::string_view signaling_unavailable_prefix = "Signaling unavailable: ";
inline constexpr std::string_view signaling_unavailable_suffix = ".";
// The 21 bytes "Ready" may replace: any status from a failed poll starts with them.
inline constexpr std::string_view signaling_unavailable = "Signaling unavailable";
inline constexpr std::string_view contact_update_failed_prefix = "Contact update failed: ";
inline constexpr std::string_view contact_update_failed_suffix = ". Retrying automatically.";
inline constexpr std::string_view ready = "Ready";
inline constexpr std::string_view incoming_call = "Incoming call — Answer or Decline";
inline constexpr std::string_view call_ended_or_unanswered = "Call ended or unanswered";
inline constexpr std::string_view choose_saved_contact = "Choose a saved contact.";
inline constexpr std::string_view declined = "Declined";
inline constexpr std::string_view microphone_test_running =
    "Microphone test: speak for five seconds. Nothing is recorded or sent.";
inline constexpr std::string_view microphone_activity_prefix = "Microphone activity detected (peak ";
inline constexpr std::string_view microphone_activity_suffix =
    "%). No audio was saved or sent. Test playback next.";
inline constexpr std::string_view microphone_silence =
    "Microphone test received silence or a very low level. Check hardware mute, speak, and test again.";
inline constexpr std::string_view microphone_test_failed_prefix = "Microphone test failed: ";
inline constexpr std::string_view playback_test_running =
    "Playback test: listen for the tone on your selected headset.";
inline constexpr std::string_view playback_test_ended =
    "Playback test ended. Confirm you heard the tone through the selected headset.";
inline constexpr std::string_view playback_test_failed_prefix = "Playback test failed: ";
inline constexpr std::string_view connecting_secure = "Connecting — preparing secure call";
inline constexpr std::string_view ringing = "Ringing";
inline constexpr std::string_view connecting = "Connecting";
inline constexpr std::string_view connected = "Connected";
// A call the service ended: its state word, this separator and its reason.
inline constexpr std::string_view state_reason_separator = ": ";
inline constexpr std::string_view peer_unavailable = "The person you called is unavailable.";
inline constexpr std::string_view ended = "Ended";
// The window's own pending statuses, shown before it sends Call or Answer.
inline constexpr std::string_view preparing_call = "Preparing call…";
inline constexpr std::string_view answering = "Answering…";
}  // namespace status

// Error texts of the engine's own conditions; they appear after one of the prefixes above.
namespace reason {
inline constexpr std::string_view no_microphone_samples =
    "No microphone samples received. Check the selected headset and Windows microphone access.";
inline constexpr std::string_view call_connection_timed_out = "Call connection timed out";
inline constexpr std::string_view peer_disconnected = "Peer disconnected";
inline constexpr std::string_view signaling_disconnected_prefix = "Signaling disconnected: ";
inline constexpr std::string_view gathering_timed_out = "Network candidate gathering timed out";
inline constexpr std::string_view gathering_stopped = "Candidate gathering stopped";
inline constexpr std::string_view local_description_missing = "Local description missing";
inline constexpr std::string_view call_identifier_missing = "Call identifier missing";
inline constexpr std::string_view call_no_longer_available = "Call no longer available";
inline constexpr std::string_view answer_missing = "Answer missing";
inline constexpr std::string_view missing_offer = "Missing offer";
inline constexpr std::string_view no_remote_audio = "No remote audio received for eight seconds";
inline constexpr std::string_view remote_audio_ended = "Remote audio ended";
}  // namespace reason

// The commands, in this order.
struct TestMicrophone {
    voice_audio::Selection selection;
};
struct TestPlayback {
    voice_audio::Selection selection;
};
struct Call {
    std::string peer;  // a saved contact's seat id
    voice_audio::Selection selection;
};
struct Answer {
    voice_audio::Selection selection;
};
struct Decline {};
struct HangUp {};
struct HangUpIfCurrent {
    std::uint64_t call_seq = 0;
};
struct SetMuted {
    bool muted = false;
};
struct Quit {};

using Command = std::variant<TestMicrophone, TestPlayback, Call, Answer, Decline, HangUp, HangUpIfCurrent,
                             SetMuted, Quit>;

// Unbounded and multi-producer: the window keeps a sender, the video bridge a copy. Only
// the worker and its running call read, always with try_recv, which tells "nothing
// waiting" (RecvError::empty) from "every sender gone" (RecvError::closed).
using Sender = channel::Sender<Command>;
using Receiver = channel::Receiver<Command>;
std::pair<Sender, Receiver> commands();

struct MissedHistory {
    std::vector<missed_calls::Entry> entries;  // newest first
    std::string notice;                        // the missed-calls task's last problem
    bool truncated = false;
    bool loading = false;
    bool clear_requested = false;  // set by the window, taken by the missed-calls task

    bool operator==(const MissedHistory&) const = default;
};

// The engine's published state, as the window copies it on every tick.
struct View {
    std::string status;
    std::string detail;   // the peer's or caller's seat id
    std::string call_id;  // the pending incoming call; empty when none
    std::string ring_error;
    MissedHistory history;
    std::uint64_t call_seq = 0;  // never reset
    bool call_ended = false;
    bool muted = false;
    bool incoming = false;
    bool busy = false;
    bool signaling_up = false;
    bool mute_requested = false;
    bool calling_enabled = false;

    bool operator==(const View&) const = default;
};

// The view behind its one mutex, shared by reference count. Every user changes or copies
// a few fields inside update() and acts after it returns: the function passed in must not
// wait, lock anything else, send a request or throw.
class SharedView {
  public:
    explicit SharedView(View initial = {}) : view_(std::move(initial)) {}
    SharedView(const SharedView&) = delete;
    SharedView& operator=(const SharedView&) = delete;

    template <typename F>
    std::invoke_result_t<F, View&> update(F&& change) {
        std::unique_lock lock(mutex_);
        if constexpr (std::is_void_v<std::invoke_result_t<F, View&>>) {
            std::forward<F>(change)(view_);
            changed(lock);
        } else {
            auto result = std::forward<F>(change)(view_);
            changed(lock);
            return result;
        }
    }
    View copy() const {
        std::lock_guard lock(mutex_);
        return view_;
    }

    // Calls `observer` after every update with the update's number and a copy of the view
    // as that update left it, outside the view's lock, on the updating thread. For test
    // programs that record every change; the window copies the view on its tick instead.
    void observe(std::function<void(std::uint64_t, const View&)> observer);

  private:
    void changed(std::unique_lock<std::mutex>& lock) {
        const auto version = ++version_;
        if (!observed_) return;
        View snapshot = view_;
        lock.unlock();
        notify(version, std::move(snapshot));
    }
    void notify(std::uint64_t version, View snapshot) const;

    mutable std::mutex mutex_;
    View view_;
    std::uint64_t version_ = 0;
    bool observed_ = false;
    mutable std::mutex observer_mutex_;
    std::function<void(std::uint64_t, const View&)> observer_;
};

// A view as the window creates it before the worker starts.
std::shared_ptr<SharedView> make_view();

// The one way the engine shows a state: status, busy, incoming and detail are replaced,
// and the pending incoming call's id is emptied unless `incoming` is set.
void show(SharedView& view, std::string_view status, bool busy, bool incoming, std::string_view detail);

// The engine's error for one of its own conditions; its text is exactly `message`.
error::Error fail(std::string_view message);

// Starts the call worker thread with the command receiver and the view; the window keeps
// the handle and joins it at exit after sending Quit. A failed start-up of the worker
// shows "Failed: " and its error. Stops the program with "failed to spawn thread" when no
// thread can be created.
std::jthread start(Receiver commands, std::shared_ptr<SharedView> view);

}  // namespace voice_call
