/*
 * Checks how wave formats are classified, how raw packets become mono floats and how single
 * samples are written back. The first group feeds formats to classify_format and compares either
 * the resulting FormatInfo or the exact refusal text, including formats derived from PulseAudio
 * sample specs. The decode tests take their FormatInfo from the same classifier through info_of,
 * so they depend on it accepting those formats. The write tests read the stored bytes back as
 * integers or floats.
 */
#include "audio/voice_audio_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <pulse/channelmap.h>

#include "platform/pulse_audio.h"

namespace {

using audio_device::WaveFormat;
using voice_audio::SampleKind;

// Works on its own copy and changes block_align alone, so the block no longer follows from
// channels and bits. Two channels of 16 bits need 4 bytes; a block of 6 must then be refused.
WaveFormat with_block(WaveFormat format, std::uint16_t block_align) {
    format.block_align = block_align;
    return format;
}

// Starts from a PCM extensible format and swaps only the GUID, so a refusal can come from nothing
// but the sub-format.
WaveFormat extensible_guid(std::array<std::uint8_t, 16> guid, std::uint16_t bits) {
    auto format = audio_device::extensible_format(1, 2, 48000, bits, 3);
    format.sub_format = guid;
    return format;
}

TEST(ClassifyFormat, RefusalCodes) {
    using namespace audio_device;
    // The 24-bit container stays and only the valid bits drop to 20. This differs from the 20-bit
    // container in the table below, which is refused.
    auto twenty_in_24 = extensible_format(tag_pcm, 2, 48000, 24, 3);
    twenty_in_24.valid_bits_per_sample = 20;
    // Texts are compared whole, so the numbers in them matter too. The GUID prints its first three
    // groups from little-endian fields: bytes 78 56 34 12 appear as 12345678, while the last eight
    // bytes keep their order. The expected block is channels times sample bytes, so two channels
    // of 24 bits give 6.
    const std::pair<WaveFormat, std::string> cases[] = {
        {plain_format(tag_pcm, 2, 48000, 12), "PCM_BITS_PER_SAMPLE_UNSUPPORTED=12"},
        {plain_format(tag_ieee_float, 2, 48000, 16), "FLOAT_BITS_PER_SAMPLE_UNSUPPORTED=16"},
        {extensible_format(tag_pcm, 2, 48000, 20, 3), "EXTENSIBLE_PCM_BITS_UNSUPPORTED=20"},
        {extensible_format(tag_ieee_float, 2, 48000, 24, 3), "EXTENSIBLE_FLOAT_BITS_UNSUPPORTED=24"},
        {extensible_guid(
             {0x78, 0x56, 0x34, 0x12, 0xCD, 0xAB, 0xEF, 0x01, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71},
             16),
         "EXTENSIBLE_SUBFORMAT_UNSUPPORTED=12345678-ABCD-01EF-8000-00AA00389B71"},
        {plain_format(2, 2, 48000, 16), "MIX_FORMAT_TAG_UNSUPPORTED=0x0002"},
        {plain_format(tag_alaw, 1, 8000, 8), "MIX_FORMAT_TAG_UNSUPPORTED=0x0006"},
        {plain_format(tag_mulaw, 1, 8000, 8), "MIX_FORMAT_TAG_UNSUPPORTED=0x0007"},
        // The tag is judged before the channel count, the channel count before the block.
        {plain_format(tag_pcm, 0, 48000, 12), "PCM_BITS_PER_SAMPLE_UNSUPPORTED=12"},
        {with_block(plain_format(tag_pcm, 0, 48000, 16), 4), "MIX_FORMAT_CHANNELS_ZERO"},
        {with_block(plain_format(tag_pcm, 2, 48000, 16), 6),
         "MIX_FORMAT_BLOCK_ALIGN_UNSUPPORTED=6 EXPECTED=4"},
        {with_block(extensible_format(tag_pcm, 2, 48000, 24, 3), 8),
         "MIX_FORMAT_BLOCK_ALIGN_UNSUPPORTED=8 EXPECTED=6"},
    };
    for (const auto& [format, code] : cases)
        EXPECT_EQ(voice_audio::classify_format(&format).error().text(), code) << code;
    EXPECT_EQ(voice_audio::classify_format(nullptr).error().text(), "MIX_FORMAT_POINTER_NULL");
    // The container size picks the kind, so 20 valid bits in three bytes are read as I24.
    EXPECT_EQ(voice_audio::classify_format(&twenty_in_24)->kind, SampleKind::I24);
}

TEST(ClassifyFormat, AcceptedFormats) {
    using namespace audio_device;
    // 24 valid bits in a 32-bit float must not matter: the row below still expects 32 bits and
    // F32.
    auto float_odd_valid = extensible_format(tag_ieee_float, 2, 48000, 32, 3);
    float_odd_valid.valid_bits_per_sample = 24;
    // The second number is the frame size and the third the sample size, so six channels of 24
    // bits give 6 * 3 = 18. An extensible format keeps its own tag in the result rather than that
    // of its sub-format, and a sample rate of 0 is accepted.
    const std::pair<WaveFormat, voice_audio::FormatInfo> cases[] = {
        {plain_format(tag_pcm, 2, 48000, 16), {2, 4, 2, 48000, tag_pcm, 16, SampleKind::I16}},
        {plain_format(tag_pcm, 1, 8000, 8), {1, 1, 1, 8000, tag_pcm, 8, SampleKind::U8}},
        {plain_format(tag_pcm, 6, 96000, 24), {6, 18, 3, 96000, tag_pcm, 24, SampleKind::I24}},
        {plain_format(tag_pcm, 2, 44100, 32), {2, 8, 4, 44100, tag_pcm, 32, SampleKind::I32}},
        {plain_format(tag_ieee_float, 1, 48000, 64), {1, 8, 8, 48000, tag_ieee_float, 64, SampleKind::F64}},
        {float_odd_valid, {2, 8, 4, 48000, tag_extensible, 32, SampleKind::F32}},
        {extensible_format(tag_pcm, 2, 0, 16, 3), {2, 4, 2, 0, tag_extensible, 16, SampleKind::I16}},
    };
    for (const auto& [format, info] : cases) {
        auto classified = voice_audio::classify_format(&format);
        ASSERT_TRUE(classified) << classified.error().text();
        EXPECT_EQ(*classified, info) << format.bits_per_sample;
    }
}

TEST(ClassifyFormat, ServerSampleSpecsAsWaveFormats) {
    // Both byte orders of a format expect the same kind. S24_32 holds 24 bits in a four-byte
    // sample and therefore counts as I32. A-law and mu-law expect a refusal, given here by the tag
    // that ends its text.
    const std::pair<pa_sample_format_t, std::string> cases[] = {
        {PA_SAMPLE_FLOAT32LE, "F32"}, {PA_SAMPLE_FLOAT32BE, "F32"}, {PA_SAMPLE_S16LE, "I16"},
        {PA_SAMPLE_S16BE, "I16"},     {PA_SAMPLE_S24LE, "I24"},     {PA_SAMPLE_S24BE, "I24"},
        {PA_SAMPLE_S24_32LE, "I32"},  {PA_SAMPLE_S24_32BE, "I32"},  {PA_SAMPLE_S32LE, "I32"},
        {PA_SAMPLE_U8, "U8"},         {PA_SAMPLE_ALAW, "0x0006"},   {PA_SAMPLE_ULAW, "0x0007"},
    };
    // Indexed by the numeric value of SampleKind, so this order has to match the enumerators.
    const char* kinds[] = {"U8", "I16", "I24", "I32", "F32", "F64"};
    for (const auto& [sample_format, expected] : cases) {
        pa_sample_spec sample_spec{sample_format, 48000, 2};
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        auto wave = pulse_audio::mix_format_of(sample_spec, map);
        auto info = voice_audio::classify_format(&wave);
        // On refusal the last six characters are the tag, such as 0x0006, which lets one column
        // hold both outcomes.
        std::string got = info ? kinds[static_cast<int>(info->kind)]
                               : info.error().text().substr(info.error().text().size() - 6);
        EXPECT_EQ(got, expected) << pa_sample_format_to_string(sample_format);
        if (info) {
            // Front left is bit 1 and front right is bit 2, so a stereo map gives 3.
            EXPECT_EQ(wave.channel_mask, 3u);
            // The stream is opened little-endian: the server converts from the device's order.
            auto reopened = pulse_audio::sample_spec_of(wave);
            ASSERT_TRUE(reopened);
            // PulseAudio answers -1 for formats without a byte order, so U8 has to be allowed by
            // name.
            EXPECT_TRUE(reopened->format == PA_SAMPLE_U8 || pa_sample_format_is_le(reopened->format) == 1);
            // The decoder steps through the stream by sample_bytes; a different size in the
            // reopened spec would shift each sample after the first.
            EXPECT_EQ(pa_sample_size(&*reopened), info->sample_bytes);
        }
    }
}

// Appends the first size bytes of the value as they lie in memory. On a little-endian host, size 3
// with an int32 gives a packed 24-bit sample: -4194304 becomes 00 00 C0. The size must not exceed
// sizeof(T).
template <typename T>
void put(std::vector<std::byte>& bytes, T value, std::size_t size = sizeof(T)) {
    std::byte raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    bytes.insert(bytes.end(), raw, raw + size);
}

// Dereferences the result unchecked, so callers must pass a tag and bit depth that classify_format
// accepts.
voice_audio::FormatInfo info_of(std::uint16_t tag, std::uint16_t channels, std::uint16_t bits) {
    auto format = audio_device::plain_format(tag, channels, 48000, bits);
    return *voice_audio::classify_format(&format);
}

TEST(AppendMono, DecodesEachKindAsTheMeanOfClampedChannels) {
    // Being constexpr, these two can be read in the fill lambdas below without a capture.
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        voice_audio::FormatInfo format;
        std::vector<std::byte> bytes;
        float expected;
    };
    std::vector<Case> cases;
    // Each fill writes exactly one frame, because the loop below decodes one frame per case.
    auto add = [&](const char* name, voice_audio::FormatInfo format, auto fill, float expected) {
        Case c{name, format, {}, expected};
        fill(c.bytes);
        cases.push_back(std::move(c));
    };
    add(
        "i16 opposite", info_of(1, 2, 16),
        [](auto& b) { put<std::int16_t>(b, 16384), put<std::int16_t>(b, -16384); }, 0.0F);
    // Decoding divides by 32768, so the highest sample stays just below 1 while the lowest reaches
    // -1 exactly.
    add(
        "i16 full", info_of(1, 2, 16),
        [](auto& b) { put<std::int16_t>(b, 32767), put<std::int16_t>(b, 32767); }, 32767.0F / 32768.0F);
    add(
        "i16 min", info_of(1, 1, 16), [](auto& b) { put<std::int16_t>(b, -32768); }, -1.0F);
    add(
        "u8 silence", info_of(1, 1, 8), [](auto& b) { put<std::uint8_t>(b, 128); }, 0.0F);
    add(
        "u8 low", info_of(1, 1, 8), [](auto& b) { put<std::uint8_t>(b, 0); }, -1.0F);
    // The top byte C0 carries the sign and must be extended: -4194304 / 8388608 = -0.5.
    add(
        "i24 negative", info_of(1, 1, 24), [](auto& b) { put<std::int32_t>(b, -4194304, 3); }, -0.5F);
    add(
        "i24 positive", info_of(1, 1, 24), [](auto& b) { put<std::int32_t>(b, 4194304, 3); }, 0.5F);
    add(
        "i32 min", info_of(1, 1, 32),
        [](auto& b) { put<std::int32_t>(b, std::numeric_limits<std::int32_t>::min()); }, -1.0F);
    // Channels are clamped before the mean: (1 + 0) / 2 = 0.5. Clamping the mean of 1.5 instead
    // would give 1.
    add(
        "f32 clamped", info_of(3, 2, 32), [](auto& b) { put<float>(b, 3.0F), put<float>(b, 0.0F); }, 0.5F);
    // Infinity counts as silence and is not clamped: (0 + 1) / 2 = 0.5.
    add(
        "f32 infinity", info_of(3, 2, 32), [](auto& b) { put<float>(b, inf), put<float>(b, 1.0F); }, 0.5F);
    add(
        "f32 nan", info_of(3, 2, 32), [](auto& b) { put<float>(b, nan), put<float>(b, -1.0F); }, -0.5F);
    add(
        "f64 narrowed", info_of(3, 1, 64), [](auto& b) { put<double>(b, 0.25); }, 0.25F);
    // A value too large for a float ends as silence, unlike 3.0F above, which is clamped to 1.
    add(
        "f64 huge", info_of(3, 1, 64), [](auto& b) { put<double>(b, 1e300); }, 0.0F);
    for (const auto& c : cases) {
        // The 9 already in the vector shows that decoding appends and leaves earlier samples
        // alone.
        std::vector<float> out{9.0F};
        ASSERT_TRUE(voice_audio::append_mono_f32(c.bytes, 1, c.format, out)) << c.name;
        ASSERT_EQ(out.size(), 2u) << c.name;
        EXPECT_EQ(out[0], 9.0F);
        EXPECT_FLOAT_EQ(out[1], c.expected) << c.name;
    }
}

