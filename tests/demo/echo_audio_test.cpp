// The Echo test seat's devices under the real call audio: what the call plays into its
// speaker comes back from its microphone one second later, and nothing else does.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/voice_audio_call.h"
#include "echo_audio.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t block_samples = 960;
constexpr std::size_t burst_blocks = 10;  // 200 ms, within the playback queue's limit

float peak(const std::vector<float>& samples) {
    float most = 0;
    for (float s : samples) most = std::max(most, std::abs(s));
    return most;
}

TEST(EchoAudio, WhatTheCallPlaysComesBackFromTheMicrophoneOneSecondLater) {
    echo_audio::Echo echo;
    auto audio = voice_audio::Audio::start_controlled(
        echo.selection(), std::make_shared<call_privacy::Control>(0), echo.connector());
    ASSERT_TRUE(audio) << audio.error().text();

    // Let the call run silent for a moment, then play a 200 ms burst.
    std::size_t silent_frames = 0;
    const auto settle = Clock::now() + 300ms;
    while (Clock::now() < settle)
        if (auto frame = audio->frames.recv_for(100ms)) silent_frames += peak(frame->samples) == 0.0F;
    EXPECT_GT(silent_frames, 5u) << "the microphone delivers nothing while the speaker is silent";
    const auto sent = Clock::now();
    for (std::size_t b = 0; b < burst_blocks; ++b) {
        voice_audio::Block block(block_samples);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] =
                0.25F * static_cast<float>(std::sin(2 * M_PI * 440 * double(b * block_samples + i) / 48000));
        ASSERT_TRUE(audio->playback.try_send(std::move(block)));
    }

    std::optional<Clock::time_point> first_heard;
    std::size_t heard_frames = 0;
    for (const auto deadline = sent + 2500ms; Clock::now() < deadline;) {
        auto frame = audio->frames.recv_for(100ms);
        if (!frame || peak(frame->samples) < 0.2F) continue;
        ++heard_frames;
        if (!first_heard) first_heard = frame->captured_at;
    }
    ASSERT_TRUE(first_heard) << "the burst never came back";
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(*first_heard - sent);
    std::cout << "the burst came back after " << delay.count() << " ms\n";
    // The delay itself, plus the call's own playback start (60 ms queued) and device buffer.
    EXPECT_GE(delay, 950ms);
    EXPECT_LE(delay, 1300ms);
    // The whole burst once: 10 frames, one more where it straddles a frame edge and a few
    // more where a late audio thread left gaps in it on a busy machine, never a repeat.
    EXPECT_GE(heard_frames, burst_blocks - 1);
    EXPECT_LE(heard_frames, burst_blocks + 4);
}

}  // namespace
