// The program's view of the audio endpoints and the user's saved audio choices: listing the
// microphones and outputs, the call devices in audio.json and the sidetone level in
// sidetone.json. The call audio, formats and ring tone live in the voice_audio_* files.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/audio_device.h"
#include "platform/error.h"

namespace voice_audio {

inline constexpr std::string_view local_app_data_missing = "LOCALAPPDATA missing";
inline constexpr std::uint8_t sidetone_max_percent = 30;

struct Endpoint {
    std::string id;    // the device's name on the audio server
    std::string name;  // its description, shown to the user
    bool operator==(const Endpoint&) const = default;
};

struct Selection {
    Endpoint input;
    Endpoint output;
    bool operator==(const Selection&) const = default;
};

// The text a background audio thread ended with: set once by that thread, polled by its owner.
class ErrorSlot {
  public:
    void set(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
};

// The sidetone level in percent (0 to 30), read by the call audio thread on every playback
// frame; relaxed order is enough, the reader only needs a recent value.
extern std::atomic<std::uint8_t> SIDETONE;

// The real audio server (PulseAudio or PipeWire's pulse server).
audio_device::Connect server();

// The connection every audio user starts from; a failure is the server's error text.
error::Result<std::unique_ptr<audio_device::Backend>> enumerator(const audio_device::Connect& connect,
                                                                 std::stop_token stop = {});

// (inputs, outputs) in the server's order; monitors of outputs are not inputs.
error::Result<std::pair<std::vector<Endpoint>, std::vector<Endpoint>>> devices(
    const audio_device::Connect& connect = server());

error::Result<std::filesystem::path> selection_path();
error::Status save(const Selection& selection);
std::optional<Selection> saved();
error::Result<std::uint8_t> load_sidetone();
error::Status save_sidetone(std::uint8_t level);

// The bytes of audio.json for a selection (two-space indent, no final newline).
error::Result<std::string> selection_json(const Selection& selection);
// audio.json's reading rules: object or array form, each key once, nothing after the value.
std::optional<Selection> parse_selection(std::string_view text);
// sidetone.json's reading rules: one unsigned integer up to 255, white space around it.
error::Result<std::uint8_t> parse_sidetone(std::string_view text);

}  // namespace voice_audio
