/*
 * Tests both directions of a call's audio: the sender task turns captured frames into Opus in RTP
 * packets on a local track, and the receiver task turns packets from a remote track into playback
 * blocks. A rig for each direction stands in for the other side, with real Opus packets going in
 * or a sink that decides how a write is answered. The tasks run alongside the test, so the tests
 * wait on the shared counts before they read results. A closed error channel is the sign that a
 * task has ended. The last test connects the two directions.
 */
#include "calling/voice_call_media.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <future>
#include <numbers>
#include <optional>
#include <string>
#include <thread>

#include "support/fixtures.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using webrtc_peer::TrackEvent;

// The phase follows the absolute sample number, so consecutive frames join into one unbroken sine.
// A frame that started at phase zero each time would put clicks between frames.
std::vector<float> tone(double hz, std::uint32_t first_sample, float level = 0.5f) {
    std::vector<float> samples(voice_call::frame_samples);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = level * float(std::sin(2 * std::numbers::pi * hz * double(first_sample + i) / 48000.0));
    return samples;
}

// Index i gives both the samples from i * 960 onwards and the matching timestamp, so frame 100
// carries 96000. The default capture time is taken anew at each call, which makes a frame fresh
// unless the test says otherwise.
live_audio::LiveFrame frame(std::uint32_t index, std::uint64_t privacy_state = 0,
                            Clock::time_point captured_at = Clock::now()) {
    live_audio::LiveFrame f;
    f.samples = tone(440, index * 960);
    f.privacy_state = privacy_state;
    f.captured_at = captured_at;
    f.rtp_timestamp = index * 960;
    return f;
}

// Real Opus packets for the receiver's input.
class TestEncoder {
  public:
    TestEncoder() {
        int status = 0;
        encoder_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &status);
    }
    ~TestEncoder() { opus_encoder_destroy(encoder_); }
    // The encoder keeps state from one call to the next, so the order of calls shapes the sound,
    // whatever sequence number is passed.
    std::vector<std::uint8_t> packet(std::uint16_t sequence) {
        auto samples = tone(440, sequence * 960u);
        std::vector<std::uint8_t> out(4000);
        int size = opus_encode_float(encoder_, samples.data(), 960, out.data(), 4000);
        // opus_encode_float returns a negative code on failure; without the lower bound of zero
        // the conversion to an unsigned size would become huge.
        out.resize(std::size_t(std::max(size, 0)));
        return voice_call::rtp_packet(sequence, sequence * 960u, 0x1234, out);
    }

  private:
    OpusEncoder* encoder_ = nullptr;
};

// Waits for a condition on the shared counts, at most `limit`.
template <typename Predicate>
bool wait_for_counts(const voice_call::SharedCounts& counts, Predicate predicate,
                     std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (predicate(counts.snapshot())) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last look after the time has run out, for a condition that came true during the final
    // sleep.
    return predicate(counts.snapshot());
}

TEST(SequenceTracker, FollowsTheReceiversRules) {
    using Step = voice_call::SequenceTracker::Step;
    // The first value of a step says whether the packet is dropped, the second how many lost
    // packets to conceal before it.
    constexpr Step take{false, 0};
    constexpr Step drop{true, 0};
    struct Case {
        const char* name;
        std::vector<std::uint16_t> sequences;
        std::vector<Step> steps;
    };
    // Distances count from the next expected number, modulo 65536. After 65534 that is 65535, so
    // packet 2 is 3 ahead and three are concealed. After 0 it is 1: 32768 is 32767 ahead and still
    // counts as a gap, 32769 is 32768 ahead and counts as late. A repeated 5 is 65535 ahead of the
    // expected 6, so duplicates fall under the same rule as late packets.
    const Case cases[] = {
        {"first packet taken whatever its number", {40000, 40001}, {take, take}},
        {"wrap at 65535 is in order", {65534, 65535, 0, 1}, {take, take, take, take}},
        {"gap of 3 conceals 3", {7, 11}, {take, {false, 3}}},
        {"gap of 500 conceals 10", {100, 601}, {take, {false, 10}}},
        {"gap across the wrap", {65534, 2}, {take, {false, 3}}},
        {"duplicate of the last one is dropped", {5, 5, 6}, {take, drop, take}},
        {"late packet is dropped and changes nothing", {10, 11, 12, 9, 13}, {take, take, take, drop, take}},
        {"32768 ahead counts as late", {0, 32769, 1}, {take, drop, take}},
        {"32767 ahead conceals 10 and is taken", {0, 32768, 32769}, {take, {false, 10}, take}},
    };
    for (const auto& c : cases) {
        // Starts over for each case, because the first packet is accepted on its own terms.
        voice_call::SequenceTracker tracker;
        ASSERT_EQ(c.sequences.size(), c.steps.size()) << c.name;
        for (std::size_t i = 0; i < c.sequences.size(); ++i) {
            auto step = tracker.accept(c.sequences[i]);
            EXPECT_EQ(step, c.steps[i]) << c.name << ", packet " << i << " (" << c.sequences[i] << ")";
        }
    }
}

