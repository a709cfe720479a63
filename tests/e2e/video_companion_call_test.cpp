// The companion video program follows a real call between the calling engine in this
// process (its view and command channel handed to the launcher, as the calling window does)
// and a headless seat, and ends it with its hang-up request.
#include <gtest/gtest.h>

#include <thread>

#include "audio/video_companion.h"
#include "call_seats.h"
#include "support/contact_files.h"
#include "support/service_fixture.h"
#include "video/companion_fixture.h"

namespace {

using namespace std::chrono_literals;
using call_seats::CallSeat;
using call_seats::json;

bool wait_view(voice_call::SharedView& view, const std::function<bool(const voice_call::View&)>& predicate,
               std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate(view.copy()))
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        else
            std::this_thread::sleep_for(10ms);
    return true;
}

// The next line the companion reports, as JSON (null when none came).
json report(companion_fixture::Lines& companion) {
    return companion.next_json(15s).value_or(json());
}

TEST(VideoCompanionCall, TheCompanionFollowsARealCallAndEndsItWithItsHangUp) {
    service_fixture::Service service({.extra_arguments = {}, .stun = true});
    CallSeat b("B");
    // The calling window's side: a profile, devices, a runtime folder, the view and the worker.
    fixtures::Profile profile;
    companion_fixture::RuntimeDir runtime;
    fixtures::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
    fixtures::ScopedEnv ice("FERROLIN_ICE_ADDRESSES", "127.0.0.1");
    pulse_fixture::Devices devices;
    pulse_fixture::Feeder a_voice(devices.feed, pulse_fixture::sine(440, 0.3));
    pulse_fixture::Feeder b_voice(b.devices.feed, pulse_fixture::sine(660, 0.3));
    auto view = voice_call::make_view();
    auto [commands, receiver] = voice_call::commands();
    auto worker = voice_call::start(std::move(receiver), view);
    ASSERT_TRUE(wait_view(*view, [](const voice_call::View& v) {
        return v.calling_enabled && v.signaling_up;
    })) << view->copy().status;
    const auto a_id = contact_files::installation_id(profile.local_app_data());
    const auto b_id = b->installation_id();
    contact_files::add_contact(profile.local_app_data(), b_id);
    b->add_contact(a_id);

    companion_fixture::Control control;
    companion_fixture::install(profile.local_app_data(), control.script("follow"));
    const auto launched = video_companion::launch(view, commands);
    ASSERT_TRUE(launched) << launched.error().text();
    auto companion = control.accept(nullptr);
    ASSERT_TRUE(companion);
    EXPECT_EQ(report(*companion), (json{{"connected", true}}));
    EXPECT_EQ(report(*companion)["result"], (json{{"status", "idle"}}));

    // The call, as the window places it.
    voice_call::show(*view, voice_call::status::preparing_call, true, false, b_id);
    ASSERT_TRUE(commands.try_send(voice_call::Call{b_id, devices.selection()}));
    ASSERT_TRUE(b->wait([&](const json& v) { return v["incoming"] == true && v["detail"] == a_id; }, 30s))
        << b->transcript();
    b->send("answer");
    ASSERT_TRUE(wait_view(*view, [](const voice_call::View& v) { return v.status == "Connected"; }))
        << view->copy().status;
    ASSERT_TRUE(b->wait(call_seats::status_is("Connected"), 30s)) << b->transcript();
    const auto call = std::to_string(view->copy().call_seq);
    EXPECT_EQ(report(*companion)["result"], (json{{"call", call}, {"status", "active"}}));

    // The window's mute reaches the call, and the companion sees it applied.
    view->update([](voice_call::View& v) { v.mute_requested = true; });
    ASSERT_TRUE(commands.try_send(voice_call::SetMuted{true}));
    EXPECT_EQ(report(*companion)["result"], (json{{"call", call}, {"status", "muted"}}));

    // A hang-up for another call number changes nothing.
    const auto other = std::to_string(view->copy().call_seq + 1);
    ASSERT_TRUE(companion->send("end " + other + "\n"));
    EXPECT_EQ(report(*companion).value("error", ""), "CALL_CHANGED");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(view->copy().status, "Connected");
    EXPECT_FALSE(view->copy().call_ended);
    EXPECT_EQ(b->latest().value("status", ""), "Connected");

    // Its own call's hang-up ends the call on both sides.
    const auto b_mark = b->mark();
    ASSERT_TRUE(companion->send("end " + call + "\n"));
    EXPECT_EQ(report(*companion)["result"], (json{{"ended", call}, {"state", "idle"}}));
    EXPECT_TRUE(view->copy().call_ended);
    EXPECT_EQ(report(*companion)["result"], (json{{"status", "idle"}}));
    EXPECT_TRUE(wait_view(*view, [](const voice_call::View& v) { return v.status == "Ended" && !v.busy; }))
        << view->copy().status;
    EXPECT_TRUE(call_seats::reached(*b, b_mark, call_seats::status_is("ended: hung up by caller"), 30s))
        << b->transcript();

    ASSERT_TRUE(commands.try_send(voice_call::Quit{}));
    worker.join();
}

}  // namespace
