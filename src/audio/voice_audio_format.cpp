/*
 * Sits between raw device buffers and float audio in both directions. classify_format settles the
 * sample kind through kind_of and accepts a layout only when its frames are tightly packed; the
 * FormatInfo it returns then drives the other two calls. append_mono_f32 steps through captured
 * bytes with that layout, decodes each channel and averages them, while write_sample goes the
 * other way for a single channel sample. No state is kept between calls, and failures come back as
 * code strings, several with the offending value attached.
 */
#include "audio/voice_audio_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace voice_audio {

namespace {

// The first three GUID groups are stored little-endian, so their bytes are printed in reverse,
// while the last eight go out in stored order. The text is 36 characters plus the terminator,
// which fits the 40 bytes.
std::string guid_text(const std::array<std::uint8_t, 16>& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
                  g[14], g[15]);
    return text;
}

std::string tag_text(std::uint16_t tag) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", tag);
    return text;
}

std::optional<SampleKind> pcm_kind(std::uint16_t bits) {
    switch (bits) {
        case 8:
            return SampleKind::U8;
        case 16:
            return SampleKind::I16;
        case 24:
            return SampleKind::I24;
        case 32:
            return SampleKind::I32;
        default:
            return std::nullopt;
    }
}

std::optional<SampleKind> float_kind(std::uint16_t bits) {
    if (bits == 32) return SampleKind::F32;
    if (bits == 64) return SampleKind::F64;
    return std::nullopt;
}

// An extensible format says nothing about its samples in the tag itself, so the sub-format GUID
// decides between integer and float. Bit depth is checked after that, which is why the same
// unsupported depth gives a different code on each path.
error::Result<SampleKind> kind_of(const WaveFormat& d) {
    const std::string bits = std::to_string(d.bits_per_sample);
    switch (d.format_tag) {
        case audio_device::tag_pcm:
            if (auto kind = pcm_kind(d.bits_per_sample)) return *kind;
            return error::fail("PCM_BITS_PER_SAMPLE_UNSUPPORTED=" + bits);
        case audio_device::tag_ieee_float:
            if (auto kind = float_kind(d.bits_per_sample)) return *kind;
            return error::fail("FLOAT_BITS_PER_SAMPLE_UNSUPPORTED=" + bits);
        case audio_device::tag_extensible:
            if (d.sub_format == audio_device::sub_format_guid(audio_device::tag_pcm)) {
                if (auto kind = pcm_kind(d.bits_per_sample)) return *kind;
                return error::fail("EXTENSIBLE_PCM_BITS_UNSUPPORTED=" + bits);
            }
            if (d.sub_format == audio_device::sub_format_guid(audio_device::tag_ieee_float)) {
                if (auto kind = float_kind(d.bits_per_sample)) return *kind;
                return error::fail("EXTENSIBLE_FLOAT_BITS_UNSUPPORTED=" + bits);
            }
            return error::fail("EXTENSIBLE_SUBFORMAT_UNSUPPORTED=" + guid_text(d.sub_format));
        default:
            return error::fail("MIX_FORMAT_TAG_UNSUPPORTED=0x" + tag_text(d.format_tag));
    }
}

// Indexed by the enum's numeric value, as is the code table below: a new or reordered SampleKind
// must change both tables in step.
constexpr std::uint64_t kind_bytes(SampleKind kind) {
    constexpr std::uint64_t sizes[] = {1, 2, 3, 4, 4, 8};
    return sizes[static_cast<int>(kind)];
}

constexpr const char* too_short_code(SampleKind kind) {
    constexpr const char* codes[] = {"U8_SAMPLE_TOO_SHORT",  "I16_SAMPLE_TOO_SHORT", "I24_SAMPLE_TOO_SHORT",
                                     "I32_SAMPLE_TOO_SHORT", "F32_SAMPLE_TOO_SHORT", "F64_SAMPLE_TOO_SHORT"};
    return codes[static_cast<int>(kind)];
}

// Reads one little-endian sample at `p`, which must have the kind's full size available. Integer
// kinds are divided by the magnitude of their most negative value, so I16 -32768 gives exactly
// -1.0 and 32767 gives just under 1.0. Float kinds come back unchecked and may be out of range or
// not finite; append_mono_f32 deals with that.
float decode(const std::byte* p, SampleKind kind) {
    auto u = [p](int i) { return static_cast<std::uint32_t>(std::to_integer<std::uint8_t>(p[i])); };
    switch (kind) {
        case SampleKind::U8:
            return (static_cast<float>(u(0)) - 128.0F) / 128.0F;
        case SampleKind::I16:
            return static_cast<float>(static_cast<std::int16_t>(u(0) | u(1) << 8)) / 32768.0F;
        case SampleKind::I24: {
            std::uint32_t raw = u(0) | u(1) << 8 | u(2) << 16;
            // Moves the 24-bit sign bit to bit 31 and shifts back arithmetically to extend it:
            // bytes FF FF FF become 0xFFFFFF00 and then -1, not 16777215.
            auto value = static_cast<std::int32_t>(raw << 8) >> 8;
            return static_cast<float>(value) / 8388608.0F;
        }
        case SampleKind::I32: {
            auto value = static_cast<std::int32_t>(u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24);
            // Divides in double because a float cannot hold every 32-bit integer; rounding then
            // happens once, in the final cast.
            return static_cast<float>(static_cast<double>(value) / 2147483648.0);
        }
        case SampleKind::F32: {
            float value;
            std::memcpy(&value, p, sizeof value);
            return value;
        }
        case SampleKind::F64: {
            double value;
            std::memcpy(&value, p, sizeof value);
            return static_cast<float>(value);
        }
    }
    return 0.0F;
}