TEST(AppendMono, RefusesShortPacketsAndAppendsNothing) {
    auto format = info_of(1, 2, 16);
    // Three frames of 4 bytes need 12, so 11 is one byte short.
    std::vector<std::byte> bytes(4 * 3 - 1);
    std::vector<float> out;
    EXPECT_EQ(voice_audio::append_mono_f32(bytes, 3, format, out).error().text(),
              "INPUT_PCM_BUFFER_TOO_SMALL=11 REQUIRED=12");
    // Half the 64-bit range times 4 bytes per frame would wrap, so this must be refused before the
    // size is compared.
    EXPECT_EQ(voice_audio::append_mono_f32(bytes, std::numeric_limits<std::uint64_t>::max() / 2, format, out)
                  .error()
                  .text(),
              "INPUT_PCM_SIZE_OVERFLOW");
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(voice_audio::append_mono_f32({}, 0, format, out));
    EXPECT_TRUE(out.empty());

    const std::pair<SampleKind, std::string> short_kinds[] = {
        {SampleKind::I16, "I16_SAMPLE_TOO_SHORT"}, {SampleKind::I24, "I24_SAMPLE_TOO_SHORT"},
        {SampleKind::I32, "I32_SAMPLE_TOO_SHORT"}, {SampleKind::F32, "F32_SAMPLE_TOO_SHORT"},
        {SampleKind::F64, "F64_SAMPLE_TOO_SHORT"},
    };
    for (const auto& [kind, code] : short_kinds) {
        // Built by hand, since the kind contradicts the one-byte sample. One frame needs one byte,
        // so the packet size is accepted and the refusal comes from reading the sample.
        voice_audio::FormatInfo narrow{1, 1, 1, 48000, 1, 8, kind};
        std::vector<std::byte> one(1);
        EXPECT_EQ(voice_audio::append_mono_f32(one, 1, narrow, out).error().text(), code);
    }
    // With a zero block, one frame needs no bytes and the empty input is long enough, yet U8 still
    // finds no byte to read.
    voice_audio::FormatInfo none{1, 0, 0, 48000, 1, 0, SampleKind::U8};
    EXPECT_EQ(voice_audio::append_mono_f32({}, 1, none, out).error().text(), "U8_SAMPLE_TOO_SHORT");
    EXPECT_TRUE(out.empty());
}

