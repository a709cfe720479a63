// The calling window's audio tests and Test Ring on the test audio server, with the real
// call worker and service: Test headphones plays its tone on the chosen headphones, Test
// microphone measures what the chosen microphone hears, Test Ring rings on the chosen ring
// output, and each one's outcome reaches the window's status.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <chrono>
#include <set>
#include <span>

#include "audio/pulse_fixture.h"
#include "audio/ringtone.h"
#include "desktop/voice_desktop.h"
#include "e2e/tone.h"
#include "platform/display/message_box.h"
#include "support/fixtures.h"
#include "support/service_fixture.h"
#include "window_seats.h"

namespace {

using namespace std::chrono_literals;
using namespace voice_desktop;

constexpr std::size_t second = 48000;
// The ring tone's two frequencies; at volume 50 each sounds at about 0.08.
constexpr double heard_amplitude = 0.04;

using window_seats::pump_until;

// Whether both ring tones sound in one 20 ms window from `from` on.
bool rings_after(std::span<const float> samples, std::size_t from) {
    for (std::size_t at = from; at + tone::window_samples <= samples.size(); at += tone::window_samples / 4) {
        const auto part = samples.subspan(at, tone::window_samples);
        if (tone::amplitude(part, 440) >= heard_amplitude && tone::amplitude(part, 480) >= heard_amplitude)
            return true;
    }
    return false;
}

class WindowAudioCall : public testing::Test {
  protected:
    // Records the chosen headphones, kept busy with silence: an idle null sink's monitor
    // starts late.
    void listen() {
        keep_alive =
            std::make_unique<pulse_fixture::Feeder>(devices.speaker.id, [](std::uint64_t) { return 0.0F; });
        recorder = std::make_unique<pulse_fixture::Recorder>(devices.speaker.id + ".monitor");
        recorder->wait_for(tone::window_samples);
    }

    void click(State& state, int button) {
        ASSERT_TRUE(pump_until([&] { return state.h(button)->isEnabled(); }, 10s))
            << button << " stays disabled";
        static_cast<QAbstractButton*>(state.h(button))->click();
    }

    // Pumps until the status satisfies `done`, keeping every status seen on the way.
    bool wait_status(State& state, const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds limit) {
        return pump_until(
            [&] {
                const auto status = state.view->copy().status;
                seen.insert(status);
                return done(status);
            },
            limit);
    }

    service_fixture::Service service;
    fixtures::Profile profile;
    fixtures::ScopedEnv runtime{"XDG_RUNTIME_DIR", [this] {
                                    const auto folder = profile.root() / "run";
                                    std::filesystem::create_directories(folder);
                                    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
                                    return folder.string();
                                }()};
    message_box::Fake boxes;
    pulse_fixture::Devices devices;
    std::unique_ptr<pulse_fixture::Feeder> keep_alive;
    std::unique_ptr<pulse_fixture::Recorder> recorder;
    std::set<std::string> seen;
};

TEST_F(WindowAudioCall, TheAudioTestsAndTestRingSoundOnTheChosenDevices) {
    // The window opens with this test's devices chosen and ringing on the headphones.
    ASSERT_TRUE(voice_audio::save(devices.selection()));
    ASSERT_TRUE(ringtone::save({devices.speaker, 50}));
    std::string trouble;
    std::string program = "ferrolin-quodell";
    std::vector<char*> argv{program.data()};
    const auto ran =
        run(argv, {.running = [&](State& state) {
                const auto close = [&](std::string why) {
                    trouble = std::move(why);
                    state.hwnd->close();
                };
                const bool ready =
                    pump_until([&] { return state.view->copy().calling_enabled && state.selection(); }, 30s);
                if (!ready) return close("calling never became ready: " + state.view->copy().status);
                if (state.selection() != devices.selection()) return close("saved devices not chosen");
                listen();

                // Test headphones: the tone on the headphones, then the ended text.
                std::size_t mark = recorder->samples().size();
                click(state, id::test_headphones);
                // The window's pending text, unless the worker already replaced it.
                const auto pending_view = state.view->copy();
                if (!pending_view.busy || (pending_view.status != "Starting audio test…" &&
                                           pending_view.status != voice_call::status::playback_test_running))
                    return close("no pending status: " + pending_view.status);
                if (!wait_status(
                        state,
                        [](const std::string& s) {
                            return s == voice_call::status::playback_test_ended ||
                                   s.starts_with(voice_call::status::playback_test_failed_prefix);
                        },
                        20s))
                    return close("the playback test never ended: " + state.view->copy().status);
                EXPECT_EQ(state.view->copy().status, voice_call::status::playback_test_ended);
                EXPECT_TRUE(seen.contains(std::string(voice_call::status::playback_test_running)));
                EXPECT_TRUE(rings_after(recorder->samples(), mark)) << "no tone on the headphones";

                // Test microphone: a half-scale tone into the microphone.
                const pulse_fixture::Feeder voice(devices.feed, pulse_fixture::sine(1000, 0.5));
                if (!pump_until([&] { return voice.ready(); }, 10s)) return close("no microphone feed");
                seen.clear();
                click(state, id::test_microphone);
                if (!wait_status(
                        state,
                        [](const std::string& s) {
                            return s.starts_with(voice_call::status::microphone_activity_prefix) ||
                                   s.starts_with(voice_call::status::microphone_test_failed_prefix) ||
                                   s == voice_call::status::microphone_silence;
                        },
                        30s))
                    return close("the microphone test never ended: " + state.view->copy().status);
                EXPECT_TRUE(seen.contains(std::string(voice_call::status::microphone_test_running)));
                EXPECT_EQ(state.view->copy().status,
                          "Microphone activity detected (peak 50%). No audio was saved or sent. Test "
                          "playback next.");
                EXPECT_FALSE(state.view->copy().busy);

                // Test Ring: saves the ring choice, then rings on the ring output.
                mark = recorder->samples().size();
                click(state, id::test_ring);
                pump_until([&] { return recorder->samples().size() > mark + second; }, 10s);
                EXPECT_TRUE(rings_after(recorder->samples(), mark)) << "Test Ring did not ring";
                EXPECT_EQ(state.action_notice, "Ringer selection saved");
                state.hwnd->close();
            }});
    ASSERT_TRUE(ran) << ran.error().text();
    ASSERT_TRUE(trouble.empty()) << trouble;
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].text;
    // Both tests leave the tested devices as the saved choice.
    EXPECT_EQ(voice_audio::saved(), devices.selection());
    EXPECT_EQ(fixtures::read_file(profile.voice() / "ring.json"),
              *ringtone::settings_json({devices.speaker, 50}));
}

}  // namespace
