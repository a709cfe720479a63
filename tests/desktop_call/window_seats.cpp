/*
 * Sets up a calling window and a headless seat for a test and keeps the window's events flowing
 * while the test waits. The constructor finishes the saved choices, identity and contacts before
 * run_window opens the window. Test steps run inside run_window's callback and wait through
 * pump_until, since a plain sleep there would freeze the window.
 */
#include "window_seats.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <stdexcept>
#include <vector>

#include "audio/ringtone.h"
#include "entry/voice_identity.h"
#include "support/contact_files.h"

namespace window_seats {

namespace {

std::string private_folder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    return folder.string();
}

}  // namespace

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the time, so one that already holds succeeds even with a
    // limit of zero.
    while (!done()) {
        if (timer.elapsed() > limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// Seat A's devices, identity and saved choices, so the window opens ready to call.
Seats::Seats() : runtime("XDG_RUNTIME_DIR", private_folder(profile.root() / "run")) {
    if (!voice_audio::save(a_devices.selection()) || !ringtone::save({std::nullopt, 0}))
        throw std::runtime_error("cannot save seat A's audio choices");
    auto identity = voice_identity::Identity::prepare();
    if (!identity) throw std::runtime_error(identity.error().text());
    a_id = identity->installation_id();
    b_id = b->installation_id();
    b->add_contact(a_id);
    contact_files::add_contact(profile.local_app_data(), b_id);
}

error::Status Seats::run_window(const std::function<void(voice_desktop::State&)>& running) {
    std::string program = "ferrolin-quodell";
    // Points into `program`, which must therefore outlive the run.
    std::vector<char*> argv{program.data()};
    return voice_desktop::run(argv, {.running = running});
}

}  // namespace window_seats
