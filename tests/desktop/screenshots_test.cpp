// Each page as a user sees it, saved as build/screenshots/<page>-<dpi>.png for people to look
// at. Runs on the real display the screenshot run starts (Xvfb with Xft.dpi set and real
// fonts); on the offscreen platform of the other runs it is skipped.
#include <QGuiApplication>
#include <QListWidget>
#include <QScreen>
#include <QWindow>

#include "window_fixture.h"

namespace {

using namespace window_fixture;
using voice_desktop::Page;
namespace id = voice_desktop::id;

class Screenshots : public WindowTest {
  protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the screenshot run's display";
        save_audio_choices(profile);
        open_window();
    }

    void choose(Page page) {
        state().chosen_page = page;
        state().layout_key.clear();
        state().update();
        settle();
    }

    // Two saved contacts, the first named, as the contacts list shows them.
    void add_contacts() {
        state().contacts = {"3f9c2a7e-5b1d-4e8a-9c61-0d7e2b4a1f35", "8a41d0c2-7e6f-4b93-a1d5-2c9e7f3b6a08"};
        state().names = {{state().contacts[0], "Ada Lovelace"}};
        auto* list = static_cast<QListWidget*>(control(id::contacts));
        list->clear();
        for (const auto& seat : state().contacts)
            list->addItem(brand::qt(voice_desktop::display_name(state().names, seat)));
        list->setCurrentRow(0);
        state().name_field();
        brand::text(control(id::pending_summary), "Grace Hopper — Invitation pending");
        state().layout_key.clear();
        state().update();
        settle();
    }

    // What the X server shows of the window.
    void shoot(const std::string& name) {
        settle();
        QScreen* screen = frame().windowHandle()->screen();
        const QImage image = screen->grabWindow(frame().winId()).toImage();
        const auto path = save_screenshot(name);
        ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG")) << path;
        EXPECT_EQ(image.size(), frame().size());
    }
};

TEST_F(Screenshots, EveryPage) {
    shoot("setup-starting");
    enable_calling();
    select_devices();
    shoot("main-first-contact");
    add_contacts();
    shoot("main");
    set_view([&](voice_call::View& v) {
        v.busy = true;
        v.detail = state().contacts[1];
        v.status = "Connected";
    });
    shoot("main-call");
    set_view([](voice_call::View& v) {
        v.busy = false;
        v.detail.clear();
        v.status = std::string(voice_call::status::ready);
    });
    choose(Page::Audio);
    shoot("audio");
    choose(Page::History);
    shoot("history");
    choose(Page::Setup);
    shoot("settings");
    choose(Page::Main);
    set_view([&](voice_call::View& v) {
        v.incoming = true;
        v.detail = state().contacts[0];
        v.status = std::string(voice_call::status::incoming_call);
    });
    shoot("incoming");
}

}  // namespace
