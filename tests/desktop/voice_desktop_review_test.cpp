// Visual review: each scene's page and sample data, blocked live actions, and that a scene
// leaves the data folder exactly as it was and opens no socket.
#include "desktop/voice_desktop_review.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QGuiApplication>
#include <QImage>
#include <QListWidget>
#include <QScreen>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "desktop/window_fixture.h"

namespace {

using namespace voice_desktop;
using window_fixture::WindowTest;

// Every path under `root` with its last write time.
std::map<std::filesystem::path, std::filesystem::file_time_type> tree(const std::filesystem::path& root) {
    std::map<std::filesystem::path, std::filesystem::file_time_type> found;
    // The iterator below yields only what lies under the root, so the root is entered by hand. Its
    // own write time moves when an entry directly inside it is created or removed, which gives
    // away even a file that was deleted again.
    found[root] = std::filesystem::last_write_time(root);
    for (const auto& item : std::filesystem::recursive_directory_iterator(root))
        found[item.path()] = std::filesystem::last_write_time(item.path());
    return found;
}

// How many sockets this process has open.
int open_sockets() {
    int count = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can close between the listing and this read. With the error code such an
        // entry is skipped; the overload without it would throw.
        std::error_code error;
        const auto target = std::filesystem::read_symlink(fd.path(), error);
        // Linux shows a socket's link target as "socket:[number]", so the prefix tells it from
        // files and pipes.
        if (!error && target.string().starts_with("socket:")) ++count;
    }
    return count;
}

std::string combo_text(QWidget* combo) {
    return brand::utf8(static_cast<QComboBox*>(combo)->currentText());
}

class VisualReview : public WindowTest {
  protected:
    // The scene words follow the flag. An empty list passes the flag alone, which is the "(none)"
    // row of the first test.
    void open_scene(const std::vector<std::string>& scene) {
        std::vector<std::string> arguments{"--visual-review"};
        arguments.insert(arguments.end(), scene.begin(), scene.end());
        open_window(arguments);
    }
    // Qt ignores click() on a disabled button, so a caller has to check the effect and cannot take
    // the click for granted.
    void click(int control_id) {
        static_cast<QAbstractButton*>(control(control_id))->click();
        settle();
    }
};

TEST_F(VisualReview, EachSceneShowsItsPageOnTheSampleData) {
    // A missing scene, an unknown one ("history") and one in capitals ("AUDIO") all open Main, so
    // scene names are matched exactly, case included.
    const struct {
        std::vector<std::string> scene;
        Page page;
    } rows[] = {
        {{}, Page::Main},         {{"main"}, Page::Main},
        {{"audio"}, Page::Audio}, {{"incoming"}, Page::Incoming},
        {{"AUDIO"}, Page::Main},  {{"history"}, Page::Main},
    };
    for (const auto& row : rows) {
        const std::string name = row.scene.empty() ? "(none)" : row.scene[0];
        open_scene(row.scene);
        EXPECT_EQ(state().page(), row.page) << name;
        EXPECT_EQ(brand::utf8(frame().windowTitle()), visual_review_title) << name;
        EXPECT_EQ(state().contacts, (std::vector<std::string>{"sample-first", "sample-second", "sample-98"}));
        auto* list = static_cast<QListWidget*>(control(id::contacts));
        // Fatal, because item(2) below is null in a shorter list.
        ASSERT_EQ(list->count(), 3);
        // The row shows "98" although the contact it stands for is "sample-98".
        EXPECT_EQ(brand::utf8(list->item(2)->text()), "98");
        EXPECT_EQ(list->currentRow(), 0);
        EXPECT_EQ(brand::value(control(id::name_field)), "First Sample Contact");
        EXPECT_EQ(combo_text(control(id::microphone)), "Headset Microphone (Poly Blackwire 3320 Series)");
        EXPECT_EQ(combo_text(control(id::headphones)), "Headset Earphone (Poly Blackwire 3320 Series)");
        EXPECT_EQ(combo_text(control(id::ring_output)), "Speakers (Realtek High Definition Audio)");
        EXPECT_EQ(combo_text(control(id::ring_volume)), "100%");
        EXPECT_EQ(combo_text(control(id::sidetone)), "Off");
        const auto view = state().view->copy();
        EXPECT_EQ(view.status, review_status);
        EXPECT_EQ(view.detail, "sample-first");
        EXPECT_EQ(view.incoming, row.page == Page::Incoming);
        EXPECT_FALSE(control(id::check_updates)->isEnabled()) << name;
        if (row.page == Page::Main) {
            EXPECT_EQ(brand::value(control(id::guidance)), "Next: select Call when you are ready.");
            EXPECT_EQ(state().ui.guided(), control(id::call));
            EXPECT_EQ(brand::value(control(id::notice)), review_status);
            // isVisibleTo() asks whether the control would show along with the frame, so the
            // answer does not depend on the frame being on a screen.
            EXPECT_FALSE(control(id::missed_calls)->isVisibleTo(&frame()));
        }
        if (row.page == Page::Incoming) {
            EXPECT_EQ(state().ui.guided(), control(id::answer));
        }
        session.reset();
        settle();
    }
}

