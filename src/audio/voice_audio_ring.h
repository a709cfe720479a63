// The synthesised ring tone on one output until destroyed: 440 Hz plus 480 Hz in two
// 0.5 s bursts every 3 s, computed at the device's own rate and written in its own format.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/voice_audio.h"
#include "platform/task.h"

namespace voice_audio {

inline constexpr std::string_view ringing_invalid_sample_rate = "Ringing output has invalid sample rate";
inline constexpr std::string_view ringing_buffer_unavailable = "Ringing buffer unavailable";
inline constexpr std::chrono::milliseconds ring_buffer_ms{30};

// Full-scale factor of the tone at volume 100.
inline constexpr double ring_peak_level = 0.16;

// min(volume, 100) / 100 of the peak level.
double ring_level(std::uint8_t volume);
// 10 ms of frames at `rate`, at least 1.
std::uint32_t ring_chunk_frames(std::uint32_t rate);
// The burst envelope (0 to 1) at sample `index`.
double ring_envelope(std::uint64_t index, std::uint32_t rate);
// The tone's sample `index` at `rate` (not 0) and `level`.
double ring_sample(std::uint64_t index, std::uint32_t rate, double level);

class RingOutput {
  public:
    // `output` none is the server's default output. Never waits for the device: failures
    // appear later in error().
    static RingOutput start(std::optional<Endpoint> output, std::uint8_t volume,
                            const audio_device::Connect& connect = server());

    RingOutput(RingOutput&&) noexcept = default;
    RingOutput& operator=(RingOutput&&) noexcept = delete;
    ~RingOutput();

    // The text the tone thread ended with; the output is silent once there is one.
    std::optional<std::string> error() const { return error_->get(); }

  private:
    RingOutput(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<ErrorSlot> error, task::Task thread);

    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<ErrorSlot> error_;
    task::Task thread_;
};

}  // namespace voice_audio
