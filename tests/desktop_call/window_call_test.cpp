// The calling window closed while a real call runs: seat A is this process's calling
// window, seat B a headless seat, both on the real service and the test audio server.
// Closing the window must reach the call worker, and the call must be over on both sides
// by the time the window's run has returned.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "calling/voice_call_session.h"
#include "window_seats.h"

namespace {

using namespace std::chrono_literals;
using call_seats::json;

TEST(WindowCall, ClosingTheWindowDuringACallEndsTheCallBeforeRunReturns) {
    window_seats::Seats seats;
    auto& b = seats.b;
    const std::string b_id = seats.b_id;

    std::shared_ptr<voice_call::SharedView> view;
    std::string call_id;
    bool connected = false;
    std::string trouble;
    const auto started = std::chrono::steady_clock::now();
    const auto ran = seats.run_window([&](voice_desktop::State& state) {
        view = state.view;
        const bool ready = window_seats::pump_until(
            [&] {
                const auto v = view->copy();
                return v.calling_enabled && v.signaling_up && state.selection().has_value();
            },
            30s);
        if (!ready) {
            trouble = "calling never became ready: " + view->copy().status;
            state.hwnd->close();
            return;
        }
        // What Call does: the pending status first, then the command.
        view->update([](voice_call::View& v) {
            v.status = std::string(voice_call::status::preparing_call);
            v.incoming = false;
            v.busy = true;
        });
        (void)state.commands.try_send(voice_call::Call{b_id, *state.selection()});
        const bool rang = window_seats::pump_until([&] { return b->latest().value("incoming", false); }, 30s);
        if (rang) {
            call_id = b->latest().value("call_id", "");
            b->send("answer");
        }
        connected = rang &&
                    window_seats::pump_until(
                        [&] { return view->copy().status == voice_call::status::connected; }, 30s) &&
                    b->wait(call_seats::status_is("Connected"), 30s);
        if (!connected) trouble = "the call never connected: " + view->copy().status + "\n" + b->transcript();
        // The user closes the window in the middle of the call.
        state.hwnd->close();
    });
    ASSERT_TRUE(ran) << ran.error().text();
    ASSERT_TRUE(trouble.empty()) << trouble;
    ASSERT_TRUE(connected);
    ASSERT_LT(std::chrono::steady_clock::now() - started, 120s);

    // The worker took Quit and ended the call before run returned: seat A's view is idle
    // and the call left its exit record, naming the quit.
    ASSERT_TRUE(view);
    const auto a_view = view->copy();
    EXPECT_FALSE(a_view.busy) << a_view.status;
    const auto exit_file = seats.profile.voice() / "Diagnostics" / (call_id + "-exit.json");
    ASSERT_TRUE(std::filesystem::exists(exit_file)) << "no exit record when run returned";
    const auto exit_record = json::parse(fixtures::read_file(exit_file), nullptr, false);
    EXPECT_NE(exit_record.dump().find(voice_call::exit_kind::quit_command), std::string::npos)
        << exit_record.dump();
    // The service heard the hang-up: seat B's call ends without waiting for a time-out.
    EXPECT_TRUE(b->wait([](const json& v) { return !v.value("busy", true); }, 10s)) << b->transcript();
}

}  // namespace
