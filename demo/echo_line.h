// The Echo test seat's delay line: what its speaker played comes back as its microphone a
// fixed time later. Positions are sample counts on one clock, so the delay holds however
// irregularly the audio arrives.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace echo_line {

class DelayLine {
  public:
    explicit DelayLine(std::uint64_t delay_samples) : delay_(delay_samples) {}

    // `samples` just played, the last of them at `now` (samples since the line began).
    // What falls out of order, because the player stalled for longer than the delay, keeps
    // its place after what came before it.
    void put(std::span<const float> samples, std::uint64_t now);

    // The microphone's samples from the last take up to `now`: what was played `delay`
    // earlier, and silence where nothing was.
    std::vector<float> take(std::uint64_t now);

    // Samples held for later takes.
    std::size_t held() const { return line_.size(); }

  private:
    std::uint64_t delay_;
    std::uint64_t played_ = 0;  // play position just after the last sample put
    std::uint64_t taken_ = 0;   // microphone position of the next sample taken
    std::deque<float> line_;    // microphone positions taken_ onwards
};

}  // namespace echo_line
