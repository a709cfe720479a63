// The audio server as the call audio, the ring tone and the device listing see it: a
// shared-mode client of endpoints that are listed, opened by id in a given wave format and
// then polled for capture packets or render room. pulse_audio implements it on a real
// server, fake_audio in memory for tests. Every operation is bounded in time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/error.h"

namespace audio_device {

enum class Direction { capture, render };

// What a device's active port (a jack, an HDMI connector) says about what is attached.
enum class Port { none, unknown, plugged, unplugged };

// A device counts as active while it exists and its active port is not known to have nothing
// attached (a jack-sensed headset pulled out, an HDMI output without a screen). A device
// without ports, or whose port cannot tell, stays active.
bool counts_as_active(bool present, Port active_port);

// The wave format description a device reports and a stream is opened in: the fields of a
// WAVEFORMATEX, and of a WAVEFORMATEXTENSIBLE when `format_tag` is `tag_extensible`.
struct WaveFormat {
    std::uint16_t format_tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t samples_per_sec = 0;
    std::uint32_t avg_bytes_per_sec = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t extra_size = 0;  // cbSize: 22 for the extensible form
    std::uint16_t valid_bits_per_sample = 0;
    std::uint32_t channel_mask = 0;
    std::array<std::uint8_t, 16> sub_format{};  // GUID bytes in memory order (Data1..3 little-endian)

    bool operator==(const WaveFormat&) const = default;
};

inline constexpr std::uint16_t tag_pcm = 1;
inline constexpr std::uint16_t tag_ieee_float = 3;
inline constexpr std::uint16_t tag_alaw = 6;
inline constexpr std::uint16_t tag_mulaw = 7;
inline constexpr std::uint16_t tag_extensible = 0xFFFE;

// {00000001-0000-0010-8000-00AA00389B71} and {00000003-...}: the PCM and float sub-formats.
std::array<std::uint8_t, 16> sub_format_guid(std::uint16_t tag);

// A plain (non-extensible) description with the derived sizes filled in.
WaveFormat plain_format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits);
// The extensible form of the same, with the PCM or float sub-format.
WaveFormat extensible_format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                             std::uint16_t bits, std::uint32_t channel_mask);

struct EndpointInfo {
    std::string id;
    std::string name;
};

// One captured packet; `data` stays valid until release_buffer. A null `data` with frames
// is a hole the server had no data for.
struct Packet {
    const std::byte* data = nullptr;
    std::uint32_t frames = 0;
    bool silent = false;
    std::size_t bytes = 0;
};

class CaptureStream {
  public:
    virtual ~CaptureStream() = default;
    // Frames in the next waiting packet, 0 when none waits.
    virtual error::Result<std::uint32_t> next_packet_size() = 0;
    virtual error::Result<Packet> get_buffer() = 0;
    virtual error::Status release_buffer(std::uint32_t frames) = 0;
    virtual error::Status start() = 0;
    virtual error::Status stop() = 0;
};

class RenderStream {
  public:
    virtual ~RenderStream() = default;
    // Frames the stream holds at most ahead of the device.
    virtual std::uint32_t buffer_size() const = 0;
    // Frames written and not yet played.
    virtual error::Result<std::uint32_t> current_padding() = 0;
    // Room for `frames` frames in the stream's format; a null span means no buffer.
    virtual error::Result<std::span<std::byte>> get_buffer(std::uint32_t frames) = 0;
    // Queues the frames of the last get_buffer; `silent` plays silence instead.
    virtual error::Status release_buffer(std::uint32_t frames, bool silent) = 0;
    virtual error::Status start() = 0;
    virtual error::Status stop() = 0;
    // Drops whatever is queued and not yet played.
    virtual error::Status reset() = 0;
};

struct StreamRequest {
    WaveFormat format;
    // How much audio the stream may keep queued (render) or deliver in one packet (capture).
    std::chrono::microseconds buffer{100'000};
    // The server converts from the device's own format and rate.
    bool convert = false;
};

// One device, found by id or as the default.
class Endpoint {
  public:
    virtual ~Endpoint() = default;
    virtual Direction direction() const = 0;
    virtual error::Result<std::string> id() const = 0;
    virtual error::Result<bool> active() const = 0;
    // The device's own format (what a shared-mode client calls the mix format).
    virtual error::Result<WaveFormat> mix_format() const = 0;
    virtual error::Result<std::unique_ptr<CaptureStream>> open_capture(const StreamRequest& request) = 0;
    virtual error::Result<std::unique_ptr<RenderStream>> open_render(const StreamRequest& request) = 0;
};

// A connection to the audio server, used by one thread.
class Backend {
  public:
    virtual ~Backend() = default;
    // Active devices of one direction in the server's own order.
    virtual error::Result<std::vector<EndpointInfo>> list(Direction direction) = 0;
    virtual error::Result<std::unique_ptr<Endpoint>> default_endpoint(Direction direction) = 0;
    virtual error::Result<std::unique_ptr<Endpoint>> endpoint(Direction direction, const std::string& id) = 0;
};

// Opens a connection. Waits inside honour `stop`, so a thread that is asked to stop leaves a
// pending server call at once instead of at its time-out.
using Connect = std::function<error::Result<std::unique_ptr<Backend>>(std::stop_token stop)>;

}  // namespace audio_device
