// A calling window opened the way start-up opens it, in a throwaway profile, with message
// boxes answered by a fake and no call worker: tests set the view themselves.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/voice_desktop.h"
#include "platform/display/message_box.h"
#include "support/fixtures.h"

namespace window_fixture {

// The DPI of the screen this run of the tests has (FERROLIN_TEST_DPI, 96 unless set).
int screen_dpi();
// A logical length at the screen's DPI.
int px(int logical);

// Saved audio choices and ring settings, so the window does not force the Audio page.
void save_audio_choices(const fixtures::Profile& profile);

// Endpoints the tests put into the device lists.
std::vector<voice_audio::Endpoint> test_inputs();
std::vector<voice_audio::Endpoint> test_outputs();

// Gives the profile the installation id `own` and a contact relationship with `peer`, so
// the window lists `peer` as a contact.
void add_contact(const fixtures::Profile& profile, const std::string& own, const std::string& peer);

// Creates `folder` with mode 0700 and returns its path.
std::string private_folder(const std::filesystem::path& folder);

// Opens a calling window as start-up does, without its call worker; none when start-up
// fails (the test has failed then) or another calling window runs.
std::optional<voice_desktop::Session> open_session(const std::vector<std::string>& arguments = {});
// The names the window's contacts list shows, in order.
std::vector<std::string> listed_contacts(voice_desktop::State& state);

class WindowTest : public testing::Test {
  protected:
    // Opens the window; fails the test when start-up fails or finds another window.
    void open_window(const std::vector<std::string>& arguments = {});
    void TearDown() override;

    voice_desktop::State& state() { return *session->state; }
    brand::Window& frame() { return *session->frame; }
    QWidget* control(int id) { return state().h(id); }

    // Changes the view as the engine would, then refreshes as the tick does.
    void set_view(const std::function<void(voice_call::View&)>& change);
    // The view after the worker enabled calling, signalling up, nothing else going on.
    void enable_calling();
    // The test's devices in the lists, the first of each selected.
    void select_devices();
    // Processes pending events (paints, layouts) for a moment.
    void settle();
    // Resizes the window's client area to a logical size.
    void resize_client(int logical_width, int logical_height);
    // The window as a user sees it.
    QImage grab();
    // Saves the window as build/screenshots/<name>-<dpi>.png; returns the path.
    std::filesystem::path save_screenshot(const std::string& name);

    fixtures::Profile profile;
    // Each test's own runtime folder, so windows of tests run side by side never meet.
    fixtures::ScopedEnv runtime{"XDG_RUNTIME_DIR", private_folder(profile.root() / "run")};
    // Start-up checks for a release; nothing answers here, so no window test reaches out.
    fixtures::ScopedEnv download_host{"FERROLIN_DOWNLOAD_HOST", "127.0.0.1:1"};
    message_box::Fake boxes;
    std::optional<voice_desktop::Session> session;
};

}  // namespace window_fixture
