/*
 * Checks a two-tone ring signal from its formula up to the bytes an output renders, and then a
 * small queue that mixes monitored samples into a signal. The synthesis tests call functions of
 * frame index and rate, so they can pin exact frames. The output tests start a RingOutput on an
 * in-memory server and poll with a 5 s limit, because errors and rendered bytes arrive while the
 * test runs on. The byte test computes its expectation with the same synthesis functions, so it
 * covers conversion and channel layout rather than the tone itself.
 */
#include "audio/voice_audio_ring.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <thread>

#include "audio/sidetone.h"
#include "audio/voice_audio_format.h"
#include "platform/fake_audio.h"

namespace {

TEST(RingSynthesis, CadenceAt48kHz) {
    constexpr std::uint32_t rate = 48000;
    // At 48 kHz a burst lasts 24000 frames (0.5 s) with linear ramps of 480 frames (10 ms) at both
    // ends: frame 240 gives 240/480 and frame 23999 gives (24000 - 23999)/480. The second burst
    // starts at 33600 (0.7 s), ends at 57600 and is followed by silence up to 144000.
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
    // Only frames strictly above 0 count: each burst loses its first frame, while its last still
    // has 1/480, which makes 47998.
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
    // The same times at this rate: the first burst ends at 0.5 s (22050), the second runs from 0.7
    // s (30870) to 1.2 s (52920) and the cycle is 132300 frames.
    EXPECT_EQ(voice_audio::ring_envelope(22050, rate), 0.0);
    EXPECT_EQ(voice_audio::ring_envelope(30869, rate), 0.0);
    EXPECT_GT(voice_audio::ring_envelope(30871, rate), 0.0);
    EXPECT_EQ(voice_audio::ring_envelope(52920, rate), 0.0);
    EXPECT_NEAR(voice_audio::ring_envelope(132300 + 441, rate), 1.0, 1e-6);
}

TEST(RingSynthesis, TwoTonesAtTheVolumeLevel) {
    // The level is 0.16 times the percentage, so 70 gives 0.112; volumes above 100 count as 100.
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
    // Two tones of 0.16 each can add up to 0.32 at most, and within a second their crests nearly
    // coincide, so the peak comes close to that bound.
    EXPECT_LE(peak, 0.32);
    EXPECT_GT(peak, 0.30);
    for (std::uint64_t i = 0; i < 48000; i += 97)
        EXPECT_EQ(voice_audio::ring_sample(i, 48000, voice_audio::ring_level(0)), 0.0);
}

using namespace std::chrono_literals;
using audio_device::Direction;

// Returns an empty optional when the limit passes, so a comparison with an expected text fails
// instead of hanging.
std::optional<std::string> ring_error(voice_audio::RingOutput& ring) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ring.error() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return ring.error();
}

TEST(RingOutputFake, SetUpFailures) {
    struct Case {
        std::optional<voice_audio::Endpoint> output;
        audio_device::WaveFormat format;
        std::string text;
    };
    const voice_audio::Endpoint bell{"bell", "Bell"};
    const Case cases[] = {
        {voice_audio::Endpoint{"gone", "Old Bell"}, audio_device::plain_format(3, 2, 48000, 32),
         "Ringing output unavailable: Old Bell. Choose another ringing output."},
        {bell, audio_device::plain_format(3, 2, 0, 32), "Ringing output has invalid sample rate"},
        {bell, audio_device::plain_format(audio_device::tag_alaw, 1, 8000, 8),
         "MIX_FORMAT_TAG_UNSUPPORTED=0x0006"},
        {bell, audio_device::plain_format(1, 2, 48000, 12), "PCM_BITS_PER_SAMPLE_UNSUPPORTED=12"},
        // No default output: the server's own text.
        {std::nullopt, audio_device::plain_format(3, 2, 48000, 32), "No such entity (5)"},
    };
    for (const auto& c : cases) {
        // Each case has its own server with bell as the sole device and no default, so "gone" and
        // an absent output fail on finding a device and the rest on bell's format.
        auto server = fake_audio::Server::make();
        server->add(Direction::render, {"bell", "Bell", c.format});
        auto ring = voice_audio::RingOutput::start(c.output, 100, server->connector());
        EXPECT_EQ(ring_error(ring), c.text);
        EXPECT_FALSE(server->running("bell")) << c.text;
    }
}

TEST(RingOutputFake, DeviceFailingWhileRingingFillsTheErrorSlot) {
    auto server = fake_audio::Server::make();
    server->add(Direction::render, {"bell", "Bell", audio_device::plain_format(3, 2, 48000, 32)});
    server->set_default(Direction::render, "bell");
    auto ring = voice_audio::RingOutput::start(std::nullopt, 50, server->connector());
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Waits for rendered bytes first, so that the failure hits a stream already playing and not
    // the set-up.
    while (server->rendered("bell").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    ASSERT_FALSE(server->rendered("bell").empty());
    server->fail("bell", "Entity killed (12)");
    EXPECT_EQ(ring_error(ring), "Entity killed (12)");
}

// The tone at the device's own rate and in its own sample kind, the same on every channel.
TEST(RingOutputFake, SixteenBitStereoAt44100HzCarriesTheToneOnBothChannels) {
    // 255 takes the clamped full level; 0 shows that a silent ring still writes frames.
    for (std::uint8_t volume : {std::uint8_t{255}, std::uint8_t{0}}) {
        auto server = fake_audio::Server::make();
        server->add(Direction::render, {"bell", "Bell", audio_device::plain_format(1, 2, 44100, 16)});
        auto ring = voice_audio::RingOutput::start(voice_audio::Endpoint{"bell", "Bell"}, volume,
                                                   server->connector());
        // This is 100 ms at 44100 Hz. A frame is two channels of 2 bytes, hence the factor 4 and
        // 17640 bytes to wait for.
        constexpr std::size_t frames = 4410;
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (server->rendered("bell").size() < frames * 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        auto bytes = server->rendered("bell");
        ASSERT_GE(bytes.size(), frames * 4);
        EXPECT_FALSE(ring.error());
        const double level = voice_audio::ring_level(volume);
        for (std::size_t i = 0; i < frames; ++i) {
            std::array<std::byte, 2> expected{};
            voice_audio::write_sample(expected, voice_audio::SampleKind::I16,
                                      voice_audio::ring_sample(i, 44100, level));
            ASSERT_EQ(bytes[i * 4], expected[0]) << i;
            ASSERT_EQ(bytes[i * 4 + 1], expected[1]) << i;
            ASSERT_EQ(bytes[i * 4 + 2], expected[0]) << i;
            ASSERT_EQ(bytes[i * 4 + 3], expected[1]) << i;
        }
    }
}

TEST(SidetoneMonitor, KeepsTheNewest20msAndMixesAtTheLevel) {
    sidetone::Monitor monitor;
    std::vector<float> samples(1000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 1000.0F;
    monitor.push(samples, true);
    EXPECT_EQ(monitor.size(), 960u);
    // The queue holds 960 samples (20 ms at 48 kHz), so pushing 1000 drops the oldest 40 and the
    // first one mixed is 0.040. Each of these calls takes one sample, even when the sum is
    // clamped: three calls leave 957.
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
    // A push with false discards the queue as well as the samples it brings.
    monitor.push(samples, false);
    EXPECT_EQ(monitor.size(), 0u);
}

}  // namespace