TEST_F(VisualReview, LiveButtonsOnlySayReviewAndSendNothing) {
    open_scene({"main"});
    for (int button : {id::call, id::refresh, id::contacts_window, id::rename}) {
        // Emptied for each button, so a count of one means one box from this click.
        boxes.boxes.clear();
        click(button);
        ASSERT_EQ(boxes.boxes.size(), 1U) << button;
        EXPECT_EQ(boxes.boxes[0].text, review_only);
    }
    // An empty queue shows that none of the four clicks sent the worker a command.
    EXPECT_FALSE(session->receiver->try_recv().has_value());
    EXPECT_EQ(state().view->copy().status, review_status);
    // These ids are asked directly; two of them are combo boxes, which click() cannot drive.
    EXPECT_TRUE(blocked_in_review(id::answer) && blocked_in_review(id::ring_volume));
    EXPECT_FALSE(blocked_in_review(id::sidetone) || blocked_in_review(id::audio_settings));
}

TEST_F(VisualReview, AScenePlayedThroughTouchesNoFileAndOpensNoSocket) {
    window_fixture::save_audio_choices(profile);
    // The data folders; the runtime folder beside them holds the window's lock.
    const auto local = profile.root() / "local";
    const auto config = profile.root() / "config";
    // tree() throws on a missing folder, so this one has to exist before the first snapshot.
    std::filesystem::create_directories(config);
    // Comparing the maps catches an added or missing path and also a file rewritten with the same
    // bytes, since its write time moves.
    const auto before = std::pair(tree(local), tree(config));
    // The process may already hold sockets, so the test compares counts and does not expect zero.
    const int sockets = open_sockets();
    for (const char* scene : {"main", "audio", "incoming"}) {
        open_scene({scene});
        for (int i = 0; i < 5; ++i) state().tick();
        click(id::call);
        click(id::test_ring);
        session.reset();
        settle();
    }
    EXPECT_EQ(std::pair(tree(local), tree(config)), before);
    EXPECT_EQ(open_sockets(), sockets);
}

// Each scene as the screenshot run's X server shows it: build/screenshots/review-<scene>.png
// (with "-144" at 144 dpi). Skipped on the offscreen platform.
class ScreenshotsReview : public VisualReview {};

TEST_F(ScreenshotsReview, EveryScene) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the screenshot run's display";
    for (const char* scene : {"main", "audio", "incoming"}) {
        open_scene({scene});
        settle();
        const QImage image = frame().windowHandle()->screen()->grabWindow(frame().winId()).toImage();
        const char* build = std::getenv("FERROLIN_BUILD_DIR");
        // Without the variable the pictures go to "./screenshots".
        const auto folder = std::filesystem::path(build != nullptr ? build : ".") / "screenshots";
        std::filesystem::create_directories(folder);
        // At 96 dpi the main scene is saved as review-main.png, at 144 dpi as review-main-144.png.
        const std::string dpi =
            window_fixture::screen_dpi() == 96 ? "" : "-" + std::to_string(window_fixture::screen_dpi());
        const auto path = folder / ("review-" + std::string(scene) + dpi + ".png");
        // Saving an empty image returns false, so a failed grab fails here too.
        EXPECT_TRUE(image.save(QString::fromStdString(path.string()), "PNG")) << path;
        session.reset();
        settle();
    }
}

}  // namespace
