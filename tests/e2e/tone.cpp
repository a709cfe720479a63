/*
 * Measures single frequencies in recorded samples. One filter computes the amplitude over a
 * stretch, and the other functions apply it to consecutive windows that do not overlap, leaving
 * out a last partial window.
 */
#include "tone.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tone {

// The loop keeps just two state values. At 12000 Hz the coefficient is about 0, so the samples 0,
// 1, 0, -1 end with s1 = -2 and s2 = 0: power 4, amplitude 2 * 2 / 4 = 1.
double amplitude(std::span<const float> samples, double hz) {
    if (samples.empty()) return 0;
    const double coefficient = 2 * std::cos(2 * M_PI * hz / rate_hz);
    double s1 = 0;
    double s2 = 0;
    for (float x : samples) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Rounding can push a power near zero below it, and the square root would then be NaN.
    const double power = std::max(0.0, s1 * s1 + s2 * s2 - coefficient * s1 * s2);
    return 2 * std::sqrt(power) / static_cast<double>(samples.size());
}

double steady_amplitude(std::span<const float> samples, double hz) {
    std::vector<double> levels;
    for (std::size_t at = 0; at + window_samples <= samples.size(); at += window_samples)
        levels.push_back(amplitude(samples.subspan(at, window_samples), hz));
    // Shorter than one window: the whole stretch is measured, and an empty one gives 0.
    if (levels.empty()) return amplitude(samples, hz);
    // With an even count this is the upper of the two middle values: index 2 of 4.
    const auto middle = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2);
    std::nth_element(levels.begin(), middle, levels.end());
    return *middle;
}

std::vector<bool> presence(std::span<const float> samples, std::size_t from, double hz,
                           double min_amplitude) {
    std::vector<bool> out;
    for (std::size_t at = from; at + window_samples <= samples.size(); at += window_samples)
        out.push_back(amplitude(samples.subspan(at, window_samples), hz) >= min_amplitude);
    return out;
}

std::string describe(std::span<const float> samples, std::size_t from, std::size_t windows, double hz) {
    std::string out;
    for (std::size_t i = 0, at = from; i < windows && at + window_samples <= samples.size();
         ++i, at += window_samples) {
        char text[32];
        std::snprintf(text, sizeof text, "%s%.3f", i ? " " : "",
                      amplitude(samples.subspan(at, window_samples), hz));
        out += text;
    }
    return out;
}

}  // namespace tone
