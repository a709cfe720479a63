// The Echo test seat's audio: an in-memory audio server with one microphone and one
// speaker, and a thread that plays back into the microphone what the speaker played a
// second earlier. The user's real devices are never opened.
#pragma once

#include <chrono>
#include <memory>

#include "audio/voice_audio.h"
#include "platform/audio_device.h"
#include "platform/fake_audio.h"
#include "platform/task.h"

namespace echo_audio {

inline constexpr std::chrono::milliseconds echo_delay{1000};
inline constexpr std::uint32_t rate_hz = 48000;
// How often the thread moves audio, and the packet size the microphone delivers.
inline constexpr std::chrono::milliseconds pump_interval{5};
inline constexpr std::uint32_t packet_frames = rate_hz / 200;  // 5 ms

class Echo {
  public:
    // Starts the thread; destroying the echo stops and joins it.
    explicit Echo(std::chrono::milliseconds delay = echo_delay);

    // The server a call's audio is opened on, and the two devices to choose there.
    audio_device::Connect connector() const { return server_->connector(); }
    voice_audio::Selection selection() const;

  private:
    std::shared_ptr<fake_audio::Server> server_;
    task::Task pump_;
};

}  // namespace echo_audio
