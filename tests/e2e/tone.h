// Tones in recorded call audio: how strongly one frequency sounds in a stretch of samples
// (a Goertzel filter), and where in a recording it sounds, 20 ms window by window.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace tone {

inline constexpr double rate_hz = 48000;
inline constexpr std::size_t window_samples = 960;  // 20 ms, one call frame

// The amplitude of the `hz` component: a sine of amplitude a at `hz` gives about a.
double amplitude(std::span<const float> samples, double hz);

// How loud `hz` sounds window by window: the median of the 20 ms window amplitudes. A call's
// playback may skip samples to keep its delay, which turns the tone's phase; a filter over the
// whole stretch counts that turn as lost level, though every window sounds in full.
double steady_amplitude(std::span<const float> samples, double hz);

// For each whole 20 ms window from `from` on, whether `hz` sounds at `min_amplitude` or more.
std::vector<bool> presence(std::span<const float> samples, std::size_t from, double hz, double min_amplitude);

// The window amplitudes of `hz` from `from` on, for failure messages.
std::string describe(std::span<const float> samples, std::size_t from, std::size_t windows, double hz);

}  // namespace tone
