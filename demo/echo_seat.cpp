// The Echo test seat: a seat without a window on its own data folder that answers every
// call from a saved contact and plays back what it hears one second later, so a newcomer
// can make a first call on one machine and hear themselves.
//
//   ferrolin-echo-seat                           the seat (LOCALAPPDATA: its folder)
//   ferrolin-echo-seat introduce FOLDER QUODELL  run as the user: introduces the seat in
//                                                FOLDER and the user's seat to each other
//   ferrolin-echo-seat prepare                   this folder's seat identity, online once
//
// The seat prints KEY=VALUE lines as its state changes and ends on SIGTERM, SIGINT or
// SIGHUP, hanging up a call in progress first.
#include <atomic>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "calling/voice_call.h"
#include "calling/voice_call_audio_tests.h"
#include "calling/voice_call_session.h"
#include "calling/voice_call_worker.h"
#include "echo_audio.h"
#include "echo_setup.h"
#include "entry/beta_authority.h"
#include "platform/runtime.h"
#include "platform/stop_signals.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view usage =
    "usage: ferrolin-echo-seat [introduce FOLDER QUODELL | prepare]\n"
    "  without arguments: runs the Echo test seat on LOCALAPPDATA\n";
// How often the seat looks at its view: as often as the calling window does.
constexpr auto tick = 200ms;

// The worker as the calling window runs it, with every call's audio on the echo's devices.
voice_call::Outside outside_for(const echo_audio::Echo& echo) {
    auto outside = voice_call::standard_outside();
    auto session_outside = voice_call::standard_session_outside();
    session_outside.open_audio = [connect = echo.connector()](
                                     const voice_audio::Selection& selection,
                                     std::shared_ptr<call_privacy::Control> control) {
        return voice_audio::Audio::start_controlled(selection, std::move(control), connect);
    };
    outside.handover.session =
        [session_outside](const voice_audio::Selection& selection, std::optional<nlohmann::json> incoming,
                          std::shared_ptr<const voice_identity::Identity> identity,
                          voice_call::Receiver& commands, std::shared_ptr<voice_call::SharedView> view,
                          std::string peer, std::stop_token stop) {
            return voice_call::session(selection, std::move(incoming), std::move(identity), commands,
                                       std::move(view), std::move(peer), std::move(stop), session_outside);
        };
    const auto connect = echo.connector();
    outside.handover.test_microphone = [connect](const voice_audio::Selection& selection,
                                                 voice_call::SharedView& view, std::stop_token stop) {
        voice_call::test_microphone(selection, view, connect, std::move(stop));
    };
    outside.handover.test_playback = [connect](const voice_audio::Selection& selection,
                                               voice_call::SharedView& view, std::stop_token stop) {
        voice_call::test_playback(selection, view, connect, std::move(stop));
    };
    return outside;
}

// What the seat prints of its view: what a reader of its log wants to follow.
void report(const voice_call::View& now, const voice_call::View& before, bool first) {
    if (first || now.status != before.status) std::cout << "STATUS=" << now.status << '\n';
    if (first || now.signaling_up != before.signaling_up)
        std::cout << "SIGNALING=" << (now.signaling_up ? "UP" : "DOWN") << '\n';
    std::cout << std::flush;
}

// The worker only ever shows a call from a saved contact as incoming (it declines every
// other one itself), so every incoming call is answered, as the window's Answer would.
void answer_if_ringing(const voice_call::View& view, voice_call::SharedView& shared,
                       voice_call::Sender& commands, const voice_audio::Selection& devices,
                       std::string& answered) {
    if (!view.incoming || view.call_id.empty() || view.call_id == answered) return;
    answered = view.call_id;
    std::cout << "ANSWERING=" << view.detail << '\n' << std::flush;
    shared.update([](voice_call::View& v) {
        v.status = voice_call::status::answering;
        v.busy = true;
        v.incoming = false;
    });
    (void)commands.try_send(voice_call::Answer{devices});
}

int run_seat() {
    stop_signals::Watch signals;
    echo_audio::Echo echo;
    auto view = voice_call::make_view();
    auto [commands, receiver] = voice_call::commands();
    auto outside = outside_for(echo);
    std::atomic<bool> ended{false};
    std::jthread worker([receiver = std::move(receiver), view, outside = std::move(outside),
                         &ended](std::stop_token stop) mutable {
        const auto finished = voice_call::worker(stop, std::move(receiver), view, std::move(outside));
        if (!finished)
            voice_call::show(*view, std::string(voice_call::status::failed_prefix) + finished.error().text(),
                             false, false, "");
        ended = true;
    });

    voice_call::View last = view->copy();
    report(last, last, true);
    bool identified = false;
    std::string answered;
    while (!signals.wait_for(tick) && !ended) {
        const auto now = view->copy();
        if (!identified && now.calling_enabled) {
            identified = true;
            if (auto id = beta_authority::load_installation_id())
                std::cout << "ECHO_SEAT_ID=" << *id << '\n' << std::flush;
        }
        answer_if_ringing(now, *view, commands, echo.selection(), answered);
        report(now, last, false);
        last = now;
    }
    (void)commands.try_send(voice_call::Quit{});
    worker.join();
    const auto final_view = view->copy();
    report(final_view, last, false);
    return final_view.status.starts_with(voice_call::status::failed_prefix) ? 1 : 0;
}

int finish(const error::Status& done) {
    if (done) return 0;
    std::cerr << "Error: " << done.error().text() << '\n';
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (auto built = runtime::build(); !built) return finish(built);
    if (arguments.empty()) return run_seat();
    if (arguments.size() == 1 && arguments[0] == "prepare")
        return finish(error::guarded([] { return echo_setup::prepare(std::cout); }));
    if (arguments.size() == 3 && arguments[0] == "introduce")
        return finish(error::guarded([&] {
            return echo_setup::introduce(arguments[1], {arguments[2], "/proc/self/exe"}, std::cout);
        }));
    std::cerr << usage;
    return 1;
}
