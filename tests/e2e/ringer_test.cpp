// The ringer of a seat receiving real calls through the service, heard on a null sink of the
// test audio server: the 440 + 480 Hz cadence while a call rings, silence within a tick of
// Answer, Decline or the caller's hang-up, a silenced call that stays quiet, the 5-second test
// ring, volume 0 and an output that disappears.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "audio/pulse_fixture.h"
#include "seat_process.h"
#include "support/service_fixture.h"
#include "tone.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t second = 48000;
constexpr std::size_t window = tone::window_samples;
// Volume 70 gives each of the two tones an amplitude of 0.112; half of that counts as heard.
constexpr double heard_amplitude = 0.05;
// The ringer stops within 40 ms of the command (one 20 ms tick, then the output is stopped
// and flushed). The mark is taken when the test sends the command, so the recording also
// carries its own capture latency and the scheduling of the seat and the recorder on a busy
// machine: 100 ms more covers that.
constexpr std::size_t stop_limit_samples = (40 + 100) * second / 1000;

bool ready(const json& v) {
    return v.value("calling_enabled", false) && v.value("signaling_up", false);
}

bool ringing_at(std::span<const float> samples, std::size_t at) {
    if (at + window > samples.size()) return false;
    const auto part = samples.subspan(at, window);
    return tone::amplitude(part, 440) >= heard_amplitude && tone::amplitude(part, 480) >= heard_amplitude;
}

// The first window from `from` on that carries both tones, or npos.
std::size_t onset(std::span<const float> samples, std::size_t from) {
    for (std::size_t at = from; at + window <= samples.size(); at += window / 4)
        if (ringing_at(samples, at)) return at;
    return std::string::npos;
}

// The end of the last window in [from, until) that carries either tone, or `from` when none.
std::size_t last_tone_end(std::span<const float> samples, std::size_t from, std::size_t until) {
    std::size_t end = from;
    for (std::size_t at = from; at + window <= std::min(until, samples.size()); at += window) {
        const auto part = samples.subspan(at, window);
        if (tone::amplitude(part, 440) >= heard_amplitude || tone::amplitude(part, 480) >= heard_amplitude)
            end = at + window;
    }
    return end;
}

std::size_t at_seconds(double s) {
    return static_cast<std::size_t>(s * second);
}

class Ringer : public testing::Test {
  protected:
    // B rings on its own null sink; A is the caller. Both run signalling-only sessions: the
    // ringing is all that is heard here.
    void start(std::vector<std::string> ring_arguments = {}) {
        std::vector<std::string> arguments{"--signalling-session", "--ring-output", devices.speaker.id};
        arguments.insert(arguments.end(), ring_arguments.begin(), ring_arguments.end());
        a = std::make_unique<seat_process::Seat>("A");
        b = std::make_unique<seat_process::Seat>("B", std::map<std::string, std::string>{}, arguments);
        ASSERT_TRUE(a->wait(ready)) << a->transcript();
        ASSERT_TRUE(b->wait(ready)) << b->transcript();
        a->add_contact(b->installation_id());
        b->add_contact(a->installation_id());
        listen(devices.speaker.id);
    }

    // Records `sink`, kept busy with silence: an idle null sink's monitor starts late, and the
    // recording is the test's clock.
    void listen(const std::string& sink) {
        recorder.reset();
        keep_alive = std::make_unique<pulse_fixture::Feeder>(sink, [](std::uint64_t) { return 0.0F; });
        recorder = std::make_unique<pulse_fixture::Recorder>(sink + ".monitor");
        recorder->wait_for(window);
    }

    // A calls B; returns the recording position when B shows the call.
    std::size_t call_b() {
        const auto a_id = a->installation_id();
        a->send("call " + b->installation_id());
        EXPECT_TRUE(b->wait([&](const json& v) { return v["incoming"] == true && v["detail"] == a_id; }, 10s))
            << b->transcript();
        return recorder->samples().size();
    }

