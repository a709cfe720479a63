/*
 * Runs the engine as a loop of turns on one thread: take a command, act on it, poll when due,
 * pause. The two halves meet in pending_: a poll stores the ringing call's record there, and
 * Answer or Decline takes it out. Each command handler returns a Next that decides whether the
 * turn goes on to the poll. worker() has to prepare the identity first, because the loop, the
 * sessions and the missed-calls task share it; it then starts the side tasks and stays in the loop
 * until the end.
 */
#include "calling/voice_call_worker.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calling/voice_call_contacts.h"
#include "calling/voice_call_signalling.h"
#include "contacts/pairing.h"
#include "platform/task.h"

namespace voice_call {
namespace {

using Clock = std::chrono::steady_clock;

// What a command leaves for the rest of the turn.
enum class Next {
    poll_check,  // go on with the poll check and the pause
    next_turn,   // take the next command at once
    end,         // end the worker
};

// A record without a text caller gives an empty string, which then goes through the contact check
// like any other seat.
std::string text_or_empty(const nlohmann::json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

bool text_equals(const nlohmann::json& record, const char* key, std::string_view expected) {
    const auto found = record.find(key);
    return found != record.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

bool listed(const std::vector<std::string>& contacts, std::string_view seat) {
    return std::ranges::find(contacts, seat) != contacts.end();
}

// Borrows the command channel and the Outside, so both must outlive it; worker() holds them as
// parameters while run() blocks. pending_ and last_poll_ have no lock because only the loop's
// thread touches them.
class Worker {
  public:
    // last_poll_ starts one second back: 1000 ms is more than the 600 ms poll_interval, so the
    // first turn that reaches the poll check polls at once.
    Worker(std::stop_token stop, Receiver& commands, std::shared_ptr<SharedView> view,
           std::shared_ptr<const voice_identity::Identity> identity, const Outside& outside)
        : stop_(std::move(stop)),
          commands_(commands),
          view_(std::move(view)),
          identity_(std::move(identity)),
          outside_(outside),
          last_poll_(Clock::now() - std::chrono::seconds(1)) {}

    void run() {
        while (!stop_.stop_requested()) {
            const auto next = take_command();
            if (next == Next::end) return;
            // Skips the pause as well as the poll.
            if (next == Next::next_turn) continue;
            if (Clock::now() - last_poll_ > poll_interval) {
                // Set before the poll, so the interval counts from its start: after a poll of 700
                // ms the next one is due right after the 40 ms pause.
                last_poll_ = Clock::now();
                poll();
            }
            if (!task::sleep_for(stop_, turn_pause)) return;
        }
    }

  private:
    Next take_command() {
        auto taken = commands_.try_recv();
        // An empty channel is the normal idle case and lets the turn go on to the poll; any other
        // receive error ends the worker.
        if (!taken) return taken.error() == channel::RecvError::empty ? Next::poll_check : Next::end;
        // The command's type selects the act overload. Commands are passed as mutable references,
        // so a handler can move the peer out of one.
        return std::visit([this](auto& command) { return act(command); }, *taken);
    }

    // The test is not given the command channel, so commands sent meanwhile wait until it returns,
    // and so does the next poll.
    Next act(TestMicrophone& command) {
        outside_.handover.test_microphone(command.selection, *view_, stop_);
        return Next::poll_check;
    }
    Next act(TestPlayback& command) {
        outside_.handover.test_playback(command.selection, *view_, stop_);
        return Next::poll_check;
    }
    Next act(Call& command) {
        if (!listed(outside_.contacts(), command.peer)) {
            show(*view_, status::choose_saved_contact, false, false, "");
            return Next::next_turn;
        }
        // Only the local record is dropped; no decline is posted. If that call is still ringing
        // after this session, a poll can offer it again.
        pending_.reset();
        return run_session(command.selection, std::nullopt, std::move(command.peer));
    }
    Next act(Answer& command) {
        // Emptied before the checks, so a second Answer finds nothing and cannot start a session
        // on the same record.
        auto record = std::exchange(pending_, std::nullopt);
        const auto caller = record ? text_or_empty(*record, "caller") : std::string();
        // ringing() checked the caller already, but the contacts may have changed since then.
        if (!record || !listed(outside_.contacts(), caller)) {
            // The window showed "Answering…" with busy set before sending Answer: a dropped
            // Answer must replace that, or nothing ever would.
            show(*view_, status::call_ended_or_unanswered, false, false, "");
            // No decline is posted for a caller who is no longer listed. If the call still rings,
            // a later poll brings it to ringing(), which declines it.
            return record ? Next::next_turn : Next::poll_check;
        }
        return run_session(command.selection, std::move(record), caller);
    }
    Next act(Decline&) {
        auto record = std::exchange(pending_, std::nullopt);
        if (!record) return Next::poll_check;
        post_ignoring(decline_route, *record);
        show(*view_, status::declined, false, false, "");
        return Next::poll_check;
    }
    // A running session reads the channel itself, so these three reach the loop only between
    // calls, where there is nothing to act on.
    Next act(HangUp&) { return Next::poll_check; }
    Next act(HangUpIfCurrent&) { return Next::poll_check; }
    Next act(SetMuted&) { return Next::poll_check; }
    Next act(Quit&) { return Next::end; }

    Next run_session(const voice_audio::Selection& selection, std::optional<nlohmann::json> incoming,
                     std::string peer) {
        const auto ended = outside_.handover.session(selection, std::move(incoming), identity_, commands_,
                                                     view_, std::move(peer), stop_);
        // A failed call does not end the worker: the error goes into the status and the loop
        // carries on.
        if (!ended) {
            show(*view_, std::string(status::failed_prefix) + ended.error().text(), false, false, "");
            return Next::poll_check;
        }
        // The session has already taken the Quit off the channel, so its result is the only way
        // the loop learns of it.
        return *ended ? Next::end : Next::poll_check;
    }

    // /v2/decline and /v2/hangup name the call by the record's "id" as found there; a call
    // still live on the service turns up again on the next poll.
    void post_ignoring(std::string_view route, const nlohmann::json& record) {
        // A missing id is sent as null, so the request is still posted.
        const auto id = record.find("id");
        (void)outside_.request(*identity_, route,
                               call_id_body(id == record.end() ? nlohmann::json(nullptr) : *id), stop_);
    }

    void poll() {
        const auto reply = outside_.request(*identity_, poll_route, nlohmann::json::object(), stop_);
        // Cancelled because the worker is ending: no outage to report.
        if (stop_.stop_requested()) return;
        if (!reply) {
            view_->update([](View& v) { v.signaling_up = false; });
            show(*view_,
                 std::string(status::signaling_unavailable_prefix) + reply.error().text() +
                     std::string(status::signaling_unavailable_suffix),
                 false, false, "");
            // After a failed poll the ringing call is no longer on offer: an Answer sent now gets
            // the ended text until a later poll finds the call again.
            pending_.reset();
            return;
        }
        view_->update([](View& v) { v.signaling_up = true; });
        // Runs before the call records are looked at, so the contact check in ringing() comes
        // after whatever this reply changed. A failure only sets the status, and the calls are
        // still handled.
        if (const auto synced = outside_.sync(identity_->installation_id(), *reply); !synced) {
            auto text = std::string(status::contact_update_failed_prefix) + synced.error().text() +
                        std::string(status::contact_update_failed_suffix);
            view_->update([&](View& v) { v.status = std::move(text); });
        }
        // Points into reply, so it is valid only until poll() returns. One record is handled per
        // poll: with two live calls, the second waits until the first is no longer live.
        const auto* record = first_live(*reply);
        if (record == nullptr) {
            no_live_call();
            return;
        }
        // Only a call that rings for this seat is offered. The loop runs no session while it
        // polls, so any other live record, such as one still "connected", is hung up.
        if (text_equals(*record, "recipient", identity_->installation_id()) &&
            text_equals(*record, "state", "ringing"))
            ringing(*record);
        else
            post_ignoring(hangup_route, *record);
    }

    static const nlohmann::json* first_live(const nlohmann::json& reply) {
        if (!reply.is_object()) return nullptr;
        const auto calls = reply.find("calls");
        if (calls == reply.end() || !calls->is_array()) return nullptr;
        for (const auto& record : *calls)
            if (record.is_object() && active(record)) return &record;
        return nullptr;
    }

    void no_live_call() {
        // Tests and clears in one step, so the ended text is shown once; the next poll finds
        // pending_ empty and goes on below.
        if (std::exchange(pending_, std::nullopt)) {
            show(*view_, status::call_ended_or_unanswered, false, false, "");
            return;
        }
        view_->update([](View& v) {
            // Any other text stays, so the message about the last call is not wiped by the next
            // poll 600 ms later.
            if (v.status.empty() || v.status.starts_with(status::signaling_unavailable))
                v.status = status::ready;
        });
    }

    // Runs again on each poll while the call rings, so the view and pending_ follow the newest
    // record.
    void ringing(const nlohmann::json& record) {
        const auto caller = text_or_empty(record, "caller");
        // Without a text id the call could never be answered or silenced, so it is refused
        // like a stranger's rather than left ringing at the caller's end.
        const auto id = record.find("id");
        if (!listed(outside_.contacts(), caller) || id == record.end() || !id->is_string()) {
            post_ignoring(decline_route, record);
            return;
        }
        view_->update([&](View& v) {
            v.status = status::incoming_call;
            v.incoming = true;
            v.detail = caller;
            v.call_id = id->get<std::string>();
        });
        // A copy, because the record belongs to the poll reply, which is gone before Answer or
        // Decline arrives.
        pending_ = record;
    }

    std::stop_token stop_;
    Receiver& commands_;
    std::shared_ptr<SharedView> view_;
    std::shared_ptr<const voice_identity::Identity> identity_;
    const Outside& outside_;
    Clock::time_point last_poll_;
    // Set by ringing(); emptied by Answer, Decline, an outgoing call, a failed poll and a poll
    // without a live call.
    std::optional<nlohmann::json> pending_;
};

}  // namespace

Outside standard_outside() {
    auto missed = missed_worker::standard_outside();
    // The values are matched by position and must keep the order of Outside's fields.
    return {
        [] { return voice_identity::Identity::prepare(); },
        std::move(missed.request),
        std::move(missed.contacts),
        [](std::string_view owner, const nlohmann::json& reply) { return pairing::sync(owner, reply); },
        standard_handover(),
    };
}

error::Status worker(std::stop_token stop, Receiver commands, std::shared_ptr<SharedView> view,
                     Outside outside) {
    auto prepared = outside.prepare();
    // Returns before the view is touched or a task is started, so a failed start-up leaves nothing
    // to undo.
    if (!prepared) return std::unexpected(prepared.error());
    auto identity = std::make_shared<const voice_identity::Identity>(std::move(*prepared));

    view->update([](View& v) {
        v.calling_enabled = true;
        v.status = status::calling_enabled;
    });

    // Not interruptible, so a worker that ends within the first second waits for it.
    task::Task warm_up;
    // The hook may be empty. The task gets its own copy and ignores its stop token.
    if (outside.handover.warm_up)
        warm_up = task::Task([warm = outside.handover.warm_up](std::stop_token) { warm(); });

    // Destroyed first when the worker returns, which aborts and joins the task.
    task::Task missed(
        [identity, view, missed_outside = missed_worker::Outside{outside.request, outside.contacts}](
            std::stop_token missed_stop) {
            missed_worker::run(std::move(missed_stop), identity, view, missed_outside);
        });

    Worker(stop, commands, view, identity, outside).run();
    return {};
}

}  // namespace voice_call
