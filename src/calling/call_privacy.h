// The one word through which mute and stop reach the whole call audio path, and the loop
// that runs a call's body while it applies the call's commands to that word.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <utility>
#include <variant>

#include "calling/live_audio.h"
#include "platform/channel.h"
#include "platform/task.h"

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

// Longest stretch the body runs between two looks at the commands.
inline constexpr std::chrono::milliseconds command_look_ms{5};

// Runs `body` (callable as R(std::stop_token)) on a thread of its own while it takes the
// call's commands through `next_action` (callable as Action()) without pause, applying
// mute changes to `control` and publishing them through `on_mute` (callable as
// void(bool)). A hang-up or quit sets the stopped bit, releases the body (a stop request
// and a join, so the body must honour its stop token) and sets the stopped bit again.
template <typename R, typename Body, typename NextAction, typename OnMute>
Outcome<R> supervise(Control& control, Body body, NextAction next_action, OnMute on_mute) {
    auto [result_sender, result_receiver] = channel::bounded<R>(1);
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
        Action action = next_action();
        if (std::holds_alternative<Idle>(action)) {
            auto finished = result_receiver.recv_for(command_look_ms);
            if (finished) return stop_with(Finished<R>{std::move(*finished)});
            // The runner sends before its sender goes, so anything else is the 5 ms look.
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

}  // namespace call_privacy