TEST(RtpPacket, HeaderIsOursAndReadsBack) {
    const std::uint8_t payload[] = {0xde, 0xad, 0xbe, 0xef};
    auto packet = voice_call::rtp_packet(0xabcd, 0x01020304, 0x13572468, payload);
    // The fixed RTP header is 12 bytes with multi-byte fields in network order. 0x80 means version
    // 2 with no padding, extension or CSRC, and 111 with a clear top bit is the payload type
    // without the marker.
    const std::vector<std::uint8_t> header = {0x80, 111, 0xab, 0xcd, 1, 2, 3, 4, 0x13, 0x57, 0x24, 0x68};
    EXPECT_EQ(std::vector<std::uint8_t>(packet.begin(), packet.begin() + 12), header);
    auto read = voice_call::read_rtp(packet);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->sequence, 0xabcd);
    EXPECT_EQ(std::vector<std::uint8_t>(read->payload.begin(), read->payload.end()),
              std::vector<std::uint8_t>(std::begin(payload), std::end(payload)));

    // A CSRC, an extension and padding are skipped around the payload.
    std::vector<std::uint8_t> full = {0xb1, 111, 0,    7,    0, 0, 0, 0, 0, 0, 0,    1,    9, 9,
                                      9,    9,   0xbe, 0xde, 0, 1, 8, 8, 8, 8, 0xaa, 0xbb, 0, 2};
    // The payload starts after 12 header bytes, 4 for the CSRC, 4 for the extension header and 4
    // for its one word, at byte 24. Of the 28 bytes the last says that 2 are padding, which leaves
    // the two at 24 and 25.
    read = voice_call::read_rtp(full);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(read->payload.begin(), read->payload.end()),
              (std::vector<std::uint8_t>{0xaa, 0xbb}));
    // Refused are a packet shorter than the header, one whose version is 0, and one whose
    // extension claims 9 words, or 36 bytes, that the packet does not hold.
    for (auto bad : {std::vector<std::uint8_t>{0x80, 111}, std::vector<std::uint8_t>(12, 0),
                     std::vector<std::uint8_t>{0x90, 111, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xbe, 0xde, 0, 9}})
        EXPECT_FALSE(voice_call::read_rtp(bad).has_value());
}

TEST(WholeMs, TruncatesAndClampsNegative) {
    EXPECT_EQ(voice_call::whole_ms(1999us), 1u);
    EXPECT_EQ(voice_call::whole_ms(2s + 5ms), 2005u);
    // A negative duration turned into an unsigned number would read as an enormous wait, so it is
    // held at zero.
    EXPECT_EQ(voice_call::whole_ms(-3ms), 0u);
}

// --- the receiver task against a track fed by the test ---

// The task holds the only senders of the error and playback channels, so a channel that
// reads as closed tells that the task has ended.
struct ReceiverRig {
    // Runs after the members are initialized, so the task already has the senders when the rig
    // gives up its own.
    ReceiverRig() {
        errors.first.reset();
        playback.first.reset();
    }
    std::shared_ptr<webrtc_peer::RemoteTrack> track = std::make_shared<webrtc_peer::RemoteTrack>();
    std::shared_ptr<voice_call::SharedCounts> counts = std::make_shared<voice_call::SharedCounts>();
    std::pair<channel::Sender<std::string>, channel::Receiver<std::string>> errors =
        channel::unbounded<std::string>();
    std::pair<channel::Sender<voice_call::PlaybackBlock>, channel::Receiver<voice_call::PlaybackBlock>>
        playback = channel::bounded<voice_call::PlaybackBlock>(12);
    // Has to stay the last member: members are initialized in the order they are declared, and
    // starting the task uses the four above it.
    task::Task receiver = voice_call::start_receiver(errors.first, playback.first, counts, track);
};

