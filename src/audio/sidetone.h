// The user's own voice on the way to the headphones: the newest microphone samples, at
// most 20 ms, waiting to be mixed into playback at the sidetone level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

namespace sidetone {

inline constexpr std::size_t max_samples = 960;

class Monitor {
  public:
    // Enabled: appends and keeps the newest max_samples. Disabled: empties the queue.
    void push(std::span<const float> samples, bool enabled);
    // With a level above 0 and not muted: `sample` plus level percent of the oldest queued
    // sample (0 when none), within -1 to 1. Otherwise empties the queue and returns `sample`.
    float mix(float sample, std::uint8_t level, bool muted);
    void clear() { queue_.clear(); }
    std::size_t size() const { return queue_.size(); }

  private:
    std::deque<float> queue_;
};

}  // namespace sidetone
