// The calling window of this process as seat A and a headless seat B on a service of their
// own on loopback and the test audio server, each a saved contact of the other; message
// boxes are answered by a fake.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "desktop/voice_desktop.h"
#include "e2e/call_seats.h"
#include "platform/display/message_box.h"
#include "support/fixtures.h"
#include "support/service_fixture.h"

namespace window_seats {

// Runs the window's own event loop until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

struct Seats {
    // Throws std::runtime_error when seat A's saved choices or identity cannot be made.
    Seats();

    // Runs the calling window as seat A; `running` is called once its message loop runs.
    error::Status run_window(const std::function<void(voice_desktop::State&)>& running);

    service_fixture::Service service{{.extra_arguments = {}, .stun = true}};
    fixtures::ScopedEnv ice{"FERROLIN_ICE_ADDRESSES", "127.0.0.1"};
    fixtures::ScopedEnv stun{"FERROLIN_STUN_HOST", "127.0.0.1"};
    fixtures::Profile profile;
    // A runtime folder of this test's own, so the window's single-instance lock is too.
    fixtures::ScopedEnv runtime;
    message_box::Fake boxes;
    pulse_fixture::Devices a_devices;
    std::string a_id;
    call_seats::CallSeat b{"B"};
    std::string b_id;
};

}  // namespace window_seats
