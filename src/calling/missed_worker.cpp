/*
 * Polls for missed calls and carries out clear requests, one request at a time on the calling
 * thread. Each turn picks an action under the view's lock, sends the request with the lock
 * released, then writes the outcome back under the lock and pauses. The loading flag is raised
 * with the choice and lowered with the result, and `due` alone spaces the fetches.
 */
#include "calling/missed_worker.h"

#include <optional>

#include "calling/missed_calls.h"
#include "calling/voice_call_contacts.h"
#include "platform/task.h"

namespace missed_worker {
namespace {

using Clock = std::chrono::steady_clock;

enum class Action { none, clear, fetch };

// The gates come first, so a clear request made while the engine is busy stays set until it is
// free. The flag is read and taken in one update, so a request made after that sets it anew and
// gets its own turn. A clear does not wait for `due`.
Action decide(voice_call::SharedView& view, Clock::time_point now, Clock::time_point due) {
    return view.update([&](voice_call::View& v) {
        if (!v.calling_enabled || !v.signaling_up || v.busy || v.incoming) return Action::none;
        if (v.history.clear_requested) {
            v.history.clear_requested = false;
            v.history.loading = true;
            return Action::clear;
        }
        if (now >= due) {
            v.history.loading = true;
            return Action::fetch;
        }
        return Action::none;
    });
}

// The outcome of one request: a problem text, or the new history.
struct Outcome {
    std::optional<std::string> problem;
    missed_calls::History history;
};

// Success returns an empty history, which empties the shown list before the next fetch.
Outcome clear(const voice_identity::Identity& identity, const Outside& outside, std::stop_token stop) {
    const auto reply = outside.request(identity, clear_route, nlohmann::json::object(), stop);
    if (!reply) return {std::string(unavailable), {}};
    if (!missed_calls::clear_confirmed(*reply)) return {std::string(clear_not_confirmed), {}};
    return {std::nullopt, {}};
}

Outcome fetch(const voice_identity::Identity& identity, const Outside& outside, std::stop_token stop) {
    const auto reply = outside.request(identity, missed_route, nlohmann::json::object(), stop);
    if (!reply) return {std::string(unavailable), {}};
    // Contacts are read after the reply arrives, so one saved during the request counts.
    auto history = missed_calls::parse(*reply, outside.contacts());
    if (!history) return {history.error().text(), {}};
    return {std::nullopt, std::move(*history)};
}

}  // namespace

Outside standard_outside() {
    return {
        [](const voice_identity::Identity& identity, std::string_view route, const nlohmann::json& body,
           std::stop_token stop) { return identity.send(route, body, std::move(stop)); },
        [] { return voice_call::contacts(); },
    };
}

void run(std::stop_token stop, std::shared_ptr<const voice_identity::Identity> identity,
         std::shared_ptr<voice_call::SharedView> view, Outside outside) {
    auto due = outside.now();
    while (!stop.stop_requested()) {
        const auto action = decide(*view, outside.now(), due);
        if (action != Action::none) {
            auto outcome =
                action == Action::clear ? clear(*identity, outside, stop) : fetch(*identity, outside, stop);
            // Aborted mid-request: the worker is ending and nobody reads the history again.
            if (stop.stop_requested()) return;
            // Read after the request, so a slow reply does not shorten the gap. A clear makes the
            // next fetch due at once: it follows after one 200 ms pause if the gates allow.
            const auto now = outside.now();
            if (outcome.problem)
                due = now + after_problem;
            else
                due = action == Action::clear ? now : now + after_fetch;
            view->update([&](voice_call::View& v) {
                v.history.loading = false;
                // A problem leaves the earlier entries on show and sets the notice beside them.
                if (outcome.problem) {
                    v.history.notice = std::move(*outcome.problem);
                    return;
                }
                v.history.entries = std::move(outcome.history.entries);
                v.history.truncated = outcome.history.truncated;
                v.history.notice.clear();
            });
        }
        if (!task::sleep_for(stop, turn_pause)) return;
    }
}

}  // namespace missed_worker
