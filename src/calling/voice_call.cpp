/*
 * Delivers view changes to an optional observer, writes the engine's visible state and launches
 * the worker thread. A view update finishes under its own lock, and the observer then runs on a
 * snapshot with no lock held.
 */
#include "calling/voice_call.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "calling/voice_call_worker.h"
#include "platform/task.h"

namespace voice_call {
namespace {

constexpr std::string_view spawn_failed = "failed to spawn thread";

}  // namespace

std::pair<Sender, Receiver> commands() {
    return channel::unbounded<Command>();
}

void SharedView::notify(std::uint64_t version, View snapshot) const {
    std::function<void(std::uint64_t, const View&)> observer;
    {
        // The observer is copied so that the call below runs unlocked: it may then update the view
        // or replace itself without deadlock.
        std::lock_guard lock(observer_mutex_);
        observer = observer_;
    }
    if (observer) observer(version, snapshot);
}

void SharedView::observe(std::function<void(std::uint64_t, const View&)> observer) {
    {
        std::lock_guard lock(observer_mutex_);
        observer_ = std::move(observer);
    }
    // Taken only after the other mutex is released, so the two are not nested. Updates start
    // sending snapshots once the flag is set.
    std::lock_guard lock(mutex_);
    observed_ = static_cast<bool>(observer_);
}

std::shared_ptr<SharedView> make_view() {
    View initial;
    initial.status = status::checking_setup;
    return std::make_shared<SharedView>(std::move(initial));
}

void show(SharedView& view, std::string_view status_text, bool busy, bool incoming, std::string_view detail) {
    view.update([&](View& v) {
        v.status.assign(status_text);
        v.busy = busy;
        v.incoming = incoming;
        // While `incoming` is set the id is left as it was, since this function is not given one.
        if (!incoming) v.call_id.clear();
        v.detail.assign(detail);
    });
}

error::Error fail(std::string_view message) {
    return error::Error::other(std::string(message));
}

std::jthread start(Receiver commands, std::shared_ptr<SharedView> view) {
    try {
        return std::jthread(
            [commands = std::move(commands), view = std::move(view)](std::stop_token stop) mutable {
                task::name_this_thread("worker");
                const auto ended = worker(stop, std::move(commands), view, standard_outside());
                if (!ended)
                    show(*view, std::string(status::failed_prefix) + ended.error().text(), false, false, "");
            });
    } catch (const std::system_error&) {
        // A string_view need not end in a null byte, so its length is passed as the precision.
        std::fprintf(stderr, "%.*s\n", static_cast<int>(spawn_failed.size()), spawn_failed.data());
        std::abort();
    }
}

}  // namespace voice_call
