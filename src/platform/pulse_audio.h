// The audio device layer on a PulseAudio server (or PipeWire's pulse server): sink and
// source names are the endpoint ids, descriptions their names, each device's sample format
// its mix format. Monitor sources are not microphones and are not listed.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>

#include <pulse/channelmap.h>
#include <pulse/introspect.h>
#include <pulse/sample.h>

#include "platform/audio_device.h"

namespace pulse_audio {

// Longest wait for one server reply; a stop request ends any wait sooner.
inline constexpr std::chrono::milliseconds reply_timeout_ms{3000};
inline constexpr std::string_view wait_cancelled = "Audio server wait cancelled";

// Connects to the server named by PULSE_SERVER (or the user's default); never spawns one.
error::Result<std::unique_ptr<audio_device::Backend>> connect(std::stop_token stop = {});

// The wave format description of a device sample format. Formats without a wave format
// (big-endian, 24 bits in 32) are described as their little-endian twin, which the server
// converts to; A-law and mu-law keep their own tags.
audio_device::WaveFormat mix_format_of(const pa_sample_spec& sample_spec, const pa_channel_map& map);

// The sample format a stream is opened with for a wave format, or an error for a format the
// server cannot take.
error::Result<pa_sample_spec> sample_spec_of(const audio_device::WaveFormat& format);

// What a sink's or source's active port (null: it has none) says about what is attached.
audio_device::Port port_of(const pa_sink_port_info* active_port);
audio_device::Port port_of(const pa_source_port_info* active_port);

// "message (code)" for a PulseAudio error number.
std::string error_text(int code);

}  // namespace pulse_audio