TEST(ReceiverTask, DecodesConcealsAndDropsByTheSequenceRules) {
    ReceiverRig rig;
    TestEncoder encoder;
    // 0 1 2, then 6 (3 lost), 6 again, 4 (late): 4 decoded, 3 concealed, 2 dropped.
    for (std::uint16_t sequence : {0, 1, 2, 6, 6, 4}) {
        rig.track->deliver({TrackEvent::Kind::rtp, encoder.packet(sequence)});
        // RTCP between the audio packets must leave the counts and the sequence rules alone.
        rig.track->deliver({TrackEvent::Kind::rtcp, {}});
    }
    rig.track->deliver({TrackEvent::Kind::rtp, {0x80}});  // not RTP: skipped
    // The sum accounts for all six well-formed packets, so the wait ends whether they were taken
    // or dropped, and a wrong split shows in the checks below.
    ASSERT_TRUE(wait_for_counts(
        *rig.counts, [](const voice_call::Counts& c) { return c.received + c.duplicates_or_late == 6; }));
    auto counts = rig.counts->snapshot();
    EXPECT_EQ(counts.received, 4u);
    EXPECT_EQ(counts.concealed, 3u);
    EXPECT_EQ(counts.duplicates_or_late, 2u);
    // Concealed audio is not part of this count: four decoded packets of 960 samples make 3840,
    // although seven blocks were played.
    EXPECT_EQ(counts.decoded_samples, 4u * 960u);
    EXPECT_GT(counts.nonzero_samples, 3u * 960u);  // a tone, not silence
    EXPECT_EQ(counts.sent, 0u);

    // Playback saw the blocks in order: three decoded, three concealed, one decoded.
    std::vector<std::size_t> sizes;
    while (auto block = rig.playback.second.try_recv()) sizes.push_back(block->size());
    // Concealment yields blocks of the same size as decoding, so playback receives 4 + 3 blocks of
    // 960 samples and keeps its timing.
    EXPECT_EQ(sizes, std::vector<std::size_t>(7, 960));
    EXPECT_FALSE(rig.errors.second.try_recv().has_value());
}

TEST(ReceiverTask, FullPlaybackChannelDropsBlocksWithoutError) {
    ReceiverRig rig;
    TestEncoder encoder;
    // Nobody reads the playback channel, which holds 12 blocks. The other 8 are dropped, and the
    // receiver neither waits for room nor takes this for an error.
    for (std::uint16_t sequence = 0; sequence < 20; ++sequence)
        rig.track->deliver({TrackEvent::Kind::rtp, encoder.packet(sequence)});
    ASSERT_TRUE(wait_for_counts(*rig.counts, [](const voice_call::Counts& c) { return c.received == 20; }));
    std::size_t blocks = 0;
    while (rig.playback.second.try_recv()) ++blocks;
    // The received count stays at 20, as it tells what came from the network and not what reached
    // playback.
    EXPECT_EQ(blocks, 12u);
    EXPECT_FALSE(rig.errors.second.try_recv().has_value());
}

TEST(ReceiverTask, EndedTrackEndsWithItsText) {
    ReceiverRig rig;
    rig.track->end();
    auto text = rig.errors.second.recv_for(5s);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "Speaker receive failed: Remote audio ended");
}

TEST(ReceiverTask, RtcpKeepsItAliveAndEightSilentSecondsEndIt) {
    ReceiverRig rig;
    const auto start = Clock::now();
    // Nine seconds of RTCP only: every event restarts the limit.
    while (Clock::now() - start < 9s) {
        rig.track->deliver({TrackEvent::Kind::rtcp, {}});
        // Waiting for an error also paces the loop: it sends one RTCP event about every 500 ms and
        // notices at once if the task gives up early.
        auto early = rig.errors.second.recv_for(500ms);
        ASSERT_FALSE(early.has_value()) << *early;
    }
    // Starts from the last RTCP event, so the text is due after about eight seconds; the other
    // four are slack.
    auto text = rig.errors.second.recv_for(12s);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "Speaker receive failed: No remote audio received for eight seconds");
}