// Stores the low `bytes` bytes, lowest first. Negative samples arrive as 64-bit two's complement,
// so cutting off the upper bytes keeps their value: -2 in two bytes is FE FF.
void store_le(std::span<std::byte> destination, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i)
        destination[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
}

}  // namespace

error::Result<FormatInfo> classify_format(const WaveFormat* description) {
    if (!description) return error::fail("MIX_FORMAT_POINTER_NULL");
    auto kind = kind_of(*description);
    if (!kind) return std::unexpected(kind.error());
    if (description->channels == 0) return error::fail("MIX_FORMAT_CHANNELS_ZERO");
    FormatInfo info;
    info.channels = description->channels;
    info.sample_bytes = (std::uint64_t{description->bits_per_sample} + 7) / 8;
    const std::uint64_t expected = info.channels * info.sample_bytes;
    // Frames with padding are refused, since the readers find channel n at n times sample_bytes.
    // Stereo 32-bit float must therefore have a block_align of 2 * 4 = 8. The sample rate is
    // copied without a check, so a caller that divides by it has to test for zero itself.
    if (description->block_align != expected)
        return error::fail("MIX_FORMAT_BLOCK_ALIGN_UNSUPPORTED=" + std::to_string(description->block_align) +
                           " EXPECTED=" + std::to_string(expected));
    info.block_align = expected;
    info.sample_rate = description->samples_per_sec;
    info.format_tag = description->format_tag;
    info.bits_per_sample = description->bits_per_sample;
    info.kind = *kind;
    return info;
}

error::Status append_mono_f32(std::span<const std::byte> bytes, std::uint64_t frames,
                              const FormatInfo& format, std::vector<float>& out) {
    std::uint64_t required = 0;
    // A wrapped product would look small and pass the size test below, letting the loop read past
    // the span.
    if (__builtin_mul_overflow(frames, format.block_align, &required))
        return error::fail("INPUT_PCM_SIZE_OVERFLOW");
    if (bytes.size() < required)
        return error::fail("INPUT_PCM_BUFFER_TOO_SMALL=" + std::to_string(bytes.size()) +
                           " REQUIRED=" + std::to_string(required));
    if (frames == 0) return {};
    // FormatInfo is a plain struct that a caller can fill by hand, so the width is compared with
    // what decode will read. This is the last failure return, and it comes before the first
    // push_back, so an error leaves `out` as it was.
    if (format.sample_bytes < kind_bytes(format.kind)) return error::fail(too_short_code(format.kind));
    out.reserve(out.size() + frames);
    const auto channels = static_cast<float>(format.channels);
    for (std::uint64_t frame = 0; frame < frames; ++frame) {
        const std::byte* at = bytes.data() + frame * format.block_align;
        float sum = 0.0F;
        for (unsigned channel = 0; channel < format.channels; ++channel) {
            float sample = decode(at + channel * format.sample_bytes, format.kind);
            // Limiting each channel before the sum keeps the mean within -1 to 1. A NaN or
            // infinity counts as silence but its channel still counts in the divisor: 1.0 and NaN
            // in stereo give 0.5.
            sum += std::isfinite(sample) ? std::clamp(sample, -1.0F, 1.0F) : 0.0F;
        }
        out.push_back(sum / channels);
    }
    return {};
}

void write_sample(std::span<std::byte> destination, SampleKind kind, double value) {
    // Converting a NaN or an infinity to an integer is undefined: integer kinds get silence.
    const bool integer_kind = kind != SampleKind::F32 && kind != SampleKind::F64;
    // Has to come before the clamp, which would turn an infinity into full scale instead of
    // silence.
    if (integer_kind && !std::isfinite(value)) value = 0.0;
    value = std::clamp(value, -1.0, 1.0);
    auto nearest = [](double x, double low, double high) {
        return static_cast<std::int64_t>(std::clamp(std::round(x), low, high));
    };
    switch (kind) {
        case SampleKind::U8:
            // Unsigned 8-bit audio is centred on 128: -1.0 writes 1, 0.0 writes 128 and 1.0 writes
            // 255.
            store_le(destination, static_cast<std::uint64_t>(nearest(value * 127.0 + 128.0, 0, 255)), 1);
            break;
        case SampleKind::I16:
            // Scaling by 32767 keeps both ends in range and symmetric: 1.0 writes 32767 and -1.0
            // writes -32767.
            store_le(destination, static_cast<std::uint64_t>(nearest(value * 32767.0, -32768, 32767)), 2);
            break;
        case SampleKind::I24:
            // The value was already limited to -1 to 1, so the result stays within plus or minus
            // 8388607 and its low three bytes hold all of it.
            store_le(destination,
                     static_cast<std::uint64_t>(nearest(value * 8388607.0,
                                                        std::numeric_limits<std::int32_t>::min(),
                                                        std::numeric_limits<std::int32_t>::max())),
                     3);
            break;
        case SampleKind::I32:
            store_le(destination,
                     static_cast<std::uint64_t>(nearest(value * 2147483647.0, -2147483648.0, 2147483647.0)),
                     4);
            break;
        case SampleKind::F32: {
            auto single = static_cast<float>(value);
            std::memcpy(destination.data(), &single, sizeof single);
            break;
        }
        case SampleKind::F64:
            std::memcpy(destination.data(), &value, sizeof value);
            break;
    }
}

}  // namespace voice_audio
