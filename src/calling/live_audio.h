// The captured microphone frame that travels from the call audio thread to the sender task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace live_audio {

// 20 ms of mono audio at 48 kHz.
inline constexpr std::size_t frame_samples = 960;

struct LiveFrame {
    std::vector<float> samples;  // frame_samples mono samples, nominally -1.0 to 1.0
    // The privacy word that was current when the audio thread began collecting the frame.
    std::uint64_t privacy_state = 0;
    // When the audio thread read the capture data that begins the frame.
    std::chrono::steady_clock::time_point captured_at{};
    // Running sample position, advanced by 960 per frame produced (delivered or dropped).
    std::uint32_t rtp_timestamp = 0;
};

}  // namespace live_audio