TEST(ReceiverTask, AbortEndsItWhereItWaits) {
    ReceiverRig rig;
    // Shows that the task is alive and still holds its sender; otherwise the checks after the
    // abort would prove nothing.
    EXPECT_FALSE(rig.playback.second.senders_gone());
    rig.receiver.abort();
    // try_recv does not wait, so the channel must already be closed when abort() returns. It is
    // also empty, because an abort is not reported as a failure.
    EXPECT_EQ(rig.errors.second.try_recv().error(), channel::RecvError::closed);
    EXPECT_TRUE(rig.playback.second.senders_gone());
}

// --- the sender task against a track whose writes the test settles ---

struct SenderRig {
    // How each write is answered: at once (default), later, or never.
    using Answer = std::function<std::future<error::Status>(std::vector<std::uint8_t>)>;

    // The track gets its sink before the task starts, so the first write already has somewhere to
    // go. This is why the sender is started in the body and not by an initializer.
    explicit SenderRig(Answer answer = {}) {
        track->bind(
            [this, answer](std::vector<std::uint8_t> packet) {
                {
                    // The lock covers just the recording. An answer may block for a long time, and
                    // packets() has to stay usable meanwhile.
                    std::lock_guard lock(mutex);
                    written.push_back(packet);
                }
                if (answer) return answer(std::move(packet));
                std::promise<error::Status> done;
                done.set_value({});
                return done.get_future();
            },
            [this] { ++abandoned; });
        // The receiving end of the frames moves into the task, and the rig keeps the sending end.
        // Resetting that end is how a test closes the channel.
        sender = voice_call::start_sender(errors.first, std::move(frames.second), control, counts, track);
        errors.first.reset();
    }
    // Returns a copy made under the lock, since the sender may add a packet at the same time.
    std::vector<std::vector<std::uint8_t>> packets() {
        std::lock_guard lock(mutex);
        return written;
    }

    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> written;
    std::atomic<int> abandoned{0};  // writes the sender took back
    std::shared_ptr<webrtc_peer::LocalTrack> track = std::make_shared<webrtc_peer::LocalTrack>(
        webrtc_peer::TrackConfig{"s", "t", 0x0badcafe, {"OPUS", 111, 48000, 2, ""}});
    std::shared_ptr<call_privacy::Control> control = std::make_shared<call_privacy::Control>();
    std::shared_ptr<voice_call::SharedCounts> counts = std::make_shared<voice_call::SharedCounts>();
    std::pair<channel::Sender<std::string>, channel::Receiver<std::string>> errors =
        channel::unbounded<std::string>();
    std::pair<channel::Sender<live_audio::LiveFrame>, channel::Receiver<live_audio::LiveFrame>> frames =
        channel::bounded<live_audio::LiveFrame>(8);
    // Declared last and so destroyed first, while the mutex, the recorded packets and the track
    // that its writes use still exist.
    task::Task sender;
};

// Returns the largest magnitude in the decoded packet, or -1 if it is not RTP. The buffer of 5760
// samples is 120 ms at 48 kHz, the longest an Opus packet can be. A decoding error gives a
// negative count, so the loop does not run and the peak is 0. The decoder carries state, so
// packets must be passed in the order they were sent.
float peak_of(const std::vector<std::uint8_t>& packet, OpusDecoder* decoder) {
    auto rtp = voice_call::read_rtp(packet);
    if (!rtp) return -1;
    std::vector<float> pcm(5760);
    int n =
        opus_decode_float(decoder, rtp->payload.data(), opus_int32(rtp->payload.size()), pcm.data(), 5760, 0);
    float peak = 0;
    for (int i = 0; i < n; ++i) peak = std::max(peak, std::fabs(pcm[std::size_t(i)]));
    return peak;
}

TEST(SenderTask, WritesOurRtpHeadersAroundOpus) {
    SenderRig rig;
    // Frames start at index 100 to keep two things apart: sequence numbers are the sender's own
    // and begin at 0, while timestamps come from the frames. Packet 0 therefore carries timestamp
    // 96000.
    for (std::uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(rig.frames.first.try_send(frame(i + 100)));
    ASSERT_TRUE(wait_for_counts(*rig.counts, [](const voice_call::Counts& c) { return c.sent == 5; }));
    auto packets = rig.packets();
    ASSERT_EQ(packets.size(), 5u);
    int status = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &status);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        ASSERT_GT(p.size(), 12u);
        EXPECT_EQ(p[0], 0x80);
        EXPECT_EQ(p[1], 111);  // marker clear
        EXPECT_EQ(std::uint16_t(p[2] << 8 | p[3]), i);
        EXPECT_EQ(std::uint32_t(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]), (i + 100) * 960);
        EXPECT_EQ(std::uint32_t(p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11]), 0x0badcafeu);
        // The first two packets are left out because the codec needs a moment before the tone has
        // its full level.
        if (i >= 2) {
            EXPECT_GT(peak_of(p, decoder), 0.1f) << "packet " << i;
        }
    }
    opus_decoder_destroy(decoder);
    EXPECT_FALSE(rig.errors.second.try_recv().has_value());
}

