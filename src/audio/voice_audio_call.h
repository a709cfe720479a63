// The running audio of one call or microphone test: a thread that cuts the microphone into
// 20 ms frames stamped with the privacy word and plays the remote audio queued for it, with
// the user's own voice mixed in at the sidetone level.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "audio/voice_audio.h"
#include "calling/call_privacy.h"
#include "calling/live_audio.h"
#include "platform/channel.h"
#include "platform/task.h"

namespace voice_audio {

inline constexpr std::string_view audio_start_cancelled = "Audio start cancelled";
inline constexpr std::string_view audio_initialization_failed = "Audio initialization failed";
inline constexpr std::string_view microphone_buffer_missing = "Microphone buffer missing";
inline constexpr std::string_view speaker_buffer_missing = "Speaker buffer missing";

inline constexpr std::size_t frame_channel_capacity = 8;
inline constexpr std::size_t playback_channel_capacity = 12;
inline constexpr std::chrono::seconds start_wait_s{8};
inline constexpr std::uint32_t call_rate_hz = 48000;

// The buffers asked of the server. A shared-mode client elsewhere gets a 100 ms buffer that
// the device drains at its own period; a pulse server keeps a playback stream's whole target
// length queued ahead of the device, so the target is the added latency and stays short.
// Capture packets of 5 ms keep the 3 ms poll from waiting on the microphone.
// Measured on loopback (two seats, null sinks): the server splits a 20 ms target into about
// 5 ms of device latency and 10-15 ms in the stream, and every pass that finds room tops the
// stream up, so the device holds 15-20 ms: a pass may come that late before it runs dry.
// 10 ms saved about 4 ms of mouth-to-ear but underran in a quiet call already (4 times a
// minute); 15 ms saved nothing measurable. 20 ms stays. A write is made whenever there is room:
// waiting for 10 ms of room halves the writes but leaves the device only about 7 ms ahead.
inline constexpr std::chrono::milliseconds capture_packet_ms{5};
inline constexpr std::chrono::milliseconds render_buffer_ms{20};

// Playback queue rules, in 48 kHz samples.
inline constexpr std::size_t playback_queue_limit = 9600;  // 200 ms
inline constexpr std::size_t playback_queue_keep = 4800;   // 100 ms
inline constexpr std::size_t playback_resume = 2880;       // 60 ms

// The short render buffer above is not free: a pass that comes more than about its length
// late finds the device run dry. The device has played silence for the stretch, while the
// remote audio of that stretch has kept arriving, so the queue is longer by exactly what
// the device missed, and without a rule it would stay longer for the rest of the call.
// Hence the underrun rule: when a pass finds the device empty and more time gone since the
// last write than the device then held, the frames it should have played meanwhile are
// skipped from the front of the queue, but never below the resume depth (the depth the
// queue starts playing at). A stall costs a gap in the sound and never adds lasting
// delay; a queue that was short anyway is left as it is.
// The same can happen on the way in: remote audio that comes late (the far seat or the
// network stalled) lets the queue run dry while the device keeps playing, and then arrives
// in a burst on top of the blocks that rebuild the resume depth. So when the queue has run
// dry in the middle of playback, it resumes at the resume depth exactly: the late excess is
// skipped from the front. What the limit keeps plays as it is.
// Whatever else leaves the queue longer than it has to be (a burst of audio at the start of a
// call, or late audio that came before the queue ran dry) would stay as extra delay for the
// rest of the call, since the queue plays exactly as fast as audio comes. So the queue is
// also settled: when it never fell below the settle depth for a whole settle window of
// playback, what it held above that depth at its lowest is skipped from the front. The settle
// depth is what the queue keeps right before the next frame comes: the cushion for the
// remote's jitter, with the device's own 15-20 ms behind it. 30 ms of it hold a quiet or a
// loaded machine without a dry run (the remote's frames come within a few ms of their time)
// and keep mouth-to-ear near 71 ms on loopback; 40 ms cost 10 ms more for the whole call.
// What 30 ms cannot absorb is a far seat that stalls for 30 ms or more: that costs a gap
// (a dry run), never lasting delay.
inline constexpr std::chrono::milliseconds settle_window_ms{1000};
inline constexpr std::size_t playback_settle_depth = 1440;  // 30 ms
inline constexpr std::uint32_t max_frames_per_pass = 960;
inline constexpr std::chrono::milliseconds pass_pause_ms{3};

// One block of decoded remote audio: mono float samples at 48 kHz.
using Block = std::vector<float>;

// What the underrun rule did, for benchmarks and tests; the call's diagnostics keep their own
// fixed set of counters.
struct PlaybackCounters {
    std::atomic<std::uint64_t> underruns{0};        // passes that found the device run dry
    std::atomic<std::uint64_t> skipped_samples{0};  // queued samples skipped for them or for a dry run
    std::atomic<std::uint64_t> dry_runs{0};         // times the queue ran dry in the middle of playback
    std::atomic<std::uint64_t> settles{0};          // times the queue was settled to the settle depth
    std::atomic<std::uint64_t> queued_samples{0};   // the playback queue after the last pass
};

class Audio {
  public:
    // With a fresh privacy word (0).
    static error::Result<Audio> start(const Selection& selection,
                                      const audio_device::Connect& connect = server());
    // Returns once both devices run or one failed, after at most start_wait_s.
    static error::Result<Audio> start_controlled(const Selection& selection,
                                                 std::shared_ptr<call_privacy::Control> control,
                                                 const audio_device::Connect& connect = server());

    Audio(Audio&&) noexcept = default;
    Audio& operator=(Audio&&) noexcept = delete;
    // Sets the stopped bit and joins the thread.
    ~Audio();

    channel::Receiver<live_audio::LiveFrame> frames;
    channel::Sender<Block> playback;
    std::shared_ptr<ErrorSlot> error;
    std::shared_ptr<call_privacy::Control> control;
    std::shared_ptr<const PlaybackCounters> counters;

  private:
    Audio(channel::Receiver<live_audio::LiveFrame> frames, channel::Sender<Block> playback,
          std::shared_ptr<ErrorSlot> error, std::shared_ptr<call_privacy::Control> control,
          std::shared_ptr<const PlaybackCounters> counters, task::Task thread);

    task::Task thread_;
};

}  // namespace voice_audio
