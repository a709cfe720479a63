/*
 * Builds a call session that takes a call through the service's states without opening any audio.
 * The returned callable raises the view's call sequence number, answers the incoming record or
 * places a new call, then hands the call id to a loop that takes commands and polls the service by
 * turns. Each change of state is written to the shared view. The boolean result tells the worker
 * whether to quit: true for a quit, false for a call that merely ended.
 */
#include "signalling_session.h"

#include <chrono>
#include <variant>

#include "calling/voice_call_signalling.h"
#include "platform/task.h"

namespace headless_seat {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto command_interval = 10ms;
constexpr auto poll_interval = 600ms;

const nlohmann::json placeholder_offer = {{"type", "offer"}, {"sdp", "v=0\r\n"}};
const nlohmann::json placeholder_answer = {{"type", "answer"}, {"sdp", "v=0\r\n"}};

enum class Ending { none, hang_up, quit };

// Takes at most one command and never waits, so the polling loop keeps its pace. A closed channel
// counts as Quit, because no further command can arrive to end the call.
Ending take_command(voice_call::Receiver& commands, std::uint64_t call_seq) {
    auto taken = commands.try_recv();
    if (!taken) return taken.error() == channel::RecvError::closed ? Ending::quit : Ending::none;
    if (std::holds_alternative<voice_call::Quit>(*taken)) return Ending::quit;
    if (std::holds_alternative<voice_call::HangUp>(*taken)) return Ending::hang_up;
    // The command names the call it was meant for. With call_seq 4, a request for call 3 is
    // consumed and ignored, so a late hang-up can't end the next call.
    if (const auto* current = std::get_if<voice_call::HangUpIfCurrent>(&*taken))
        return current->call_seq == call_seq ? Ending::hang_up : Ending::none;
    return Ending::none;
}

error::Result<bool> follow(const voice_identity::Identity& identity, const std::string& call_id,
                           voice_call::Receiver& commands, voice_call::SharedView& view,
                           const std::string& peer, std::uint64_t call_seq, bool caller) {
    auto last_poll = Clock::now();
    // The callee has already answered, so starting at true keeps it from showing "Connecting".
    bool answered = !caller;
    for (;;) {
        const auto ending = take_command(commands, call_seq);
        // The result of the hang-up is dropped, so the view shows the end and the loop stops even
        // when the request fails.
        if (ending != Ending::none) {
            (void)voice_call::hang_up(identity, call_id);
            voice_call::show(view, voice_call::status::ended, false, false, peer);
            return ending == Ending::quit;
        }
        // The time is taken before the request, so a slow reply counts towards the next 600 ms. A
        // failed poll is skipped and tried again at the next interval, while a reply without a
        // usable record ends the session with an error.
        if (Clock::now() - last_poll > poll_interval) {
            last_poll = Clock::now();
            auto reply = voice_call::poll(identity);
            if (reply) {
                auto record = voice_call::own_record(*reply, call_id);
                if (!record) return std::unexpected(record.error());
                if (!voice_call::active(*record)) {
                    voice_call::show(
                        view,
                        voice_call::ended_text(voice_call::state_of(*record), voice_call::reason_of(*record)),
                        false, false, peer);
                    return false;
                }
                if (voice_call::state_of(*record) == "connected") {
                    voice_call::show(view, voice_call::status::connected, true, false, peer);
                } else if (!answered && record->contains("answer") && (*record)["answer"].is_string()) {
                    // The flag lets the caller apply the answer once; later polls that still carry
                    // it change nothing.
                    answered = true;
                    voice_call::show(view, voice_call::status::connecting, true, false, peer);
                }
            }
        }
        std::this_thread::sleep_for(command_interval);
    }
}

}  // namespace

voice_call::Handover::Session signalling_session() {
    return [](const voice_audio::Selection&, std::optional<nlohmann::json> incoming,
              std::shared_ptr<const voice_identity::Identity> identity, voice_call::Receiver& commands,
              std::shared_ptr<voice_call::SharedView> view, std::string peer,
              std::stop_token) -> error::Result<bool> {
        // Both fields change in one update, so no reader sees the new number with the old
        // call_ended. The returned number is what HangUpIfCurrent is compared with.
        const auto call_seq = view->update([](voice_call::View& v) {
            v.call_ended = false;
            return ++v.call_seq;
        });
        voice_call::show(*view, voice_call::status::connecting_secure, true, false, peer);
        std::string call_id;
        if (incoming) {
            // A missing id becomes null here, so absent and non-string ids both fail in the check
            // below.
            const auto id = incoming->value("id", nlohmann::json());
            if (!id.is_string())
                return std::unexpected(voice_call::fail(voice_call::reason::call_identifier_missing));
            if (auto answered = voice_call::answer_call(*identity, placeholder_answer, id); !answered)
                return std::unexpected(answered.error());
            // As in the real call, the callee's status stays until the service reports the
            // call connected: only the caller shows "Connecting", when it applies the answer.
            call_id = id.get<std::string>();
        } else {
            auto placed = voice_call::place_call(*identity, placeholder_offer, peer);
            if (!placed) return std::unexpected(placed.error());
            call_id = std::move(*placed);
            voice_call::show(*view, voice_call::status::ringing, true, false, peer);
        }
        auto ended = follow(*identity, call_id, commands, *view, peer, call_seq, !incoming);
        // Set after follow() returns, for an error as well as for a normal end.
        view->update([](voice_call::View& v) { v.call_ended = true; });
        return ended;
    };
}

}  // namespace headless_seat