TEST(SenderTask, StaleFramesAreDroppedBeforeEncoding) {
    SenderRig rig;
    // This frame is already 150 ms old when it is queued. It is counted as expired and its age
    // enters the maximum, but it never becomes a packet.
    ASSERT_TRUE(rig.frames.first.try_send(frame(0, 0, Clock::now() - 150ms)));
    ASSERT_TRUE(rig.frames.first.try_send(frame(1)));
    ASSERT_TRUE(wait_for_counts(*rig.counts, [](const voice_call::Counts& c) { return c.sent == 1; }));
    auto counts = rig.counts->snapshot();
    EXPECT_EQ(counts.capture_expired, 1u);
    EXPECT_GE(counts.max_capture_age_ms, 150u);
    // The fresh frame went out as the first packet: the stale one took no sequence number.
    EXPECT_EQ(rig.packets().at(0)[3], 0);
}

TEST(SenderTask, FrameFromBeforeAMuteChangeIsSentAsSilence) {
    SenderRig rig;
    // Muting and unmuting leaves the same mute state as before but a different control word.
    // Comparing the word with the frame's stamp catches audio captured before the change, which a
    // look at the current mute state would miss.
    rig.control->set_muted(true);
    rig.control->set_muted(false);  // word 8: unmuted, but the frame was stamped 0
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(rig.frames.first.try_send(frame(i, 0)));
    // The frames are replaced, not skipped: three go in and three packets come out, so the stream
    // keeps its timing.
    ASSERT_TRUE(wait_for_counts(*rig.counts, [](const voice_call::Counts& c) { return c.sent == 3; }));
    int status = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &status);
    for (const auto& p : rig.packets()) EXPECT_LT(peak_of(p, decoder), 0.001f);
    opus_decoder_destroy(decoder);
}

TEST(SenderTask, SlowWriteCountsAsSentAndRaisesTheWait) {
    // The future from std::async waits in its destructor. Kept here, it lets the sink return at
    // once with a pending write; dropped inside the sink, it would hold up the call itself for the
    // 30 ms.
    std::vector<std::future<void>> finishers;
    SenderRig rig([&](std::vector<std::uint8_t>) {
        auto done = std::make_shared<std::promise<error::Status>>();
        auto future = done->get_future();
        finishers.push_back(std::async(std::launch::async, [done] {
            std::this_thread::sleep_for(30ms);
            done->set_value({});
        }));
        return future;
    });
    ASSERT_TRUE(rig.frames.first.try_send(frame(0)));
    ASSERT_TRUE(wait_for_counts(*rig.counts, [](const voice_call::Counts& c) { return c.sent == 1; }));
    // The write settles after at least 30 ms, and that time must appear as the longest wait while
    // the packet still counts as sent.
    EXPECT_GE(rig.counts->snapshot().max_send_wait_ms, 30u);
    EXPECT_EQ(rig.counts->snapshot().send_expired, 0u);
}

