// The two headset checks the window offers before a first call: five seconds of listening
// to the microphone for its loudest sample, and three seconds of ring tone on the output.
// Both run inline in the call worker and show their outcome in the view.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "audio/voice_audio.h"
#include "calling/voice_call.h"
#include "platform/audio_device.h"
#include "platform/error.h"

namespace voice_call {

inline constexpr std::chrono::seconds microphone_test_length{5};
inline constexpr std::chrono::seconds playback_test_length{3};
inline constexpr std::chrono::milliseconds microphone_test_pause{20};
inline constexpr std::uint8_t playback_test_volume = 50;
// Below this peak the microphone counts as silent.
inline constexpr float silence_peak = 0.001f;

// What the microphone test reports for what it measured: the text to show, or the error
// after "Microphone test failed: ".
error::Result<std::string> microphone_verdict(std::uint64_t samples, float peak);

// The loudest absolute sample of `samples` and `peak`; a NaN never replaces the peak.
float louder(float peak, float sample);

// A stop request ends a test early; its outcome is then not shown.
void test_microphone(const voice_audio::Selection& selection, SharedView& view,
                     const audio_device::Connect& connect = voice_audio::server(), std::stop_token stop = {});
void test_playback(const voice_audio::Selection& selection, SharedView& view,
                   const audio_device::Connect& connect = voice_audio::server(), std::stop_token stop = {});

}  // namespace voice_call
