// The Echo test seat's delay line: what was played comes back exactly the delay later, in
// order, with silence where nothing was played, however the audio arrives.
#include <gtest/gtest.h>

#include <numeric>

#include "echo_line.h"

namespace {

using echo_line::DelayLine;

std::vector<float> ramp(std::size_t count, float first) {
    std::vector<float> out(count);
    std::iota(out.begin(), out.end(), first);
    return out;
}

// Takes every microphone sample up to `until`, `step` at a time, into one recording.
void take_until(DelayLine& line, std::vector<float>& recording, std::uint64_t until, std::uint64_t step) {
    for (std::uint64_t now = recording.size() + step; recording.size() < until; now += step) {
        const auto taken = line.take(std::min(now, until));
        recording.insert(recording.end(), taken.begin(), taken.end());
    }
}

TEST(DelayLine, PlaysBackEverySampleExactlyTheDelayLater) {
    // Played in irregular pieces, taken in others: the pieces never show.
    DelayLine line(100);
    std::vector<float> recording;
    const auto played = ramp(300, 1);
    std::uint64_t at = 0;
    for (std::size_t piece : {7, 50, 1, 93, 49, 100}) {
        line.put(std::span(played).subspan(at, piece), at + piece);
        at += piece;
        take_until(line, recording, at, 13);
    }
    take_until(line, recording, 400, 31);
    ASSERT_EQ(recording.size(), 400u);
    for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(recording[i], 0.0F) << i;
    for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(recording[100 + i], played[i]) << i;
    EXPECT_EQ(line.held(), 0u);
}

TEST(DelayLine, AGapInPlayingIsSilenceAndTheDelayStays) {
    // A player that stops for a while (or whose device ran dry) leaves silence; what comes
    // after still arrives the delay after it was played, not sooner.
    DelayLine line(100);
    line.put(ramp(50, 1), 50);
    line.put(ramp(50, 1000), 250);
    std::vector<float> recording;
    take_until(line, recording, 400, 10);
    for (std::size_t i = 0; i < 400; ++i) {
        float expected = 0;
        if (i >= 100 && i < 150) expected = static_cast<float>(i - 100 + 1);
        if (i >= 300 && i < 350) expected = static_cast<float>(i - 300 + 1000);
        ASSERT_EQ(recording[i], expected) << i;
    }
}

TEST(DelayLine, AStallLongerThanTheDelayLosesOnlyWhatIsAlreadyDue) {
    DelayLine line(100);
    std::vector<float> recording;
    take_until(line, recording, 250, 50);
    // 200 samples played from 100 to 300 arrive at once at 300; those of 100 to 150 were due
    // (by 250) and are gone, the rest keep their places.
    line.put(ramp(200, 1), 300);
    take_until(line, recording, 450, 50);
    for (std::size_t i = 250; i < 400; ++i) ASSERT_EQ(recording[i], static_cast<float>(i - 200 + 1)) << i;
    for (std::size_t i = 400; i < 450; ++i) ASSERT_EQ(recording[i], 0.0F) << i;
    EXPECT_EQ(line.held(), 0u);
}

TEST(DelayLine, HoldsNoMoreThanTheDelayOfAudio) {
    // Hours of steady playing keep the line at its delay.
    DelayLine line(4800);
    const std::vector<float> piece(240, 0.5F);
    std::uint64_t now = 0;
    std::size_t most = 0;
    for (int i = 0; i < 20000; ++i) {
        now += piece.size();
        line.put(piece, now);
        (void)line.take(now);
        most = std::max(most, line.held());
    }
    EXPECT_LE(most, 4800u);
    EXPECT_TRUE(line.take(now).empty());
}

}  // namespace
