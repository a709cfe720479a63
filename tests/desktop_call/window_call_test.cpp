// The calling window closed while a real call runs: seat A is this process's calling
// window, seat B a headless seat, both on the real service and the test audio server.
// Closing the window must reach the call worker, and the call must be over on both sides
// by the time the window's run has returned.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <chrono>
#include <nlohmann/json.hpp>

#include "audio/ringtone.h"
#include "calling/voice_call_session.h"
#include "contacts/inbound_introduction.h"
#include "desktop/voice_desktop.h"
#include "e2e/call_seats.h"
#include "entry/voice_identity.h"
#include "platform/display/message_box.h"
#include "support/fixtures.h"
#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using call_seats::json;

// Runs the window's own event loop until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// `own`'s contact relationship with `peer`, written where `own`'s seat reads it.
void write_contact(const std::filesystem::path& local_app_data, const std::string& own,
                   const std::string& peer) {
    auto [a, b] = inbound_introduction::seat_order(own, peer);
    const inbound_introduction::ContactRelationship record{
        std::string(inbound_introduction::relationship_schema_v2),
        inbound_introduction::contact_id(own, peer),
        a,
        b,
        peer,
        own,
        "entitlement-test",
        "introduction-test",
        std::string(64, '0'),
        1700000000,
    };
    const auto folder = local_app_data / "Ferrolin" / "Contacts";
    std::filesystem::create_directories(folder);
    fixtures::write_file(folder / (record.contact_id + ".json"), inbound_introduction::to_file_text(record));
}

TEST(WindowCall, ClosingTheWindowDuringACallEndsTheCallBeforeRunReturns) {
    service_fixture::Service service({.extra_arguments = {}, .stun = true});
    const fixtures::ScopedEnv ice{"FERROLIN_ICE_ADDRESSES", "127.0.0.1"};
    const fixtures::ScopedEnv stun{"FERROLIN_STUN_HOST", "127.0.0.1"};
    fixtures::Profile profile;
    const auto runtime = profile.root() / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const fixtures::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.string()};
    message_box::Fake boxes;

    // Seat A's devices, identity and saved choices, so the window opens ready to call.
    pulse_fixture::Devices a_devices;
    ASSERT_TRUE(voice_audio::save(a_devices.selection()));
    ASSERT_TRUE(ringtone::save({std::nullopt, 0}));
    auto identity = voice_identity::Identity::prepare();
    ASSERT_TRUE(identity) << identity.error().text();
    const std::string a_id = identity->installation_id();

    call_seats::CallSeat b("B");
    const std::string b_id = b->installation_id();
    b->add_contact(a_id);
    write_contact(profile.local_app_data(), a_id, b_id);

    std::shared_ptr<voice_call::SharedView> view;
    std::string call_id;
    bool connected = false;
    std::string trouble;
    std::string program = "ferrolin-quodell";
    std::vector<char*> argv{program.data()};
    const auto started = std::chrono::steady_clock::now();
    const auto ran = voice_desktop::run(
        argv, {.running = [&](voice_desktop::State& state) {
            view = state.view;
            const bool ready = pump_until(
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
            const bool rang = pump_until([&] { return b->latest().value("incoming", false); }, 30s);
            if (rang) {
                call_id = b->latest().value("call_id", "");
                b->send("answer");
            }
            connected =
                rang &&
                pump_until([&] { return view->copy().status == voice_call::status::connected; }, 30s) &&
                b->wait(call_seats::status_is("Connected"), 30s);
            if (!connected)
                trouble = "the call never connected: " + view->copy().status + "\n" + b->transcript();
            // The user closes the window in the middle of the call.
            state.hwnd->close();
        }});
    ASSERT_TRUE(ran) << ran.error().text();
    ASSERT_TRUE(trouble.empty()) << trouble;
    ASSERT_TRUE(connected);
    ASSERT_LT(std::chrono::steady_clock::now() - started, 120s);

    // The worker took Quit and ended the call before run returned: seat A's view is idle
    // and the call left its exit record, naming the quit.
    ASSERT_TRUE(view);
    const auto a_view = view->copy();
    EXPECT_FALSE(a_view.busy) << a_view.status;
    const auto exit_file = profile.voice() / "Diagnostics" / (call_id + "-exit.json");
    ASSERT_TRUE(std::filesystem::exists(exit_file)) << "no exit record when run returned";
    const auto exit_record = json::parse(fixtures::read_file(exit_file), nullptr, false);
    EXPECT_NE(exit_record.dump().find(voice_call::exit_kind::quit_command), std::string::npos)
        << exit_record.dump();
    // The service heard the hang-up: seat B's call ends without waiting for a time-out.
    EXPECT_TRUE(b->wait([](const json& v) { return !v.value("busy", true); }, 10s)) << b->transcript();
}

}  // namespace