    // Waits until the recording holds `count` samples.
    std::vector<float> until(std::size_t count) { return recorder->wait_for(count, 20s); }

    std::string around(const std::vector<float>& samples, std::size_t from) {
        return tone::describe(samples, from, 60, 440);
    }

    // Sends `command` in the middle of the second cycle's first burst and expects the ring
    // gone within the limit and for the 3 s after (the length of a cycle).
    void expect_command_silences(const std::string& command) {
        const auto shown = call_b();
        auto samples = until(shown + 2 * second);
        const auto first = onset(samples, shown);
        ASSERT_NE(first, std::string::npos) << "the call never rang\n" << b->transcript();
        samples = until(first + at_seconds(3.25));
        ASSERT_TRUE(ringing_at(samples, samples.size() - window)) << "no burst at 3.25 s";
        const auto mark = samples.size();
        b->send(command);
        samples = until(mark + 3 * second);
        EXPECT_LE(last_tone_end(samples, mark, mark + 3 * second), mark + stop_limit_samples)
            << command << " did not silence the ring in time\n"
            << around(samples, mark);
    }

    service_fixture::Service service;
    pulse_fixture::Devices devices;
    std::unique_ptr<seat_process::Seat> a;
    std::unique_ptr<seat_process::Seat> b;
    std::unique_ptr<pulse_fixture::Feeder> keep_alive;
    std::unique_ptr<pulse_fixture::Recorder> recorder;
};

TEST_F(Ringer, ARingingCallCarriesTheCadenceUntilAnswered) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto shown = call_b();
    auto samples = until(shown + 2 * second);
    const auto first = onset(samples, shown);
    ASSERT_NE(first, std::string::npos) << "the call never rang\n" << b->transcript();
    EXPECT_LT(first - shown, at_seconds(0.2)) << "ringing starts within a tick of the incoming call";
    samples = until(first + at_seconds(3.3));
    // Bursts at 0 to 0.5 s and 0.7 to 1.2 s of every 3-second cycle, silence between.
    for (double on : {0.05, 0.25, 0.4, 0.8, 0.95, 1.1, 3.05, 3.2})
        EXPECT_TRUE(ringing_at(samples, first + at_seconds(on))) << on << " s\n" << around(samples, first);
    for (double off : {0.56, 0.62, 1.3, 1.6, 2.0, 2.5, 2.9})
        EXPECT_FALSE(ringing_at(samples, first + at_seconds(off))) << off << " s\n" << around(samples, first);
    EXPECT_LT(tone::amplitude(std::span(samples).subspan(first + at_seconds(0.1), second / 4), 660), 0.01);

    const auto mark = samples.size();
    b->send("answer");
    samples = until(mark + 3 * second);
    EXPECT_LE(last_tone_end(samples, mark, mark + 3 * second), mark + stop_limit_samples)
        << around(samples, mark);
    EXPECT_EQ(b->latest()["ring_error"], "");
}

TEST_F(Ringer, DeclineSilencesTheRing) {
    ASSERT_NO_FATAL_FAILURE(start());
    expect_command_silences("decline");
}

TEST_F(Ringer, TheCallersHangUpSilencesTheRing) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto shown = call_b();
    auto samples = until(shown + 2 * second);
    ASSERT_NE(onset(samples, shown), std::string::npos) << b->transcript();
    const auto from = b->mark();
    a->send("hangup");
    ASSERT_TRUE(b->wait([](const json& v) { return v["incoming"] == false; }, 10s)) << b->transcript();
    ASSERT_TRUE(b->any_since(from, [](const json& v) { return v["incoming"] == false; }));
    const auto mark = recorder->samples().size();
    samples = until(mark + 3 * second);
    EXPECT_LE(last_tone_end(samples, mark, mark + 3 * second), mark + stop_limit_samples)
        << around(samples, mark);
}

