// The two tasks that carry a connected call's audio: the sender encodes microphone frames
// with Opus and writes each as one RTP packet to the local track, never sending audio
// older than 100 ms; the receiver follows the remote track's sequence numbers, conceals
// lost frames and hands decoded samples to the playback channel. Both count what they do.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "calling/call_privacy.h"
#include "calling/live_audio.h"
#include "calling/voice_call.h"
#include "calling/voice_call_counts.h"
#include "platform/channel.h"
#include "platform/task.h"
#include "platform/webrtc_peer.h"

namespace voice_call {

inline constexpr std::string_view microphone_send_failed_prefix = "Microphone send failed: ";
inline constexpr std::string_view speaker_receive_failed_prefix = "Speaker receive failed: ";

inline constexpr int sample_rate_hz = 48000;
inline constexpr std::size_t frame_samples = 960;  // 20 ms
inline constexpr std::size_t encoded_capacity_bytes = 4000;
inline constexpr std::size_t decode_capacity_samples = 5760;  // 120 ms, Opus's longest packet
inline constexpr std::chrono::milliseconds freshness_limit{100};
// The sender waits on the frame channel rather than polling it: a frame, the channel closing
// (the audio thread ends within a pass of the stop bit) or an abort wakes it at once, and the
// stop bit is looked at again at least this often even when none of them comes. Frames come
// every 20 ms but on the audio thread's 3 ms grid, so a wait of one frame's length ran out a
// pass before the next frame about every other frame and woke the sender for nothing; this
// one runs out only when frames have stopped coming, and within a frame's freshness limit.
inline constexpr std::chrono::milliseconds frame_wait{100};
inline constexpr std::chrono::milliseconds write_tick{5};
inline constexpr std::chrono::seconds remote_silence_limit{8};
inline constexpr std::uint16_t max_concealed_frames = 10;
inline constexpr float audible_threshold = 0.00001f;
inline constexpr std::uint8_t rtp_payload_type = 111;

using PlaybackBlock = std::vector<float>;
using ErrorSender = channel::Sender<std::string>;

// The handles of one call's media tasks, sender first. Releasing them aborts every task
// wherever it waits (a pending write is abandoned, nothing more is counted).
class Tasks {
  public:
    void add(task::Task task) { tasks_.push_back(std::move(task)); }
    void abort_all() { tasks_.clear(); }
    std::size_t size() const { return tasks_.size(); }

  private:
    std::vector<task::Task> tasks_;
};

// One RTP packet of ours (RFC 3550): version 2, no padding, extension or CSRC, marker
// clear, payload type 111.
std::vector<std::uint8_t> rtp_packet(std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc,
                                     std::span<const std::uint8_t> payload);

struct RtpView {
    std::uint16_t sequence = 0;
    std::span<const std::uint8_t> payload;
};
// The sequence number and payload of a received packet; nothing for bytes that are not RTP.
std::optional<RtpView> read_rtp(std::span<const std::uint8_t> packet);

// The receiver's sequence rule. The first packet is taken whatever its number; after that
// a packet behind the expected one (as a signed 16-bit distance) is dropped, and one ahead
// of it is preceded by at most ten concealed frames.
class SequenceTracker {
  public:
    struct Step {
        bool drop = false;
        std::uint16_t conceal = 0;
        bool operator==(const Step&) const = default;
    };
    Step accept(std::uint16_t sequence);

  private:
    bool seen_ = false;
    std::uint16_t expected_ = 0;
};

// Starts the sender. It ends on the stopped bit or a closed frame channel; on its first
// failure it sends "Microphone send failed: " and the error text to `errors`.
task::Task start_sender(ErrorSender errors, channel::Receiver<live_audio::LiveFrame> frames,
                        std::shared_ptr<call_privacy::Control> control, std::shared_ptr<SharedCounts> counts,
                        std::shared_ptr<webrtc_peer::LocalTrack> track);

// Starts the receiver. It ends only on failure ("Speaker receive failed: " and the text)
// or when aborted.
task::Task start_receiver(ErrorSender errors, channel::Sender<PlaybackBlock> playback,
                          std::shared_ptr<SharedCounts> counts,
                          std::shared_ptr<webrtc_peer::RemoteTrack> track);

}  // namespace voice_call
