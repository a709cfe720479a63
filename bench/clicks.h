// The clicks the benchmarks write into a seat's microphone: silence with a 5 ms 1 kHz square
// burst every 400 to 600 ms, the gaps drawn from a small LCG so that every run is the same.
#pragma once

#include <cmath>
#include <cstdint>

namespace bench {

class ClickTrain {
  public:
    static constexpr std::uint64_t burst_samples = 240;  // 5 ms at 48 kHz

    explicit ClickTrain(std::uint32_t seed) : random_(seed) {}

    // The next sample at 48 kHz. A click is scheduled only while `clicking` holds; one that
    // has begun is played to its end.
    float next(bool clicking) {
        if (clicking && next_click_ == 0) next_click_ = index_ + gap();
        float sample = 0;
        if (next_click_ && index_ >= next_click_ && index_ < next_click_ + burst_samples)
            sample = std::sin(2 * M_PI * 1000.0 * double(index_ - next_click_) / 48000.0) >= 0 ? 0.8F : -0.8F;
        if (next_click_ && index_ == next_click_) ++started_;
        if (next_click_ && index_ == next_click_ + burst_samples) next_click_ = clicking ? index_ + gap() : 0;
        ++index_;
        return sample;
    }

    // How many clicks have begun.
    int started() const { return started_; }

  private:
    std::uint64_t gap() {  // 400 to 600 ms
        random_ = random_ * 1664525u + 1013904223u;
        return 19200 + (random_ >> 8) % 9601;
    }

    std::uint32_t random_;
    std::uint64_t index_ = 0;
    std::uint64_t next_click_ = 0;
    int started_ = 0;
};

}  // namespace bench
