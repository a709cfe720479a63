// The headset checks on an in-memory audio server: what they report and when they fail.
#include "calling/voice_call_audio_tests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "platform/fake_audio.h"
#include "support/fixtures.h"

namespace {

using audio_device::Direction;
using namespace std::chrono_literals;

// The percentage is placed between these two parts, so the cases compare the complete sentence.
const std::string activity = "Microphone activity detected (peak ";
const std::string activity_end = "%). No audio was saved or sent. Test playback next.";
const std::string silence =
    "Microphone test received silence or a very low level. Check hardware mute, speak, and test again.";

// The limit between silence and activity is 0.001 and belongs to activity: the next float below it
// reads as silence. Above it the peak becomes a whole percentage, so 0.001 gives 0.1 and prints 0,
// while 3.0 would give 300 and is held at 100.
TEST(MicrophoneVerdict, PeakToText) {
    // Exact halves round to the even neighbour.
    ASSERT_EQ(0.025f * 100.0f, 2.5f);
    // These checks guard the cases below: if the products were not exact halves, 2.5 to 2 and 3.5
    // to 4 would say nothing about how ties are rounded.
    ASSERT_EQ(0.035f * 100.0f, 3.5f);
    const std::pair<float, std::string> cases[] = {
        {0.0f, silence},
        {std::nextafter(0.001f, 0.0f), silence},
        {0.001f, activity + "0" + activity_end},
        {0.002f, activity + "0" + activity_end},
        {0.025f, activity + "2" + activity_end},
        {0.035f, activity + "4" + activity_end},
        {0.5f, activity + "50" + activity_end},
        {1.0f, activity + "100" + activity_end},
        {3.0f, activity + "100" + activity_end},
    };
    for (const auto& [peak, text] : cases) {
        auto verdict = voice_call::microphone_verdict(960, peak);
        ASSERT_TRUE(verdict) << peak;
        EXPECT_EQ(*verdict, text) << peak;
    }
    // No samples at all is an error and not a silent microphone, whatever peak is passed along
    // with it.
    auto none = voice_call::microphone_verdict(0, 0.5f);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(),
              "No microphone samples received. Check the selected headset and Windows microphone access.");
}

// The new sample counts by its magnitude, so -0.75 beats 0.25. A NaN sample has to lose, since a
// NaN kept as the peak would make later comparisons false.
TEST(MicrophoneVerdict, NanNeverReplacesThePeak) {
    EXPECT_EQ(voice_call::louder(0.25f, std::numeric_limits<float>::quiet_NaN()), 0.25f);
    EXPECT_EQ(voice_call::louder(0.25f, -0.75f), 0.75f);
    EXPECT_EQ(voice_call::louder(0.25f, 0.1f), 0.25f);
}

// A one-channel microphone and two-channel headphones at 48000 Hz on an in-memory server. The ids
// "mic" and "out" must agree between the server, the selection and feed().
struct FakeHeadset {
    FakeHeadset() {
        server->add(Direction::capture, {"mic", "Mic", audio_device::plain_format(3, 1, 48000, 32)});
        server->add(Direction::render, {"out", "Phones", audio_device::plain_format(3, 2, 48000, 32)});
    }
    // Fills a packet with one constant sample. A frame is a single 4-byte float because the
    // microphone has one channel; 960 frames are 20 ms.
    void feed(std::size_t frames, float value) {
        fake_audio::FedPacket packet;
        packet.frames = static_cast<std::uint32_t>(frames);
        packet.bytes.resize(frames * 4);
        for (std::size_t i = 0; i < frames; ++i) std::memcpy(packet.bytes.data() + i * 4, &value, 4);
        server->feed("mic", std::move(packet));
    }
    fixtures::Profile profile;
    std::shared_ptr<fake_audio::Server> server = fake_audio::Server::make();
    voice_audio::Selection selection{{"mic", "Mic"}, {"out", "Phones"}};
    voice_call::SharedView view;
};

