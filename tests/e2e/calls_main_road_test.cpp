// Two seats call each other through the real service, WebRTC stack and audio server: each
// hears the other's tone, a mute silences one direction only, and a hang-up ends the call
// on both sides and leaves its diagnostics behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "call_seats.h"
#include "support/service_fixture.h"
#include "tone.h"

namespace {

using namespace std::chrono_literals;
using call_seats::CallSeat;
using call_seats::json;

constexpr double a_hz = 440;
constexpr double b_hz = 660;
constexpr double fed_amplitude = 0.3;
// What counts as hearing a tone in a 20 ms window, and as hearing it no more.
constexpr double heard_amplitude = 0.1;
constexpr std::size_t second = 48000;
constexpr std::size_t window = tone::window_samples;
// A muted microphone is silent at the other end within 100 ms of the mute. The recording
// is marked when the test sends the command, so the mark also carries the audio already on
// its way (about 80 ms of path on this machine) and the scheduling of both seats and of
// the recorder: 200 ms more covers that.
constexpr std::size_t mute_limit_samples = (100 + 200) * second / 1000;

// The steady level of `hz` (and of `other_hz`, which must be absent) over the last half second.
void expect_hears(pulse_fixture::Recorder& recorder, double hz, double other_hz, const std::string& who) {
    const auto samples = recorder.wait_for(recorder.samples().size() + second);
    ASSERT_GE(samples.size(), second) << who;
    const std::span<const float> tail(samples.data() + samples.size() - second / 2, second / 2);
    const double level = tone::steady_amplitude(tail, hz);
    EXPECT_GT(level, fed_amplitude * 0.5)
        << who << " hears " << hz << " Hz too softly: " << tone::describe(tail, 0, 25, hz);
    EXPECT_LT(level, fed_amplitude * 1.5) << who << " hears " << hz << " Hz too loudly";
    EXPECT_LT(tone::steady_amplitude(tail, other_hz), heard_amplitude) << who << " hears its own tone";
}

// The index of the first window from which `hz` stays absent up to `until`, or npos.
std::size_t silent_from(const std::vector<bool>& heard, std::size_t until) {
    until = std::min(until, heard.size());
    std::size_t first = until;
    while (first > 0 && !heard[first - 1]) --first;
    return first < until ? first : std::string::npos;
}

TEST(CallsMainRoad, TwoSeatsHearEachOtherMuteSilencesOneWayAndHangUpEndsBoth) {
    service_fixture::Service service({.extra_arguments = {}, .stun = true});
    CallSeat a("A");
    CallSeat b("B");
    call_seats::make_contacts(a, b);
    pulse_fixture::Feeder a_voice(a.devices.feed, pulse_fixture::sine(a_hz, fed_amplitude));
    pulse_fixture::Feeder b_voice(b.devices.feed, pulse_fixture::sine(b_hz, fed_amplitude));

    std::string call_id;
    ASSERT_TRUE(call_seats::connect(a, b, &call_id));
    // Both seats play into their speakers from now on, so their monitors record at once.
    pulse_fixture::Recorder at_a(a.devices.speaker.id + ".monitor");
    pulse_fixture::Recorder at_b(b.devices.speaker.id + ".monitor");
    expect_hears(at_b, a_hz, b_hz, "B");
    expect_hears(at_a, b_hz, a_hz, "A");

    const auto muted_at = at_b.samples().size();
    a->send("mute");
    ASSERT_TRUE(a->wait([](const json& v) { return v["muted"] == true && v["status"] == "Connected"; }))
        << a->transcript();
    auto at_b_samples = at_b.wait_for(muted_at + second);
    const auto unmuted_at = at_b_samples.size();
    a->send("mute");
    ASSERT_TRUE(a->wait([](const json& v) { return v["muted"] == false; })) << a->transcript();
    at_b_samples = at_b.wait_for(unmuted_at + second);

    const auto heard = tone::presence(at_b_samples, muted_at, a_hz, heard_amplitude);
    const auto muted_windows = (unmuted_at - muted_at) / window;
    const auto silent = silent_from(heard, muted_windows);
    ASSERT_NE(silent, std::string::npos)
        << "A's tone never stopped at B: " << tone::describe(at_b_samples, muted_at, 80, a_hz);
    EXPECT_LE(silent * window, mute_limit_samples)
        << "A's tone went on at B for " << silent * window * 1000 / second
        << " ms after the mute: " << tone::describe(at_b_samples, muted_at, 30, a_hz);
    std::cout << "A's tone stopped at B " << silent * window * 1000 / second << " ms after the mute\n";
    const auto back =
        std::find(heard.begin() + static_cast<std::ptrdiff_t>(muted_windows), heard.end(), true);
    ASSERT_NE(back, heard.end()) << "A's tone never came back at B after the unmute";
    const std::span<const float> after(at_b_samples.data() + at_b_samples.size() - second / 2, second / 2);
    EXPECT_GT(tone::steady_amplitude(after, a_hz), fed_amplitude * 0.5) << "A's tone came back softly";
    // The mute is A's alone: B's tone went on reaching A all along.
    expect_hears(at_a, b_hz, a_hz, "A while A was muted");

    a->send("hangup");
    ASSERT_TRUE(a->wait([](const json& v) {
        return v["status"] == "Ended" && v["busy"] == false && v["call_ended"] == true;
    })) << a->transcript();
    ASSERT_TRUE(b->wait([](const json& v) {
        return v["status"] == "ended: hung up by caller" && v["busy"] == false && v["call_ended"] == true;
    })) << b->transcript();

    for (auto* seat : {&a, &b}) {
        const auto files = call_seats::diagnostics(**seat, call_id);
        ASSERT_TRUE(files.contains("")) << (*seat)->name() << " wrote no counters file";
        const auto counters = files.at("").value("counters", json::object());
        for (const char* key : {"sent", "received", "decoded_samples"})
            EXPECT_GT(counters.value(key, std::uint64_t{0}), 0u) << (*seat)->name() << ' ' << key;
        ASSERT_TRUE(files.contains("-exit")) << (*seat)->name();
    }
    EXPECT_EQ(call_seats::diagnostics(*a, call_id)["-exit"].value("exit_kind", ""), "hangup_command");
    EXPECT_EQ(call_seats::diagnostics(*b, call_id)["-exit"].value("exit_kind", ""), "server_terminal");
    EXPECT_EQ(call_seats::diagnostics(*b, call_id)["-result"].value("reason", ""), "hung up by caller");
    EXPECT_EQ(a->finish(), 0) << a->transcript();
    EXPECT_EQ(b->finish(), 0) << b->transcript();
}

}  // namespace
