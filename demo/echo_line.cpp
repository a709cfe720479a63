/*
 * Places played samples on the microphone's timeline, shifted by the delay, and hands them out
 * from the front as the clock advances.
 */
#include "echo_line.h"

#include <algorithm>

namespace echo_line {

void DelayLine::put(std::span<const float> samples, std::uint64_t now) {
    const std::uint64_t count = samples.size();
    // A burst longer than the elapsed time queues behind earlier audio: 240 samples at now 100
    // start at 0, leaving played_ at 240.
    const std::uint64_t start = std::max(played_, now >= count ? now - count : 0);
    played_ = start + count;
    std::uint64_t at = start + delay_;
    // Only a player that stalled for longer than the delay finds part of its audio already due.
    if (at < taken_) {
        const auto late = std::min<std::uint64_t>(taken_ - at, count);
        samples = samples.subspan(static_cast<std::size_t>(late));
        at += late;
    }
    // Needs a `now` that never goes backwards between calls; otherwise `at` could stay below
    // taken_ and this subtraction wrap.
    const auto offset = static_cast<std::size_t>(at - taken_);
    if (offset > line_.size()) line_.resize(offset, 0.0F);
    line_.insert(line_.end(), samples.begin(), samples.end());
}

std::vector<float> DelayLine::take(std::uint64_t now) {
    if (now <= taken_) return {};
    std::vector<float> out(static_cast<std::size_t>(now - taken_), 0.0F);
    const auto held = std::min(out.size(), line_.size());
    std::copy_n(line_.begin(), held, out.begin());
    line_.erase(line_.begin(), line_.begin() + static_cast<std::ptrdiff_t>(held));
    // Moves past the silent tail too, so audio put later for those positions counts as late.
    taken_ = now;
    return out;
}

}  // namespace echo_line