// Writes one sample and rebuilds the integer from its bytes, lowest first, whatever the host's
// byte order. The 0xEE filling makes bytes that were not written recognisable.
std::int64_t written(SampleKind kind, double value) {
    std::array<std::byte, 8> bytes{};
    std::fill(bytes.begin(), bytes.end(), std::byte{0xEE});
    voice_audio::write_sample(bytes, kind, value);
    auto u = [&](int i) { return static_cast<std::uint64_t>(std::to_integer<std::uint8_t>(bytes[i])); };
    switch (kind) {
        case SampleKind::U8:
            return static_cast<std::int64_t>(u(0));
        case SampleKind::I16:
            return static_cast<std::int16_t>(u(0) | u(1) << 8);
        case SampleKind::I24:
            EXPECT_EQ(bytes[3], std::byte{0xEE}) << "I24 writes three bytes only";
            // Moves bit 23 into the sign bit and shifts back to extend it: 0x800001 becomes
            // 0xFF800001, which is -8388607.
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(u(0) | u(1) << 8 | u(2) << 16)
                                             << 8) >>
                   8;
        case SampleKind::I32:
            return static_cast<std::int32_t>(u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24);
        default:
            return 0;
    }
}

TEST(WriteSample, RoundsClampsAndSilencesNonFiniteValues) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        SampleKind kind;
        double value;
        std::int64_t stored;
    };
    // Writing scales by the highest positive value, so -1.0 gives -32767 and not -32768. U8 is
    // centred on 128 with 127 steps each way, hence 1 and 255. NaN and infinities store silence,
    // which is 128 for U8 and 0 for the signed kinds.
    const Case cases[] = {
        {SampleKind::I16, 1.0, 32767},
        {SampleKind::I16, -1.0, -32767},
        {SampleKind::I16, 2.0, 32767},
        {SampleKind::I16, 0.5, 16384},  // 16383.5 rounds away from zero
        {SampleKind::I16, -0.5, -16384},
        {SampleKind::I16, nan, 0},
        {SampleKind::I16, inf, 0},
        {SampleKind::U8, -1.0, 1},
        {SampleKind::U8, 1.0, 255},
        {SampleKind::U8, 0.0, 128},
        {SampleKind::U8, -inf, 128},
        {SampleKind::U8, nan, 128},
        {SampleKind::I24, 1.0, 8388607},
        {SampleKind::I24, -1.0, -8388607},
        {SampleKind::I24, nan, 0},
        {SampleKind::I32, 1.0, 2147483647},
        {SampleKind::I32, -3.0, -2147483647},
        {SampleKind::I32, nan, 0},
        {SampleKind::I32, -inf, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(written(c.kind, c.value), c.stored) << static_cast<int>(c.kind) << " " << c.value;

    // Floats are read back by memcpy, as written() returns integers only. F32 is clamped as well,
    // and -0.25 is exact in binary, so plain equality holds.
    std::array<std::byte, 8> bytes{};
    voice_audio::write_sample(bytes, SampleKind::F32, 1.5);
    float single;
    std::memcpy(&single, bytes.data(), 4);
    EXPECT_EQ(single, 1.0F);
    voice_audio::write_sample(bytes, SampleKind::F64, -0.25);
    double wide;
    std::memcpy(&wide, bytes.data(), 8);
    EXPECT_EQ(wide, -0.25);
}

}  // namespace
