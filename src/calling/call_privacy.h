// The one word through which mute and stop reach the whole call audio path, and the loop
// that runs a call's body while it applies the call's commands to that word.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

#include "calling/live_audio.h"
#include "platform/channel.h"
#include "platform/task.h"
#include "platform/wake.h"

namespace call_privacy {

inline constexpr std::uint64_t muted_bit = 1;
inline constexpr std::uint64_t stopped_bit = 2;
// Every change of the muted bit also adds this, so a reader that kept an old word sees
// that the mute state changed in between even when it changed back.
inline constexpr std::uint64_t change_step = 4;

// Shared by reference count (std::shared_ptr) between the call, its audio and its sender.
class Control {
  public:
    explicit Control(std::uint64_t word = 0) : word_(word) {}

    bool muted() const { return (snapshot() & muted_bit) != 0; }
    bool stopped() const { return (snapshot() & stopped_bit) != 0; }
    std::uint64_t snapshot() const { return word_.load(); }

    // Silences the frame when the word differs from the frame's stamp in any bit, or is
    // muted or stopped. Returns the word it read.
    std::uint64_t sanitize(live_audio::LiveFrame& frame) const;

    void set_muted(bool muted);
    // Once set, never cleared.
    void set_stopped() { word_.fetch_or(stopped_bit); }

  private:
    std::atomic<std::uint64_t> word_;
};

// What the caller's next-action operation found among the call's commands.
struct Idle {};
struct Ignore {};
struct Mute {
    bool flag = false;
};
struct HangUp {};
struct Quit {};
using Action = std::variant<Idle, Ignore, Mute, HangUp, Quit>;

template <typename R>
struct Finished {
    R result;
};
template <typename R>
using Outcome = std::variant<Finished<R>, HangUp, Quit>;

// Longest stretch the body runs between two looks at the commands, when nothing tells the
// supervisor that a command came.
inline constexpr std::chrono::milliseconds command_look_ms{5};

namespace detail {

// What the supervisor does while no command waits: the body's result when it came, or
// nothing once it is time to look at the commands again. With `changes`, that is as soon as
// anything changed since `seen`; without, after at most command_look_ms.
template <typename R>
std::optional<R> idle(channel::Receiver<R>& results, wake::Signal* changes, std::uint64_t seen) {
    if (!changes) {
        auto finished = results.recv_for(command_look_ms);
        // The runner sends before its sender goes, so anything else is the 5 ms look.
        if (finished) return std::move(*finished);
        return std::nullopt;
    }
    if (auto finished = results.try_recv()) return std::move(*finished);
    (void)changes->wait(seen);
    return std::nullopt;
}

}  // namespace detail

// Runs `body` (callable as R(std::stop_token)) on a thread of its own while it takes the
// call's commands through `next_action` (callable as Action()) without pause, applying
// mute changes to `control` and publishing them through `on_mute` (callable as
// void(bool)). A hang-up or quit sets the stopped bit, releases the body (a stop request
// and a join, so the body must honour its stop token) and sets the stopped bit again.
//
// `changes`, when given, must hear of everything that can make `next_action` answer other
// than Idle (a command queued, a channel closed, a stop request): the supervisor then sleeps
// until that or the body's end, instead of looking at the commands every command_look_ms.
template <typename R, typename Body, typename NextAction, typename OnMute>
Outcome<R> supervise(Control& control, std::shared_ptr<wake::Signal> changes, Body body,
                     NextAction next_action, OnMute on_mute) {
    auto [result_sender, result_receiver] = channel::bounded<R>(1);
    if (changes) result_receiver.watch(changes);
    task::Task runner(
        [body = std::move(body), sender = std::move(result_sender)](std::stop_token stop) mutable {
            task::name_this_thread("call body");
            R result = body(stop);
            (void)sender.try_send(std::move(result));
        });
    auto stop_with = [&](Outcome<R> outcome) {
        control.set_stopped();
        runner.abort();
        control.set_stopped();
        return outcome;
    };
    for (;;) {
        // Read before the look, so that a command queued after it ends the wait below.
        const std::uint64_t seen = changes ? changes->count() : 0;
        Action action = next_action();
        if (std::holds_alternative<Idle>(action)) {
            auto finished = detail::idle(result_receiver, changes.get(), seen);
            if (finished) return stop_with(Finished<R>{std::move(*finished)});
        } else if (auto* mute = std::get_if<Mute>(&action)) {
            control.set_muted(mute->flag);
            on_mute(mute->flag);
        } else if (std::holds_alternative<HangUp>(action)) {
            return stop_with(HangUp{});
        } else if (std::holds_alternative<Quit>(action)) {
            return stop_with(Quit{});
        }
    }
}

template <typename R, typename Body, typename NextAction, typename OnMute>
Outcome<R> supervise(Control& control, Body body, NextAction next_action, OnMute on_mute) {
    return supervise<R>(control, nullptr, std::move(body), std::move(next_action), std::move(on_mute));
}

}  // namespace call_privacy
