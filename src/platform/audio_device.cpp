/*
 * Decides whether a device counts as active and builds wave format descriptions. The extensible
 * form starts from the plain one, so both get their derived sizes from the same place.
 */
#include "platform/audio_device.h"

namespace audio_device {

bool counts_as_active(bool present, Port active_port) {
    return present && active_port != Port::unplugged;
}

std::array<std::uint8_t, 16> sub_format_guid(std::uint16_t tag) {
    // The tag fills the first two bytes, low byte first; the rest is fixed. Tag 3 gives 03 00 and
    // then the constant tail.
    return {static_cast<std::uint8_t>(tag & 0xFF),
            static_cast<std::uint8_t>(tag >> 8),
            0x00,
            0x00,
            0x00,
            0x00,
            0x10,
            0x00,
            0x80,
            0x00,
            0x00,
            0xAA,
            0x00,
            0x38,
            0x9B,
            0x71};
}

WaveFormat plain_format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    WaveFormat format;
    format.format_tag = tag;
    format.channels = channels;
    format.samples_per_sec = rate;
    format.bits_per_sample = bits;
    // Bits round up to whole bytes: two channels of 12 or 16 bits make 4 bytes a frame, at 48000
    // Hz 192000 bytes a second.
    format.block_align = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
    format.avg_bytes_per_sec = rate * format.block_align;
    return format;
}

WaveFormat extensible_format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                             std::uint16_t bits, std::uint32_t channel_mask) {
    WaveFormat format = plain_format(tag_extensible, channels, rate, bits);
    format.extra_size = 22;
    format.valid_bits_per_sample = bits;
    format.channel_mask = channel_mask;
    format.sub_format = sub_format_guid(tag);
    return format;
}

}  // namespace audio_device