TEST(SenderTask, AbandonedWritesAreCountedNotReported) {
    struct Case {
        const char* name;
        bool mute_during_write;
        // A pointer to a member, so each case names the counter it expects to rise and the loop
        // stays the same.
        std::uint64_t voice_call::Counts::*counter;
    };
    const Case cases[] = {
        {"a write still pending 100 ms after capture", false, &voice_call::Counts::send_expired},
        {"a mute while the write is pending", true, &voice_call::Counts::send_cancelled},
    };
    for (const auto& c : cases) {
        // Keeps the promises alive for the whole case. Destroying one would make its future ready
        // with an exception, and the write would no longer be pending.
        std::vector<std::shared_ptr<std::promise<error::Status>>> never;
        // Declared before the rig because the sink refers to it, and filled after the rig exists.
        // No write can happen before the first frame is queued, so the sink does not see it empty.
        std::shared_ptr<call_privacy::Control> control;
        SenderRig rig([&](std::vector<std::uint8_t>) {
            never.push_back(std::make_shared<std::promise<error::Status>>());
            // The mute comes during the write call, so it falls after the sender chose the audio
            // and before the write is settled.
            if (c.mute_during_write) control->set_muted(true);
            return never.back()->get_future();
        });
        control = rig.control;
        ASSERT_TRUE(rig.frames.first.try_send(frame(0)));
        ASSERT_TRUE(wait_for_counts(*rig.counts, [&](const voice_call::Counts& k) {
            return k.*c.counter == 1;
        })) << c.name;
        // Ends the task before the final reading, so the counts can no longer change between the
        // checks.
        rig.sender.abort();
        auto counts = rig.counts->snapshot();
        EXPECT_EQ(counts.sent, 0u) << c.name;
        // One of the two rose to 1 in the wait above; a sum of 1 shows that the other stayed at
        // zero and the write was not counted twice.
        EXPECT_EQ(counts.send_expired + counts.send_cancelled, 1u) << c.name;
        // Taken back from the track, so the packet cannot go out late.
        EXPECT_EQ(rig.abandoned, 1) << c.name;
        EXPECT_FALSE(rig.errors.second.try_recv().has_value()) << c.name;
    }
}

TEST(SenderTask, EndsQuietlyOnClosedFramesOrTheStoppedBit) {
    for (bool close_frames : {true, false}) {
        SenderRig rig;
        // The rig holds the sending end of the channel, so resetting it closes the channel for the
        // waiting task. The other round leaves the channel open and sets the stopped bit.
        if (close_frames)
            rig.frames.first.reset();
        else
            rig.control->set_stopped();
        // Ended by itself, with nothing sent to the call.
        auto outcome = rig.errors.second.recv_for(5s);
        // A received text would mean that a normal ending was reported as a failure. A timeout is
        // no success either: the error must say closed, which happens when the task has let go of
        // its sender.
        ASSERT_FALSE(outcome.has_value()) << *outcome;
        EXPECT_EQ(outcome.error(), channel::RecvError::closed)
            << (close_frames ? "closed frames" : "stopped");
        // Equal to fresh counts: ending must not record a sent, expired or cancelled packet.
        EXPECT_EQ(rig.counts->snapshot(), voice_call::Counts{});
    }
}

// How often the thread of this process with the given name has gone to sleep so far.
std::optional<std::uint64_t> sleeps_of_thread(const std::string& name) {
    return fixtures::sleeps_of_threads([&](const std::string& found) { return found == name; });
}

