/*
 * Turns a steady-clock duration into the unsigned millisecond figure the call's counters keep for
 * ages and waits.
 */
#include "calling/voice_call_counts.h"

#include <limits>

namespace voice_call {

// Whole seconds times 1000 plus the whole milliseconds of the rest, saturating.
std::uint64_t whole_ms(std::chrono::steady_clock::duration duration) {
    if (duration.count() <= 0) return 0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    // What is left is under one second: 1.2345678 s splits into 1 s and 234,567,800 ns, giving
    // 1000 + 234 = 1234.
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(duration - seconds);
    const auto whole_seconds = std::uint64_t(seconds.count());
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    if (whole_seconds > max / 1000) return max;
    return whole_seconds * 1000 + std::uint64_t(nanoseconds.count()) / 1'000'000;
}

}  // namespace voice_call