TEST_F(Ringer, ASilencedCallNeverRingsAgainWhileANewCallDoes) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto shown = call_b();
    auto samples = until(shown + 2 * second);
    ASSERT_NE(onset(samples, shown), std::string::npos) << b->transcript();
    const auto mark = samples.size();
    b->send("silence");
    // The call goes on waiting for Answer or Decline, through more than a whole cycle.
    samples = until(mark + 4 * second);
    EXPECT_LE(last_tone_end(samples, mark, mark + 4 * second), mark + stop_limit_samples)
        << around(samples, mark);
    EXPECT_EQ(b->latest()["incoming"], true);

    a->send("hangup");
    ASSERT_TRUE(b->wait([](const json& v) { return v["incoming"] == false; }, 10s)) << b->transcript();
    ASSERT_TRUE(a->wait([](const json& v) { return v["busy"] == false; }, 10s)) << a->transcript();
    const auto again = call_b();
    samples = until(again + 2 * second);
    EXPECT_NE(onset(samples, again), std::string::npos) << "a new call rings\n" << b->transcript();
}

TEST_F(Ringer, ATestRingLastsFiveSecondsAndGivesWayToACall) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto mark = recorder->samples().size();
    b->send("ring-test");
    auto samples = until(mark + second);
    const auto first = onset(samples, mark);
    ASSERT_NE(first, std::string::npos) << "the test never rang\n" << b->transcript();
    samples = until(first + at_seconds(6.6));
    EXPECT_TRUE(ringing_at(samples, first + at_seconds(3.2))) << "still ringing in the second cycle";
    // A third cycle would ring again at 6 s: the test ended at 5 s.
    EXPECT_EQ(last_tone_end(samples, first + at_seconds(5.0), first + at_seconds(6.6)),
              first + at_seconds(5.0))
        << around(samples, first + at_seconds(5.0));

    // A call during a test ring: the call rings from its own start, and once it is declined
    // the test does not come back although its 5 seconds are not over.
    mark = recorder->samples().size();
    b->send("ring-test");
    samples = until(mark + second);
    ASSERT_NE(onset(samples, mark), std::string::npos) << b->transcript();
    const auto shown = call_b();
    samples = until(shown + second);
    const auto call_ring = onset(samples, shown);
    ASSERT_NE(call_ring, std::string::npos);
    b->send("decline");
    const auto declined = recorder->samples().size();
    samples = until(declined + 4 * second);
    EXPECT_LE(last_tone_end(samples, declined, declined + 4 * second), declined + stop_limit_samples)
        << around(samples, declined);
}

TEST_F(Ringer, VolumeZeroPlaysNothing) {
    ASSERT_NO_FATAL_FAILURE(start({"--ring-volume", "0"}));
    const auto shown = call_b();
    auto samples = until(shown + at_seconds(3.5));
    EXPECT_EQ(last_tone_end(samples, shown, samples.size()), shown) << around(samples, shown);
    EXPECT_EQ(b->latest()["ring_error"], "");
}

TEST_F(Ringer, AnOutputThatDisappearsDoesNotEndTheRinger) {
    pulse_fixture::Devices other;
    ASSERT_NO_FATAL_FAILURE(start());
    auto mark = recorder->samples().size();
    b->send("ring-test");
    auto samples = until(mark + second);
    ASSERT_NE(onset(samples, mark), std::string::npos) << b->transcript();
    recorder.reset();
    keep_alive.reset();
    pulse_fixture::pactl({"unload-module", devices.speaker_module});
    devices.speaker_module.clear();
    ASSERT_TRUE(b->wait([](const json& v) { return v["ring_error"] != ""; }, 10s)) << b->transcript();

    // The ringer thread lives on: new settings and a new test ring play on another sink, and
    // starting to ring empties ring_error.
    listen(other.speaker.id);
    b->send("ring-settings 70 " + other.speaker.id);
    mark = recorder->samples().size();
    b->send("ring-test");
    samples = until(mark + second);
    EXPECT_NE(onset(samples, mark), std::string::npos) << b->transcript();
    EXPECT_TRUE(b->wait([](const json& v) { return v["ring_error"] == ""; }, 5s)) << b->transcript();
}

}  // namespace
