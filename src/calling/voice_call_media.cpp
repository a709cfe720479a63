/*
 * Carries a call's audio in both directions on two tasks. The sender takes captured frames from a
 * channel, drops stale ones, applies the privacy control, encodes with Opus and writes RTP packets
 * to the local track. The receiver reads RTP from the remote track, lets SequenceTracker sort out
 * gaps and repeats, decodes and feeds the playback channel. Both count into the SharedCounts they
 * are given and report a fatal error as prefixed text before they end. The sender compares the
 * privacy word again after encoding and during a pending write, which is how a mute reaches a
 * frame already under way.
 */
#include "calling/voice_call_media.h"

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <type_traits>

#include "audio/voice_audio_call.h"

namespace voice_call {

// The receiver feeds the call audio's playback channel directly.
static_assert(std::is_same_v<PlaybackBlock, voice_audio::Block>);

namespace {

using Clock = std::chrono::steady_clock;

// Opus allocates its own state, so it has to be released through the library's destroy functions
// and not with delete.
struct EncoderFree {
    void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};
struct DecoderFree {
    void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
};
using Encoder = std::unique_ptr<OpusEncoder, EncoderFree>;
using Decoder = std::unique_ptr<OpusDecoder, DecoderFree>;

// Every other setting (bitrate, complexity, FEC, DTX) stays at the codec's default.
error::Result<Encoder> make_encoder() {
    int status = OPUS_OK;
    Encoder encoder(opus_encoder_create(sample_rate_hz, 1, OPUS_APPLICATION_VOIP, &status));
    if (status != OPUS_OK || !encoder) return error::fail(opus_strerror(status));
    return encoder;
}

error::Result<Decoder> make_decoder() {
    int status = OPUS_OK;
    Decoder decoder(opus_decoder_create(sample_rate_hz, 1, &status));
    if (status != OPUS_OK || !decoder) return error::fail(opus_strerror(status));
    return decoder;
}

void report(ErrorSender& errors, std::string_view prefix, std::string_view text) {
    // The call may already be gone; then nobody needs the text.
    (void)errors.try_send(std::string(prefix) + std::string(text));
}

// Only written and failed come from the write's own result. The other four mean the sender gave up
// before collecting one, and run_sender then abandons the packet.
enum class WriteOutcome { written, failed, deadline_passed, privacy_changed, stopped, aborted };

// Races one pending track write against the frame's send deadline and a 5 ms tick, so
// that a stop or a privacy change reaches a write that is still pending within 5 ms.
// A write that has finished went out, however late the sender looks: it counts as written
// (and takes its sequence number), or the next packet would repeat the number and the peer
// would drop it as a duplicate.
WriteOutcome send_current(std::future<error::Status>& write, error::Status& result,
                          const call_privacy::Control& control, std::uint64_t word,
                          Clock::time_point deadline, std::stop_token stop) {
    for (;;) {
        // Both stops are looked at ahead of the result: the sender ends on either, so its sequence
        // number no longer matters.
        if (stop.stop_requested()) return WriteOutcome::aborted;
        if (control.stopped()) return WriteOutcome::stopped;
        // The wait is the shorter of one tick and the time left: with 3 ms to the deadline it
        // lasts 3 ms. A deadline already past still polls the write once, so a finished write wins
        // over lateness.
        const auto ready = write.wait_until(std::min(deadline, Clock::now() + write_tick));
        if (ready == std::future_status::ready) {
            result = write.get();
            return result ? WriteOutcome::written : WriteOutcome::failed;
        }
        // Checked before the deadline, so a frame that meets both counts as cancelled and not as
        // expired.
        if (control.snapshot() != word) return WriteOutcome::privacy_changed;
        if (Clock::now() >= deadline) return WriteOutcome::deadline_passed;
    }
}

struct SenderState {
    ErrorSender errors;
    channel::Receiver<live_audio::LiveFrame> frames;
    std::shared_ptr<call_privacy::Control> control;
    std::shared_ptr<SharedCounts> counts;
    std::shared_ptr<webrtc_peer::LocalTrack> track;
};

// Each pass takes one frame, which is sent or dropped, or ends the task. A dropped frame uses no
// sequence number, so the peer sees no loss to conceal; the gap shows only in the RTP timestamp,
// which comes from the frame.
void run_sender(std::stop_token stop, SenderState s) {
    auto fail = [&](std::string_view text) { report(s.errors, microphone_send_failed_prefix, text); };
    auto encoder = make_encoder();
    if (!encoder) return fail(encoder.error().text());
    // Remembers the privacy word the current encoder belongs to; the first frame handled under
    // another word gets a new encoder.
    std::uint64_t encoder_word = s.control->snapshot();
    std::uint16_t sequence = 0;
    std::vector<std::uint8_t> encoded(encoded_capacity_bytes);
    const std::uint32_t ssrc = s.track->config().ssrc;

    while (!s.control->stopped() && !stop.stop_requested()) {
        auto frame = s.frames.try_recv();
        if (!frame) {
            if (frame.error() == channel::RecvError::closed) return;
            // Polling with a short sleep, in place of a blocking receive, lets the loop look at
            // both stop signals while no frames arrive.
            if (!task::sleep_for(stop, empty_poll_sleep)) return;
            continue;
        }
        const auto age_ms = whole_ms(Clock::now() - frame->captured_at);
        // Recorded before the freshness check, so the maximum includes the ages of frames that are
        // then dropped.
        s.counts->update([&](Counts& c) { c.max_capture_age_ms = std::max(c.max_capture_age_ms, age_ms); });
        // An age equal to the limit is already too old, since the send deadline below would have
        // been reached.
        if (age_ms >= std::uint64_t(freshness_limit.count())) {
            s.counts->update([](Counts& c) { ++c.capture_expired; });
            continue;
        }
        // The encoder reads exactly one frame; a short one is padded with silence.
        frame->samples.resize(frame_samples, 0.0f);
        // Has to come before encoding. The returned word is the one this frame was handled under,
        // and the later checks compare against it.
        const std::uint64_t word = s.control->sanitize(*frame);
        if (word != encoder_word) {
            // A fresh encoder on every change of the word, so nothing of the audio before
            // a mute lingers in the codec's state after it.
            encoder = make_encoder();
            if (!encoder) return fail(encoder.error().text());
            encoder_word = word;
        }
        const int size = opus_encode_float(encoder->get(), frame->samples.data(), int(frame_samples),
                                           encoded.data(), opus_int32(encoded.size()));
        if (size < 0) return fail(opus_strerror(size));
        if (s.control->stopped()) return;
        // The word may have changed during encoding; the frame is then dropped before a packet is
        // built or a sequence number used.
        if (s.control->snapshot() != word) continue;

        auto packet = rtp_packet(sequence, frame->rtp_timestamp, ssrc, {encoded.data(), std::size_t(size)});
        const auto write_started = Clock::now();
        auto write = s.track->write(packet);
        error::Status result;
        // The deadline runs from capture, not from the start of the write: if 30 ms went on
        // queueing and encoding, the write gets the limit less 30 ms.
        const auto outcome =
            send_current(write, result, *s.control, word, frame->captured_at + freshness_limit, stop);
        // A packet still waiting for room in the track's queue must not go out late.
        if (outcome != WriteOutcome::written && outcome != WriteOutcome::failed) s.track->abandon();
        if (outcome == WriteOutcome::aborted) return;
        const auto waited_ms = whole_ms(Clock::now() - write_started);
        s.counts->update([&](Counts& c) { c.max_send_wait_ms = std::max(c.max_send_wait_ms, waited_ms); });
        switch (outcome) {
            case WriteOutcome::deadline_passed:
                s.counts->update([](Counts& c) { ++c.send_expired; });
                break;
            case WriteOutcome::privacy_changed:
                s.counts->update([](Counts& c) { ++c.send_cancelled; });
                break;
            case WriteOutcome::stopped:
                return;
            case WriteOutcome::failed:
                return fail(result.error().text());
            case WriteOutcome::written:
                // Moves on only after a written packet, and wraps from 65535 to 0 as RTP sequence
                // numbers do.
                ++sequence;
                s.counts->update([](Counts& c) { ++c.sent; });
                break;
            case WriteOutcome::aborted:
                return;
        }
    }
}

struct ReceiverState {
    ErrorSender errors;
    channel::Sender<PlaybackBlock> playback;
    std::shared_ptr<SharedCounts> counts;
    std::shared_ptr<webrtc_peer::RemoteTrack> track;
};

// The order within a pass matters: the sequence check comes first, then concealment of the missing
// frames, then the packet itself, because the decoder carries state from one frame to the next and
// playback takes blocks in the order they are sent.
void run_receiver(std::stop_token stop, ReceiverState s) {
    auto fail = [&](std::string_view text) { report(s.errors, speaker_receive_failed_prefix, text); };
    auto decoder = make_decoder();
    if (!decoder) return fail(decoder.error().text());
    std::vector<float> decoded(decode_capacity_samples);
    SequenceTracker tracker;

    for (;;) {
        // The deadline is set anew for each wait, so the limit measures the time since the last
        // event and not the length of the call.
        auto event = s.track->next(stop, Clock::now() + remote_silence_limit);
        using Kind = webrtc_peer::TrackEvent::Kind;
        // A stop is the call's own doing and ends the task without a report, unlike a timeout or
        // an ended track.
        if (event.kind == Kind::stopped) return;
        if (event.kind == Kind::timed_out) return fail(reason::no_remote_audio);
        if (event.kind == Kind::ended) return fail(reason::remote_audio_ended);
        if (event.kind != Kind::rtp) continue;
        auto rtp = read_rtp(event.packet);
        if (!rtp) continue;

        const auto step = tracker.accept(rtp->sequence);
        if (step.drop) {
            s.counts->update([](Counts& c) { ++c.duplicates_or_late; });
            continue;
        }
        // A null payload makes Opus invent one frame from its state. With 10 the last accepted
        // number and 13 arriving, two frames stand in for 11 and 12 if the cap allows.
        for (std::uint16_t i = 0; i < step.conceal; ++i) {
            const int produced =
                opus_decode_float(decoder->get(), nullptr, 0, decoded.data(), int(frame_samples), 0);
            if (produced < 0) return fail(opus_strerror(produced));
            (void)s.playback.try_send(PlaybackBlock(decoded.begin(), decoded.begin() + produced));
            s.counts->update([](Counts& c) { ++c.concealed; });
        }
        const int produced =
            opus_decode_float(decoder->get(), rtp->payload.data(), opus_int32(rtp->payload.size()),
                              decoded.data(), int(decoded.size()), 0);
        if (produced < 0) return fail(opus_strerror(produced));
        const auto audible =
            std::uint64_t(std::count_if(decoded.begin(), decoded.begin() + produced,
                                        [](float x) { return std::fabs(x) > audible_threshold; }));
        // nonzero_samples counts samples louder than audible_threshold, not those that merely
        // differ from zero. Concealed frames enter neither sample counter.
        s.counts->update([&](Counts& c) {
            ++c.received;
            c.decoded_samples += std::uint64_t(produced);
            c.nonzero_samples += audible;
        });
        // A full or closed playback channel drops the block: late audio is worse than none.
        (void)s.playback.try_send(PlaybackBlock(decoded.begin(), decoded.begin() + produced));
    }
}

}  // namespace

// Builds the fixed 12-byte RTP header followed by the payload, with multi-byte fields in network
// order, high byte first.
std::vector<std::uint8_t> rtp_packet(std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc,
                                     std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> packet;
    packet.reserve(12 + payload.size());
    packet.push_back(0x80);              // version 2; no padding, extension or CSRC
    packet.push_back(rtp_payload_type);  // marker clear
    packet.push_back(std::uint8_t(sequence >> 8));
    packet.push_back(std::uint8_t(sequence));
    // Shifting by 24, 16, 8 and 0 puts out the high byte first: a timestamp of 960 (0x3C0) becomes
    // 00 00 03 C0.
    for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(std::uint8_t(timestamp >> shift));
    for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(std::uint8_t(ssrc >> shift));
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// The returned payload is a view into the packet and not a copy, so the packet must outlive it.
// Optional header parts are stepped over, and lengths that do not fit give nothing.
std::optional<RtpView> read_rtp(std::span<const std::uint8_t> packet) {
    if (packet.size() < 12 || (packet[0] >> 6) != 2) return std::nullopt;
    // The low four bits count the CSRC entries of 4 bytes each: with two of them the header ends
    // at 12 + 8 = 20.
    std::size_t begin = 12 + 4 * std::size_t(packet[0] & 0x0f);
    std::size_t end = packet.size();
    if (packet[0] & 0x10) {  // header extension: 4 bytes, then its length in 32-bit words
        // Also catches a CSRC list that runs past the packet, so the two length bytes read next
        // lie inside it. An extension at byte 12 with length 2 moves begin to 12 + 4 + 8 = 24.
        if (end < begin + 4) return std::nullopt;
        begin += 4 + 4 * (std::size_t(packet[begin + 2]) << 8 | packet[begin + 3]);
    }
    if (packet[0] & 0x20) {  // padding: its length is the last byte
        if (end == 0 || packet[end - 1] == 0 || packet[end - 1] > end) return std::nullopt;
        end -= packet[end - 1];
    }
    // Extension and padding are measured separately and may overlap: a 20-byte packet with begin
    // 12 and padding 10 leaves end at 10 and is refused. Equal values give an empty payload.
    if (begin > end) return std::nullopt;
    return RtpView{std::uint16_t(packet[2] << 8 | packet[3]), packet.subspan(begin, end - begin)};
}

// The first packet sets the starting point, whatever its number. After that the distance to the
// expected number decides between drop, gap and plain continuation.
SequenceTracker::Step SequenceTracker::accept(std::uint16_t sequence) {
    Step step;
    if (seen_) {
        // The signed 16-bit difference survives the wrap: expecting 65535 and getting 1 gives 2, a
        // gap of two, while expecting 10 and getting 9 gives -1, a late packet or a repeat.
        const auto distance = std::int16_t(std::uint16_t(sequence - expected_));
        if (distance < 0) return Step{true, 0};
        // A longer gap is concealed only up to the cap, yet the expected number still jumps past
        // all of it, so playback does not fall behind by the rest.
        step.conceal = std::uint16_t(std::min<int>(distance, max_concealed_frames));
    }
    seen_ = true;
    // Reached only by accepted packets; a dropped one returned earlier and cannot pull the
    // expected number back.
    expected_ = std::uint16_t(sequence + 1);
    return step;
}

task::Task start_sender(ErrorSender errors, channel::Receiver<live_audio::LiveFrame> frames,
                        std::shared_ptr<call_privacy::Control> control, std::shared_ptr<SharedCounts> counts,
                        std::shared_ptr<webrtc_peer::LocalTrack> track) {
    // The lambda is mutable because it moves its state into run_sender, so it can serve for one
    // run only.
    return task::Task([state = SenderState{std::move(errors), std::move(frames), std::move(control),
                                           std::move(counts), std::move(track)}](
                          std::stop_token stop) mutable { run_sender(stop, std::move(state)); });
}

task::Task start_receiver(ErrorSender errors, channel::Sender<PlaybackBlock> playback,
                          std::shared_ptr<SharedCounts> counts,
                          std::shared_ptr<webrtc_peer::RemoteTrack> track) {
    // run_receiver takes the state by value, so its hold on the track and the counters ends when
    // it returns, even if the task object lives on.
    return task::Task(
        [state = ReceiverState{std::move(errors), std::move(playback), std::move(counts), std::move(track)}](
            std::stop_token stop) mutable { run_receiver(stop, std::move(state)); });
}

}  // namespace voice_call
