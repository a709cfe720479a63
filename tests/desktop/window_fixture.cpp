/*
 * Opens a calling window inside a temporary profile and lets tests drive it by hand. Free
 * functions prepare the profile and open the session; the WindowTest methods then work on that
 * open session, so open_window must succeed before any of them is used. Changes go through the
 * shared view, a refresh of the state and a short run of the event loop, after which the widgets
 * can be inspected. Teardown closes the session while the profile and environment overrides still
 * exist.
 */
#include "window_fixture.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QScreen>
#include <cstdlib>

#include "audio/ringtone.h"
#include "audio/voice_audio.h"
#include "contacts/inbound_introduction.h"

namespace window_fixture {

// Unset and empty both give 96. Text that does not start with a number gives 0, because atoi
// reports no error.
int screen_dpi() {
    const char* dpi = std::getenv("FERROLIN_TEST_DPI");
    return dpi != nullptr && *dpi != '\0' ? std::atoi(dpi) : 96;
}

int px(int logical) {
    return brand::scale(logical, screen_dpi());
}

std::vector<voice_audio::Endpoint> test_inputs() {
    return {{"test-headset-mic", "Test headset microphone"}, {"test-webcam-mic", "Webcam microphone"}};
}

std::vector<voice_audio::Endpoint> test_outputs() {
    return {{"test-headset", "Test headset"}, {"test-speakers", "Desk speakers"}};
}

// The own id goes into the installation file, the contact's file name and its content, so all
// three agree on whose contact the peer is.
void add_contact(const fixtures::Profile& profile, const std::string& own, const std::string& peer) {
    fixtures::write_file(profile.beta() / "installation-id.txt", own);
    fixtures::write_file(profile.local_app_data() / "Ferrolin" / "Contacts" /
                             (inbound_introduction::contact_id(own, peer) + ".json"),
                         fixtures::contact_relationship(own, peer));
}

std::string private_folder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    // Replaces the mode outright, so the result does not depend on the umask or on a folder that
    // already existed.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    return folder.string();
}

void save_audio_choices(const fixtures::Profile&) {
    ASSERT_TRUE(voice_audio::save({test_inputs()[0], test_outputs()[0]}));
    ASSERT_TRUE(ringtone::save({std::nullopt, 70}));
}

std::optional<voice_desktop::Session> open_session(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{"ferrolin-quodell"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only once all words are in place, since a growing vector could move the
    // strings and leave them dangling. The words outlive the call to open.
    for (auto& word : words) argv.push_back(word.data());
    auto opened = voice_desktop::open(argv);
    EXPECT_TRUE(opened) << opened.error().text();
    if (!opened) return std::nullopt;
    // There are two levels of failure: no result when start-up fails, and an empty result when
    // another window runs. Both fail the test and both return nullopt.
    EXPECT_TRUE(opened->has_value()) << "another calling window runs";
    return std::move(*opened);
}

std::vector<std::string> listed_contacts(voice_desktop::State& state) {
    auto* list = static_cast<QListWidget*>(state.h(voice_desktop::id::contacts));
    std::vector<std::string> out;
    for (int row = 0; row < list->count(); ++row) out.push_back(brand::utf8(list->item(row)->text()));
    return out;
}

void WindowTest::open_window(const std::vector<std::string>& arguments) {
    auto opened = open_session(arguments);
    // On failure this returns with the session still empty, so callers must check for a fatal
    // failure before using state() or frame().
    ASSERT_TRUE(opened);
    session.emplace(std::move(*opened));
    settle();
}

void WindowTest::TearDown() {
    // The window goes first, then its remaining events are processed while the fixture's other
    // members are still alive.
    session.reset();
    settle();
}

void WindowTest::set_view(const std::function<void(voice_call::View&)>& change) {
    state().view->update(change);
    state().update();
    settle();
}

void WindowTest::enable_calling() {
    set_view([](voice_call::View& v) {
        v.calling_enabled = true;
        v.signaling_up = true;
        v.status = std::string(voice_call::status::ready);
    });
}

void WindowTest::select_devices() {
    // Index 0 selects the first endpoint in each list. The state's own lists below get the same
    // endpoints in the same order, so a selected row and its endpoint match.
    voice_desktop::choices(control(voice_desktop::id::microphone), test_inputs(), 0);
    voice_desktop::choices(control(voice_desktop::id::headphones), test_outputs(), 0);
    voice_desktop::choices(control(voice_desktop::id::ring_output), test_outputs(), 0, true);
    state().inputs = test_inputs();
    state().outputs = test_outputs();
    state().layout_key.clear();
    state().update();
    settle();
}

void WindowTest::settle() {
    QElapsedTimer timer;
    timer.start();
    // Keeps going for at least 50 ms even when no events are pending, so queued calls and short
    // timers that come due in that time also run.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    } while (timer.elapsed() < 50);
}

void WindowTest::resize_client(int logical_width, int logical_height) {
    // The width the frame needs beyond its client. For a client of 720 pixels and a bar of 16 the
    // frame becomes 736; if the bar then vanishes the client would be 736 wide, so the second
    // resize sets the frame to 720.
    const int bar = frame().width() - frame().client()->width();
    frame().resize(px(logical_width) + bar, px(logical_height));
    settle();
    // The scroll bar may have come or gone with the new height: size the client again.
    const int bar_now = frame().width() - frame().client()->width();
    if (bar_now != bar) frame().resize(px(logical_width) + bar_now, px(logical_height));
    settle();
}

QImage WindowTest::grab() {
    settle();
    return frame().grab().toImage();
}

std::filesystem::path WindowTest::save_screenshot(const std::string& name) {
    const char* build = std::getenv("FERROLIN_BUILD_DIR");
    const std::filesystem::path folder =
        std::filesystem::path(build != nullptr ? build : ".") / "screenshots";
    std::filesystem::create_directories(folder);
    const auto path = folder / (name + "-" + std::to_string(screen_dpi()) + ".png");
    // A failed save fails the test without ending it, and the path is returned either way.
    EXPECT_TRUE(grab().save(QString::fromStdString(path.string()), "PNG")) << path;
    return path;
}

}  // namespace window_fixture
