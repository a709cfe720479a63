// Device formats and sample conversion: a device's wave format description becomes a
// validated FormatInfo, captured packets become mono float samples, and one float sample
// is written in a device's sample kind. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/audio_device.h"
#include "platform/error.h"

namespace voice_audio {

using WaveFormat = audio_device::WaveFormat;

enum class SampleKind : std::uint8_t { U8 = 0, I16 = 1, I24 = 2, I32 = 3, F32 = 4, F64 = 5 };

struct FormatInfo {
    unsigned channels = 0;
    std::uint64_t block_align = 0;
    std::uint64_t sample_bytes = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t format_tag = 0;
    std::uint16_t bits_per_sample = 0;
    SampleKind kind = SampleKind::F32;

    bool operator==(const FormatInfo&) const = default;
};

// `description` may be null. The error is one of the fixed classification codes.
error::Result<FormatInfo> classify_format(const WaveFormat* description);

// Appends exactly `frames` mono samples (the mean of each frame's channels) to `out`, or
// fails and appends nothing.
error::Status append_mono_f32(std::span<const std::byte> bytes, std::uint64_t frames,
                              const FormatInfo& format, std::vector<float>& out);

// Writes `value` into one channel sample; `destination` holds at least the kind's size.
void write_sample(std::span<std::byte> destination, SampleKind kind, double value);

}  // namespace voice_audio
