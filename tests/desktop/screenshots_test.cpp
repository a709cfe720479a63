// Each page as a user sees it, saved under build/screenshots for people to look at. The
// screenshot run gives these tests a real display (Xvfb) with real fonts; elsewhere they
// save what the offscreen platform draws, which is the same picture.
#include <QGuiApplication>

#include "window_fixture.h"

namespace {

using namespace window_fixture;
using voice_desktop::id::contacts;

class Screenshots : public WindowTest {
  protected:
    void SetUp() override {
        save_audio_choices(profile);
        open_window();
        enable_calling();
        select_devices();
    }
};

TEST_F(Screenshots, EveryPage) {
    save_screenshot("main-empty");
    set_view([](voice_call::View& v) {
        v.calling_enabled = false;
        v.status = "Checking setup…";
    });
    save_screenshot("setup");
    enable_calling();
    state().chosen_page = voice_desktop::Page::Audio;
    state().layout_key.clear();
    state().update();
    save_screenshot("audio");
    state().chosen_page = voice_desktop::Page::History;
    state().layout_key.clear();
    state().update();
    save_screenshot("history");
    state().chosen_page = voice_desktop::Page::Main;
    set_view([](voice_call::View& v) {
        v.incoming = true;
        v.detail = "seat-b";
        v.status = "Incoming call — Answer or Decline";
    });
    save_screenshot("incoming");
}

}  // namespace
