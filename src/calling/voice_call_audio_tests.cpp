/*
 * Runs the two headset tests and reports each through the view. Both follow one path: show a
 * running status with busy set, save the selection, use the device for a bounded time, then show a
 * verdict or a prefixed failure with busy cleared. The tests block the calling thread; a stop
 * request cuts their waits short and leaves the running status in place.
 */
#include "calling/voice_call_audio_tests.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>

#include "platform/task.h"

#include "audio/voice_audio_call.h"
#include "audio/voice_audio_ring.h"
#include "calling/call_privacy.h"

namespace voice_call {

namespace {

using Clock = std::chrono::steady_clock;

void show_outcome(SharedView& view, const error::Result<std::string>& outcome,
                  std::string_view failed_prefix) {
    if (outcome)
        show(view, *outcome, false, false, "");
    else
        show(view, std::string(failed_prefix) + outcome.error().text(), false, false, "");
}

struct Measured {
    std::uint64_t samples = 0;
    float peak = 0.0f;
};

// Listens until the deadline; an error from the audio thread ends the test at once.
error::Result<Measured> listen(voice_audio::Audio& audio, std::stop_token stop) {
    // The receiver is taken out of `audio`, but the error slot is still read through it, so
    // `audio` must outlive the loop.
    auto frames = std::move(audio.frames);
    Measured measured;
    const auto deadline = Clock::now() + microphone_test_length;
    while (Clock::now() < deadline) {
        while (auto frame = frames.try_recv()) {
            measured.samples += frame->samples.size();
            for (float sample : frame->samples) measured.peak = louder(measured.peak, sample);
        }
        if (auto text = audio.error->get()) return error::fail(*text);
        // An early stop returns a partial measurement without an error; test_microphone discards
        // it.
        if (!task::sleep_for(stop, microphone_test_pause)) break;
    }
    return measured;
}

error::Result<std::string> run_microphone_test(const voice_audio::Selection& selection,
                                               const audio_device::Connect& connect, std::stop_token stop) {
    if (auto saved = voice_audio::save(selection); !saved) return std::unexpected(saved.error());
    auto measured = [&]() -> error::Result<Measured> {
        // A fresh privacy word of 0 is neither muted nor stopped, so the mute state of a call does
        // not affect the test.
        auto audio = voice_audio::Audio::start_controlled(
            selection, std::make_shared<call_privacy::Control>(0), connect);
        if (!audio) return std::unexpected(audio.error());
        return listen(*audio, stop);
    }();  // the audio thread is stopped and joined before the outcome is shown
    if (!measured) return std::unexpected(measured.error());
    return microphone_verdict(measured->samples, measured->peak);
}

error::Result<std::string> run_playback_test(const voice_audio::Selection& selection,
                                             const audio_device::Connect& connect, std::stop_token stop) {
    if (auto saved = voice_audio::save(selection); !saved) return std::unexpected(saved.error());
    std::optional<std::string> problem;
    {
        // The error is read while the ring still exists, and the block ends the ring before the
        // outcome is shown. An early wake needs no branch here, since test_playback checks the
        // token itself.
        auto ring = voice_audio::RingOutput::start(selection.output, playback_test_volume, connect);
        (void)task::sleep_for(stop, playback_test_length);
        problem = ring.error();
    }
    if (problem) return error::fail(*problem);
    return std::string(status::playback_test_ended);
}

}  // namespace

// Samples swing both ways, so -0.6 counts as 0.6. A NaN sample fails the comparison and leaves the
// peak as it was.
float louder(float peak, float sample) {
    float magnitude = std::fabs(sample);
    return magnitude > peak ? magnitude : peak;
}

// No samples at all is a failure, while a peak below silence_peak is a normal outcome with advice.
// Above that, a peak of 0.256 reads as 26% and one of 1.5 is capped at 100%.
error::Result<std::string> microphone_verdict(std::uint64_t samples, float peak) {
    if (samples == 0) return error::fail(std::string(reason::no_microphone_samples));
    if (peak < silence_peak) return std::string(status::microphone_silence);
    // Computed in 32-bit float and rounded to the nearest whole number, halves to even.
    float percent = std::min(peak * 100.0f, 100.0f);
    long whole = std::lrint(percent);
    return std::string(status::microphone_activity_prefix) + std::to_string(whole) +
           std::string(status::microphone_activity_suffix);
}

void test_microphone(const voice_audio::Selection& selection, SharedView& view,
                     const audio_device::Connect& connect, std::stop_token stop) {
    show(view, status::microphone_test_running, true, false, "");
    auto outcome = run_microphone_test(selection, connect, stop);
    // Cut short because the worker is ending: what was measured is no verdict.
    if (stop.stop_requested()) return;
    show_outcome(view, outcome, status::microphone_test_failed_prefix);
}

void test_playback(const voice_audio::Selection& selection, SharedView& view,
                   const audio_device::Connect& connect, std::stop_token stop) {
    show(view, status::playback_test_running, true, false, "");
    auto outcome = run_playback_test(selection, connect, stop);
    if (stop.stop_requested()) return;
    show_outcome(view, outcome, status::playback_test_failed_prefix);
}

}  // namespace voice_call