TEST(SenderTask, SleepsOnlyToWaitForAFrame) {
    // A write can be held until the test lets it go, so that frames pile up behind it.
    std::atomic<bool> hold_next{false};
    std::promise<void> release;
    const auto released = release.get_future().share();
    SenderRig rig([&](std::vector<std::uint8_t>) {
        // The exchange turns the hold off again as it is read, so it stops a single write and the
        // ones behind it pass freely.
        if (hold_next.exchange(false)) released.wait();
        std::promise<error::Status> done;
        done.set_value({});
        return done.get_future();
    });
    // One complete send before the first reading, so sleeps from starting the thread and its first
    // write are not charged to the frames below.
    ASSERT_TRUE(rig.frames.first.try_send(frame(0)));
    ASSERT_TRUE(wait_for_counts(*rig.counts, [](const voice_call::Counts& c) { return c.sent == 1; }));
    const auto before = sleeps_of_thread("sender");
    ASSERT_TRUE(before.has_value());
    // Frames 26 ms apart: a pass or two later than the 20 ms a frame lasts, as the audio
    // thread's 3 ms grid makes them. Nothing else touches the sender meanwhile.
    constexpr std::uint32_t spaced = 30;
    for (std::uint32_t i = 1; i <= spaced; ++i) {
        std::this_thread::sleep_for(26ms);
        ASSERT_TRUE(rig.frames.first.try_send(frame(i)));
    }
    // The total includes the frame sent before the measurement, hence 31 for 30 spaced frames.
    ASSERT_TRUE(
        wait_for_counts(*rig.counts, [](const voice_call::Counts& c) { return c.sent == spaced + 1; }));
    // The bound is 30 * 3 / 2 = 45. One sleep per frame stays well below it, while a second sleep
    // for each frame would make 60 and fail.
    const auto after_spaced = sleeps_of_thread("sender");
    ASSERT_TRUE(after_spaced.has_value());
    // One sleep per frame, and half as many again to spare for a loaded machine (a lock
    // held by a thread that lost its core); a wait that ran out between two frames would
    // add one more per frame.
    EXPECT_LE(*after_spaced - *before, spaced * 3 / 2);

    // Frames that already wait (the audio thread catching up after a stall) are taken one
    // after the other, without a sleep between them.
    hold_next = true;
    ASSERT_TRUE(rig.frames.first.try_send(frame(spaced + 1)));
    // Waits on the recorded packets and not on the counts, because a held write is recorded by the
    // sink before it blocks and is not counted until it is answered.
    const auto held = Clock::now() + 5s;
    while (rig.packets().size() < spaced + 2 && Clock::now() < held) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(rig.packets().size(), spaced + 2);
    // Seven frames fit in the channel of eight, so all of them can queue while the sender is stuck
    // in the held write.
    constexpr std::uint32_t burst = 7;
    for (std::uint32_t i = 2; i <= burst + 1; ++i) ASSERT_TRUE(rig.frames.first.try_send(frame(spaced + i)));
    // Read while the sender is blocked, so the difference covers just the work on the queued
    // frames.
    const auto piled_up = sleeps_of_thread("sender");
    ASSERT_TRUE(piled_up.has_value());
    release.set_value();
    // 30 + 7 + 2 = 39: the first frame, the spaced ones, the held one and the burst.
    ASSERT_TRUE(wait_for_counts(*rig.counts,
                                [](const voice_call::Counts& c) { return c.sent == spaced + burst + 2; }));
    // A sleep before each of the seven queued frames would exceed the allowance of three.
    const auto after_burst = sleeps_of_thread("sender");
    ASSERT_TRUE(after_burst.has_value());
    // The held write's own sleep may fall after the count was read, and the sender sleeps
    // once more when the channel is empty again.
    EXPECT_LE(*after_burst - *piled_up, 3u);
}

TEST(MediaTasks, OpusCrossesFromSenderToReceiver) {
    // The sender's track delivers straight into the receiver's remote track.
    auto remote = std::make_shared<webrtc_peer::RemoteTrack>();
    // The sink delivers the packet before it answers the write, so the receiver can be at work on
    // it while the sender has yet to count it.
    SenderRig sending([remote](std::vector<std::uint8_t> packet) {
        remote->deliver({TrackEvent::Kind::rtp, std::move(packet)});
        std::promise<error::Status> done;
        done.set_value({});
        return done.get_future();
    });
    auto counts = std::make_shared<voice_call::SharedCounts>();
    auto errors = channel::unbounded<std::string>();
    auto playback = channel::bounded<voice_call::PlaybackBlock>(12);
    auto receiver = voice_call::start_receiver(errors.first, playback.first, counts, remote);

    double energy = 0;
    std::size_t samples = 0;
    // Sends one frame and waits for its block before the next, so neither channel fills up and a
    // lost frame is reported by its number.
    for (std::uint32_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(sending.frames.first.try_send(frame(i)));
        auto block = playback.second.recv_for(5s);
        ASSERT_TRUE(block.has_value()) << "frame " << i << " never reached playback";
        // The first three blocks are received but left out of the sum; the remaining seven give
        // 6720 samples.
        if (i < 3) continue;  // the codec's start-up
        for (float x : *block) energy += double(x) * x;
        samples += block->size();
    }
    const double rms = std::sqrt(energy / double(samples));
    // A sine with peak 0.5 has an RMS of about 0.354. The tolerance of 0.1 allows for the codec's
    // loss but not for silence or a doubled level.
    EXPECT_NEAR(rms, 0.5 / std::numbers::sqrt2, 0.1);  // the tone's level survived the codec
    // The sink delivers before the sender has counted the write: wait for the count.
    EXPECT_TRUE(wait_for_counts(*sending.counts, [](const voice_call::Counts& k) { return k.sent == 10; }))
        << sending.counts->snapshot().sent;
    EXPECT_EQ(counts->snapshot().received, 10u);
    // Without concealment, the measured level comes from decoded audio and not from filled gaps.
    EXPECT_EQ(counts->snapshot().concealed, 0u);
    EXPECT_FALSE(errors.second.try_recv().has_value());
    EXPECT_FALSE(sending.errors.second.try_recv().has_value());
}

}  // namespace
