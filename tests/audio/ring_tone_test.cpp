#include "audio/voice_audio_ring.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/sidetone.h"

namespace {

TEST(RingSynthesis, CadenceAt48kHz) {
    constexpr std::uint32_t rate = 48000;
    EXPECT_EQ(voice_audio::ring_envelope(0, rate), 0.0);
    EXPECT_NEAR(voice_audio::ring_envelope(240, rate), 0.5, 1e-9);
    EXPECT_NEAR(voice_audio::ring_envelope(479, rate), 479.0 / 480, 1e-9);
    EXPECT_EQ(voice_audio::ring_envelope(480, rate), 1.0);
    EXPECT_EQ(voice_audio::ring_envelope(12000, rate), 1.0);
    EXPECT_NEAR(voice_audio::ring_envelope(23999, rate), 1.0 / 480, 1e-9);
    for (std::uint64_t i : {24000, 28000, 33599}) EXPECT_EQ(voice_audio::ring_envelope(i, rate), 0.0) << i;
    EXPECT_EQ(voice_audio::ring_envelope(33600, rate), 0.0);
    EXPECT_NEAR(voice_audio::ring_envelope(33600 + 240, rate), 0.5, 1e-9);
    EXPECT_EQ(voice_audio::ring_envelope(33600 + 12000, rate), 1.0);
    for (std::uint64_t i : {57600, 100000, 143999}) EXPECT_EQ(voice_audio::ring_envelope(i, rate), 0.0) << i;
    // The cycle repeats every 3 s.
    for (std::uint64_t i : {240, 5000, 30000, 40000})
        EXPECT_NEAR(voice_audio::ring_envelope(i + 144000, rate), voice_audio::ring_envelope(i, rate), 1e-6)
            << i;

    int burst = 0;
    for (std::uint64_t i = 0; i < 144000; ++i) burst += voice_audio::ring_envelope(i, rate) > 0 ? 1 : 0;
    EXPECT_EQ(burst, 2 * (24000 - 1)) << "two bursts of 24000 frames, each starting at envelope 0";
}

TEST(RingSynthesis, CadenceAt44100Hz) {
    constexpr std::uint32_t rate = 44100;
    EXPECT_EQ(voice_audio::ring_chunk_frames(rate), 441u);
    EXPECT_EQ(voice_audio::ring_chunk_frames(48000), 480u);
    EXPECT_EQ(voice_audio::ring_chunk_frames(50), 1u);
    EXPECT_NEAR(voice_audio::ring_envelope(441, rate), 1.0, 1e-9);
    EXPECT_GT(voice_audio::ring_envelope(22049, rate), 0.0);
    EXPECT_EQ(voice_audio::ring_envelope(22050, rate), 0.0);
    EXPECT_EQ(voice_audio::ring_envelope(30869, rate), 0.0);
    EXPECT_GT(voice_audio::ring_envelope(30871, rate), 0.0);
    EXPECT_EQ(voice_audio::ring_envelope(52920, rate), 0.0);
    EXPECT_NEAR(voice_audio::ring_envelope(132300 + 441, rate), 1.0, 1e-6);
}

TEST(RingSynthesis, TwoTonesAtTheVolumeLevel) {
    const std::pair<std::uint8_t, double> levels[] = {{0, 0.0}, {70, 0.112}, {100, 0.16}, {255, 0.16}};
    for (auto [volume, level] : levels)
        EXPECT_NEAR(voice_audio::ring_level(volume), level, 1e-12) << int(volume);

    const double level = voice_audio::ring_level(100);
    double peak = 0;
    for (std::uint64_t i = 0; i < 48000; ++i) {
        const double t = i / 48000.0;
        const double expected = (std::sin(2 * M_PI * 440 * t) + std::sin(2 * M_PI * 480 * t)) *
                                voice_audio::ring_envelope(i, 48000) * level;
        ASSERT_NEAR(voice_audio::ring_sample(i, 48000, level), expected, 1e-9) << i;
        peak = std::max(peak, std::abs(expected));
    }
    EXPECT_LE(peak, 0.32);
    EXPECT_GT(peak, 0.30);
    for (std::uint64_t i = 0; i < 48000; i += 97)
        EXPECT_EQ(voice_audio::ring_sample(i, 48000, voice_audio::ring_level(0)), 0.0);
}

TEST(SidetoneMonitor, KeepsTheNewest20msAndMixesAtTheLevel) {
    sidetone::Monitor monitor;
    std::vector<float> samples(1000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 1000.0F;
    monitor.push(samples, true);
    EXPECT_EQ(monitor.size(), 960u);
    EXPECT_FLOAT_EQ(monitor.mix(0.1F, 20, false), 0.1F + 0.2F * 0.04F);
    EXPECT_FLOAT_EQ(monitor.mix(0.9F, 30, false), std::min(1.0F, 0.9F + 0.3F * 0.041F));
    EXPECT_FLOAT_EQ(monitor.mix(1.0F, 30, false), 1.0F) << "clamped";
    EXPECT_EQ(monitor.size(), 957u);
    EXPECT_EQ(monitor.mix(0.25F, 20, true), 0.25F);
    EXPECT_EQ(monitor.size(), 0u) << "muted empties the queue";
    monitor.push(samples, true);
    EXPECT_EQ(monitor.mix(0.25F, 0, false), 0.25F);
    EXPECT_EQ(monitor.size(), 0u) << "level 0 empties the queue";
    EXPECT_EQ(monitor.mix(-0.5F, 10, false), -0.5F) << "an empty queue adds nothing";
    monitor.push(samples, true);
    monitor.push(samples, false);
    EXPECT_EQ(monitor.size(), 0u);
}

}  // namespace
