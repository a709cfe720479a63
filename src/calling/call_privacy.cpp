/*
 * Silences frames whose stamp no longer matches the privacy word, and advances that word only on a
 * real mute change.
 */
#include "calling/call_privacy.h"

#include <algorithm>

namespace call_privacy {

std::uint64_t Control::sanitize(live_audio::LiveFrame& frame) const {
    std::uint64_t word = snapshot();
    if (word != frame.privacy_state || (word & (muted_bit | stopped_bit)) != 0)
        std::fill(frame.samples.begin(), frame.samples.end(), 0.0F);
    return word;
}

void Control::set_muted(bool muted) {
    std::uint64_t word = word_.load();
    for (;;) {
        if (((word & muted_bit) != 0) == muted) return;
        // From 0, muting gives 5 and unmuting then gives 8; stopped_bit is carried over.
        std::uint64_t next = (word & ~muted_bit) + (muted ? 1 : 0) + change_step;
        if (word_.compare_exchange_weak(word, next)) return;
    }
}

}  // namespace call_privacy
