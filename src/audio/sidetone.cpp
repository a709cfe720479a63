/*
 * Queues microphone samples and adds one to each playback sample. Both push and mix empty the
 * queue when their side is off, so old speech is not heard once it is on again.
 */
#include "audio/sidetone.h"

#include <algorithm>

namespace sidetone {

void Monitor::push(std::span<const float> samples, bool enabled) {
    if (!enabled) {
        queue_.clear();
        return;
    }
    queue_.insert(queue_.end(), samples.begin(), samples.end());
    // With 900 queued and 480 new, 1380 exceeds 960 and the oldest 420 go, which bounds the delay.
    if (queue_.size() > max_samples)
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(queue_.size() - max_samples));
}

float Monitor::mix(float sample, std::uint8_t level, bool muted) {
    if (level == 0 || muted) {
        queue_.clear();
        return sample;
    }
    float own = 0.0F;
    if (!queue_.empty()) {
        own = queue_.front();
        queue_.pop_front();
    }
    // At level 50, a sample of 0.2 and an own voice of 0.4 give 0.4.
    return std::clamp(sample + static_cast<float>(level) / 100.0F * own, -1.0F, 1.0F);
}

}  // namespace sidetone