// Returns false when the limit passes. Callers that wait for the server ignore the view and use
// this as a plain poll.
bool wait_for(const voice_call::SharedView& view, const std::function<bool(const voice_call::View&)>& done,
              std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done(view.copy())) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(AudioTests, MicrophoneTestMeasuresThePeakAndSavesTheSelection) {
    FakeHeadset headset;
    // The microphone test blocks for its whole length, so it runs on its own thread while this one
    // watches the view and feeds samples.
    std::jthread test(
        [&] { voice_call::test_microphone(headset.selection, headset.view, headset.server->connector()); });
    ASSERT_TRUE(wait_for(
        headset.view, [](const auto& v) { return v.busy; }, 5s));
    EXPECT_EQ(headset.view.copy().status,
              "Microphone test: speak for five seconds. Nothing is recorded or sent.");
    // Samples are fed after the microphone is running, so that the test under way is there to
    // receive them.
    ASSERT_TRUE(wait_for(
        headset.view, [&](const auto&) { return headset.server->running("mic"); }, 5s));
    // The second packet has magnitude 0.25 and must not lower the peak of 0.5, hence the 50 in the
    // final text.
    headset.feed(960, 0.5f);
    headset.feed(960, -0.25f);
    // The view is final once the thread has ended; reading it earlier could still show the running
    // test.
    test.join();
    auto view = headset.view.copy();
    EXPECT_EQ(view.status, activity + "50" + activity_end);
    EXPECT_FALSE(view.busy);
    EXPECT_EQ(view.detail, "");
    EXPECT_TRUE(std::filesystem::exists(headset.profile.voice() / "audio.json"));
}

TEST(AudioTests, MicrophoneErrorEndsTheTestAtOnce) {
    FakeHeadset headset;
    std::jthread test(
        [&] { voice_call::test_microphone(headset.selection, headset.view, headset.server->connector()); });
    ASSERT_TRUE(wait_for(
        headset.view, [&](const auto&) { return headset.server->running("mic"); }, 5s));
    // Taken before the failure is injected, so the measured time covers the whole reaction.
    // Staying below the normal test length shows that the error cut the wait short.
    auto failed_at = std::chrono::steady_clock::now();
    headset.server->fail("mic", "Entity killed (12)");
    test.join();
    EXPECT_LT(std::chrono::steady_clock::now() - failed_at, voice_call::microphone_test_length);
    auto view = headset.view.copy();
    EXPECT_EQ(view.status, "Microphone test failed: Entity killed (12)");
    EXPECT_FALSE(view.busy);
}

TEST(AudioTests, PlaybackTestPlaysTheToneAndEnds) {
    FakeHeadset headset;
    // Called directly, because it needs no input from the test and returns when the tone has
    // ended.
    voice_call::test_playback(headset.selection, headset.view, headset.server->connector());
    auto view = headset.view.copy();
    EXPECT_EQ(view.status, "Playback test ended. Confirm you heard the tone through the selected headset.");
    EXPECT_FALSE(view.busy);
    EXPECT_FALSE(headset.server->rendered("out").empty());
}

TEST(AudioTests, PlaybackProblemIsShown) {
    FakeHeadset headset;
    // The failure is set before playback starts, so it has to surface from a device that never got
    // going.
    headset.server->fail("out", "Entity killed (12)");
    voice_call::test_playback(headset.selection, headset.view, headset.server->connector());
    EXPECT_EQ(headset.view.copy().status, "Playback test failed: Entity killed (12)");
}

TEST(AudioTests, AnUnsavableSelectionFailsBothTestsBeforeAnyDeviceOpens) {
    FakeHeadset headset;
    // Removes all three variables the data folder could come from, after the fixture has set up
    // its profile.
    fixtures::ScopedEnv a("LOCALAPPDATA", std::nullopt), b("XDG_DATA_HOME", std::nullopt),
        c("HOME", std::nullopt);
    voice_call::test_microphone(headset.selection, headset.view, headset.server->connector());
    EXPECT_EQ(headset.view.copy().status, "Microphone test failed: LOCALAPPDATA missing");
    voice_call::test_playback(headset.selection, headset.view, headset.server->connector());
    EXPECT_EQ(headset.view.copy().status, "Playback test failed: LOCALAPPDATA missing");
    // Saving the selection comes before opening a device, so a failed save leaves both devices
    // untouched.
    EXPECT_FALSE(headset.server->opened("mic"));
    EXPECT_FALSE(headset.server->opened("out"));
}

}  // namespace
