// The call audio thread against the in-memory server: exact packets in, exact frames out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "audio/voice_audio_call.h"
#include "platform/fake_audio.h"
#include "platform/task.h"

namespace {

using namespace std::chrono_literals;
using audio_device::Direction;

// One microphone and one output on a fresh in-memory server, with formats a test can replace to
// reach the direct, converting and refusing paths of the start. Changes to the server must be made
// before the audio starts if the start itself is to see them.
struct FakeSeat {
    FakeSeat(audio_device::WaveFormat mic_format = audio_device::plain_format(3, 1, 48000, 32),
             audio_device::WaveFormat out_format = audio_device::plain_format(3, 2, 48000, 32)) {
        server->add(Direction::capture, {"mic", "Mic", mic_format});
        server->add(Direction::render, {"out", "Phones", out_format});
    }
    // Writes 4-byte mono floats, so it suits the default microphone format and not the 16-bit
    // ones. It returns once the server's packet was consumed, which keeps successive feeds apart.
    // A failed assertion here leaves this method but not the calling test.
    void feed_float(std::size_t frames, float value) {
        fake_audio::FedPacket packet;
        packet.frames = static_cast<std::uint32_t>(frames);
        packet.bytes.resize(frames * 4);
        for (std::size_t i = 0; i < frames; ++i) std::memcpy(packet.bytes.data() + i * 4, &value, 4);
        server->feed("mic", std::move(packet));
        ASSERT_TRUE(server->wait_consumed("mic", 5s));
    }
    std::shared_ptr<fake_audio::Server> server = fake_audio::Server::make();
    voice_audio::Selection selection{{"mic", "Mic"}, {"out", "Phones"}};
};

TEST(CallAudioFake, MuteMidFrameEmptiesTheAccumulatorAndLaterFramesAreSilent) {
    FakeSeat seat;
    auto control = std::make_shared<call_privacy::Control>();
    auto audio = voice_audio::Audio::start_controlled(seat.selection, control, seat.server->connector());
    ASSERT_TRUE(audio) << audio.error().text();
    seat.feed_float(480, 0.5F);  // half a frame collected under word 0
    // Changes the control's word while 480 of the 960 samples of a frame are already collected.
    control->set_muted(true);
    seat.feed_float(960, 0.5F);  // seen with the changed word: released unread
    // Packets that wait in the same capture pass are released unread too; later ones are
    // muted zeros.
    auto frame = audio->frames.try_recv();
    // How many packets fall into the pass that releases them unread depends on timing, so packets
    // are fed until the first frame comes out, at most 50 times.
    for (int i = 0; i < 50 && !frame; ++i) {
        seat.feed_float(960, 0.5F);
        frame = audio->frames.recv_for(10ms);
    }
    ASSERT_TRUE(frame) << static_cast<int>(frame.error()) << " " << audio->error->get().value_or("-");
    EXPECT_EQ(frame->privacy_state, 5u);
    // Unlike frames dropped at a full channel, samples discarded by the mute do not advance the
    // timestamp: the first frame cut afterwards still starts at 0.
    EXPECT_EQ(frame->rtp_timestamp, 0u) << "the half frame before the mute was dropped, not cut";
    // A count of 960 zeros covers a whole frame; a leftover 0.5 from before the mute would lower
    // it.
    EXPECT_EQ(std::count(frame->samples.begin(), frame->samples.end(), 0.0F), 960);
    EXPECT_EQ(audio->frames.try_recv().error(), channel::RecvError::empty);
}

TEST(CallAudioFake, StereoSixteenBitDeviceIsUsedDirectly) {
    FakeSeat seat(audio_device::plain_format(1, 2, 48000, 16), audio_device::plain_format(1, 2, 48000, 16));
    auto audio = voice_audio::Audio::start(seat.selection, seat.server->connector());
    ASSERT_TRUE(audio) << audio.error().text();
    // Opened in the device's own format, so the mixing to mono and the scaling checked below
    // happen on our side, not in the server.
    EXPECT_EQ(seat.server->opened("mic")->format, audio_device::plain_format(1, 2, 48000, 16));
    fake_audio::FedPacket packet;
    packet.frames = 960;
    // Each stereo frame is 4 bytes, low byte first: 16384 on the left, 0 on the right. 16384 /
    // 32768 is 0.5, and the mean with the silent channel is 0.25.
    for (int i = 0; i < 960; ++i)
        for (std::int16_t v : {std::int16_t{16384}, std::int16_t{0}})
            packet.bytes.insert(packet.bytes.end(), {std::byte(v & 0xFF), std::byte(v >> 8)});
    seat.server->feed("mic", std::move(packet));
    auto frame = audio->frames.recv_for(5s);
    ASSERT_TRUE(frame);
    EXPECT_FLOAT_EQ(frame->samples[500], 0.25F) << "the mean of both channels";

    // 2880 samples are 60 ms at 48 kHz, the depth that lets playback start; a shorter block would
    // stay queued and nothing would be heard.
    ASSERT_TRUE(audio->playback.try_send(voice_audio::Block(2880, 0.5F)));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    std::vector<std::byte> out;
    auto loud = [&] {
        // Takes a new snapshot on each call and steps by one 4-byte stereo frame past the silence
        // before the block. The first frame whose left sample is 0x4000 decides the result by its
        // right sample.
        out = seat.server->rendered("out");
        for (std::size_t at = 0; at + 4 <= out.size(); at += 4)
            if (out[at] == std::byte(0x00) && out[at + 1] == std::byte(0x40))  // 16384 = 0.5 * 32767 rounded
                return std::memcmp(&out[at], &out[at + 2], 2) == 0;
        return false;
    };
    while (!loud() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(loud()) << "the same sample on both channels";
}

// The left channel of a float stereo output, after checking that both channels agree.
std::vector<float> played(fake_audio::Server& server, const std::string& id) {
    auto bytes = server.rendered(id);
    // One frame is two 4-byte floats, so 8 bytes give one entry; the mismatch check below is
    // non-fatal and names the frame.
    std::vector<float> left(bytes.size() / 8);
    for (std::size_t i = 0; i < left.size(); ++i) {
        float right = 0;
        std::memcpy(&left[i], bytes.data() + i * 8, 4);
        std::memcpy(&right, bytes.data() + i * 8 + 4, 4);
        EXPECT_EQ(left[i], right) << i;
    }
    return left;
}

// Waits (bounded) until `done` holds for what the output has played so far.
std::vector<float> played_until(fake_audio::Server& server, const std::string& id,
                                const std::function<bool(const std::vector<float>&)>& done) {
    // On a timeout the last snapshot is returned all the same, so a caller has to check the
    // condition again on the result.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    auto out = played(server, id);
    while (!done(out) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
        out = played(server, id);
    }
    return out;
}

std::size_t count_of(const std::vector<float>& samples, float value) {
    // Exact comparison works because the tests send fractions with a power of two below the line,
    // which a float holds without rounding.
    return static_cast<std::size_t>(std::count(samples.begin(), samples.end(), value));
}

TEST(CallAudioFake, PlaybackResumesAfterAGapOnlyWith60msQueued) {
    FakeSeat seat;
    // Without sidetone the output holds the remote samples alone, so they can be counted by value.
    // The setting is shared by the whole process and is set before the audio thread starts.
    voice_audio::SIDETONE = 0;
    auto audio = voice_audio::Audio::start(seat.selection, seat.server->connector());
    ASSERT_TRUE(audio) << audio.error().text();

    ASSERT_TRUE(audio->playback.try_send(voice_audio::Block(2880, 0.5F)));
    auto out = played_until(*seat.server, "out", [](auto& o) { return count_of(o, 0.5F) == 2880; });
    ASSERT_EQ(count_of(out, 0.5F), 2880u) << "60 ms queued is enough to start";

    // The queue has run dry: 2879 samples wait, however many passes go by.
    ASSERT_TRUE(audio->playback.try_send(voice_audio::Block(2879, 0.25F)));
    // Measured from the snapshot taken before the second block was sent: 9600 more output samples
    // are 200 ms in which 2879 queued samples, one short of 60 ms, must stay silent.
    const std::size_t sent_at = out.size();
    out = played_until(*seat.server, "out", [&](auto& o) { return o.size() >= sent_at + 9600; });
    ASSERT_GE(out.size(), sent_at + 9600);
    EXPECT_EQ(count_of(out, 0.25F), 0u);

    // The single missing sample brings the queue to 2880 and releases the whole of it.
    ASSERT_TRUE(audio->playback.try_send(voice_audio::Block(1, 0.25F)));
    out = played_until(*seat.server, "out", [](auto& o) { return count_of(o, 0.25F) == 2880; });
    ASSERT_EQ(count_of(out, 0.25F), 2880u);
    auto first = std::find(out.begin(), out.end(), 0.25F);
    // The assertion on the count guarantees that at least 2880 samples follow `first`, so the
    // range stays inside `out`; a gap within the run would lower the count.
    EXPECT_EQ(std::count(first, first + 2880, 0.25F), 2880) << "played in one run";
    EXPECT_FALSE(audio->error->get());
}

TEST(CallAudioFake, AQueueOverTheLimitKeepsItsNewest100ms) {
    FakeSeat seat;
    voice_audio::SIDETONE = 0;
    auto audio = voice_audio::Audio::start(seat.selection, seat.server->connector());
    ASSERT_TRUE(audio) << audio.error().text();
    // 9601 samples are one more than 200 ms. Each gets its own nonzero value, from 1 / 16384 to
    // 9601 / 16384, so what is heard shows exactly which samples survived and in what order.
    voice_audio::Block block(9601);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i + 1) / 16384.0F;
    ASSERT_TRUE(audio->playback.try_send(block));
    // The last sample of the block is the last to be played, so once it is heard nothing of the
    // block is still to come.
    auto out = played_until(*seat.server, "out", [&](auto& o) { return count_of(o, block.back()) == 1; });
    std::vector<float> heard;
    std::copy_if(out.begin(), out.end(), std::back_inserter(heard), [](float v) { return v != 0.0F; });
    // After the silence is filtered out, the run must go from 4802 / 16384 to 9601 / 16384: 4800
    // samples, 100 ms, with the older 4801 gone.
    EXPECT_EQ(heard, std::vector<float>(block.end() - 4800, block.end()));
}

// The receiver's pace: a 20 ms block every 20 ms, every sample of block k holding k / 4096.
class PacedRemote {
  public:
    explicit PacedRemote(channel::Sender<voice_audio::Block> playback)
        : task_([this, playback = std::move(playback)](std::stop_token stop) mutable {
              // The deadline is advanced by 20 ms per block instead of being taken from the clock,
              // so sleeps do not add up to drift, and after a hold it lies in the past until the
              // owed blocks are out.
              auto next = std::chrono::steady_clock::now();
              // Counting starts at 1 because delay_in_blocks takes a sample of 0 for silence.
              for (int k = 1; !stop.stop_requested(); ++k) {
                  // A held remote sends nothing meanwhile and then every block it owes at once.
                  if (const auto held = hold_ms_.exchange(0); held > 0)
                      if (!task::sleep_for(stop, std::chrono::milliseconds(held))) return;
                  (void)playback.try_send(voice_audio::Block(960, static_cast<float>(k) / 4096.0F));
                  // Published after the send, so a reader can briefly hear block k while sent()
                  // still says k - 1; the median in delay_in_blocks absorbs such a sample.
                  sent_.store(k);
                  next += 20ms;
                  if (!task::sleep_until(stop, next)) return;
              }
          }) {}
    int sent() const { return sent_.load(); }
    // The far seat or the network stalls once for `duration`.
    void hold(std::chrono::milliseconds duration) { hold_ms_.store(static_cast<int>(duration.count())); }

  private:
    std::atomic<int> sent_{0};
    // Taken with an exchange to 0, so one request stalls the task once; a second request made
    // before that replaces the first instead of adding to it.
    std::atomic<int> hold_ms_{0};
    task::Task task_;  // last: stopped before the counter goes
};

// How many blocks behind the newest sent one the device plays: the median over 300 ms.
double delay_in_blocks(fake_audio::Server& server, const PacedRemote& remote) {
    std::vector<double> seen;
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until) {
        const int sent = remote.sent();
        const auto at = server.playing_at("out");
        const auto out = played(server, "out");
        // Multiplying by 4096 turns the sample back into its block number: with 20 blocks sent and
        // 17 / 4096 playing, the delay is 3 blocks, or 60 ms. Silence and positions beyond the
        // snapshot carry no number and are skipped.
        if (at < out.size() && out[at] != 0.0F) seen.push_back(sent - out[at] * 4096.0F);
        std::this_thread::sleep_for(5ms);
    }
    // Hearing nothing but silence yields a huge delay, so it fails the upper bounds the callers
    // set instead of passing as no delay.
    if (seen.empty()) return 1e9;
    // Only the middle element has to be in its sorted place; with an even count this is the upper
    // of the two middle values.
    std::nth_element(seen.begin(), seen.begin() + static_cast<long>(seen.size() / 2), seen.end());
    return seen[seen.size() / 2];
}

// A pass that comes 100 ms late finds the device run dry: that costs a gap in the sound, and
// the remote audio that kept arriving meanwhile must not stay queued as extra delay.
TEST(CallAudioFake, AStalledPassCostsAGapButNoLastingDelay) {
    FakeSeat seat;
    voice_audio::SIDETONE = 0;
    auto audio = voice_audio::Audio::start(seat.selection, seat.server->connector());
    ASSERT_TRUE(audio) << audio.error().text();
    PacedRemote remote(audio->playback);
    std::this_thread::sleep_for(300ms);
    const double before = delay_in_blocks(*seat.server, remote);
    ASSERT_LT(before, 10.0) << "the remote audio is heard";
    // Taken after the start-up phase, so the later comparison counts the stall and not what
    // happened before it.
    const auto underruns_before = audio->counters->underruns.load();

    seat.server->stall("out", 100ms);
    std::this_thread::sleep_for(200ms);
    const double after = delay_in_blocks(*seat.server, remote);
    // The 100 ms stall equals 5 blocks of remote audio; had they stayed queued, the delay would
    // have grown by far more than the 1.5 blocks allowed here.
    EXPECT_LE(after, before + 1.5) << "before " << before << " blocks, after " << after;
    EXPECT_GT(audio->counters->underruns.load(), underruns_before);
    EXPECT_GT(audio->counters->skipped_samples.load(), 0u);
    EXPECT_FALSE(audio->error->get());
}

// Remote audio that comes 100 ms late lets the queue run dry, then arrives all at once: that
// costs a gap in the sound, and the burst must not stay queued as extra delay.
TEST(CallAudioFake, LateRemoteAudioCostsAGapButNoLastingDelay) {
    FakeSeat seat;
    voice_audio::SIDETONE = 0;
    auto audio = voice_audio::Audio::start(seat.selection, seat.server->connector());
    ASSERT_TRUE(audio) << audio.error().text();
    PacedRemote remote(audio->playback);
    std::this_thread::sleep_for(300ms);
    const double before = delay_in_blocks(*seat.server, remote);
    ASSERT_LT(before, 10.0) << "the remote audio is heard";

    // Each round holds the remote for 5 blocks and leaves about 300 ms to recover. Three rounds
    // would pile up 15 blocks if the bursts stayed queued, and each must empty the queue once,
    // hence the three dry runs expected below.
    for (int stall = 0; stall < 3; ++stall) {
        remote.hold(100ms);
        std::this_thread::sleep_for(400ms);
    }
    const double after = delay_in_blocks(*seat.server, remote);
    EXPECT_LE(after, before + 1.5) << "before " << before << " blocks, after " << after;
    EXPECT_GE(audio->counters->dry_runs.load(), 3u);
    EXPECT_GT(audio->counters->skipped_samples.load(), 0u);
    // Two different shortages: a dry run is the remote queue running empty, while an underrun is
    // the device getting no samples in time. A late remote must cause the first alone.
    EXPECT_EQ(audio->counters->underruns.load(), 0u) << "the device itself never ran dry";
    EXPECT_FALSE(audio->error->get());
}

// A burst of remote audio at the start of a call (the far seat's first packets, queued while
// the call set up) would otherwise stay queued, as extra delay, for the rest of the call.
TEST(CallAudioFake, AStartUpBurstSettlesToTheUsualDelay) {
    FakeSeat seat;
    voice_audio::SIDETONE = 0;
    auto audio = voice_audio::Audio::start(seat.selection, seat.server->connector());
    ASSERT_TRUE(audio) << audio.error().text();
    // Eight blocks are 7680 samples, 160 ms, so they stay below the 9601 that
    // AQueueOverTheLimitKeepsItsNewest100ms sees cut. Their value reads as block 0.5 in
    // delay_in_blocks, older than any paced block.
    for (int k = 0; k < 8; ++k) ASSERT_TRUE(audio->playback.try_send(voice_audio::Block(960, 1.0F / 8192)));
    PacedRemote remote(audio->playback);
    std::this_thread::sleep_for(300ms);
    const double burst = delay_in_blocks(*seat.server, remote);
    EXPECT_GE(burst, 8.0) << "the burst is heard first";

    // Time for the queue to shrink to its usual depth while the paced blocks keep coming.
    std::this_thread::sleep_for(1500ms);
    const double settled = delay_in_blocks(*seat.server, remote);
    // A queue that starts at the resume depth plays 2 to 3 blocks behind, the device one more.
    EXPECT_LE(settled, 4.5) << "with the burst " << burst << " blocks, then " << settled;
    EXPECT_GE(audio->counters->settles.load(), 1u);
    // Right before each frame the settled queue holds the settle depth, give or take a pass.
    std::size_t lowest = SIZE_MAX;
    for (const auto until = std::chrono::steady_clock::now() + 300ms;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms))
        lowest = std::min<std::size_t>(lowest, audio->counters->queued_samples.load());
    // 240 samples are 5 ms at 48 kHz, the tolerance for where in a pass the count was read.
    EXPECT_LE(lowest, voice_audio::playback_settle_depth + 240);
    EXPECT_EQ(audio->counters->dry_runs.load(), 0u) << "settling leaves room for the remote's jitter";
    EXPECT_FALSE(audio->error->get());
}

// A profile or a debugger shows the audio thread by its name.
TEST(CallAudioFake, TheAudioThreadCarriesItsName) {
    FakeSeat seat;
    auto audio = voice_audio::Audio::start(seat.selection, seat.server->connector());
    ASSERT_TRUE(audio) << audio.error().text();
    std::vector<std::string> names;
    // Linux lists each thread of the process as a directory here, with the thread's name in its
    // comm file. `audio` must stay in scope during the walk, or its thread would be gone.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "audio"), 1);
}

TEST(CallAudioFake, OtherRatesAreConvertedToMonoFloat) {
    FakeSeat seat(audio_device::plain_format(1, 2, 44100, 16));
    auto audio = voice_audio::Audio::start(seat.selection, seat.server->connector());
    ASSERT_TRUE(audio) << audio.error().text();
    auto opened = seat.server->opened("mic");
    ASSERT_TRUE(opened);
    // 44100 Hz does not match the call's 48000 Hz, so the server is asked to convert and the
    // stream is opened as mono float, not in the device's format.
    EXPECT_TRUE(opened->convert);
    EXPECT_EQ(opened->format, audio_device::plain_format(3, 1, 48000, 32));
    // 48000 frames of one 4-byte sample per second.
    EXPECT_EQ(opened->format.avg_bytes_per_sec, 192000u);
}

TEST(CallAudioFake, StartFailures) {
    struct Case {
        std::function<void(fake_audio::Server&)> arrange;
        std::string text;
    };
    const Case cases[] = {
        {[](auto& s) { s.remove("mic"); },
         "Selected device unavailable: Mic. Choose it again in Audio settings."},
        {[](auto& s) {
             // With both devices missing, the microphone is the one reported.
             s.remove("mic");
             s.remove("out");
         },
         "Selected device unavailable: Mic. Choose it again in Audio settings."},
        {[](auto& s) {
             // The device still exists but its flag is false, which gives the short text without
             // the advice to choose again. The case relies on the later entry for an id taking
             // effect over the one FakeSeat added.
             s.add(Direction::render, {"out", "Phones", audio_device::plain_format(3, 2, 48000, 32), false});
         },
         "Selected device unavailable: Phones"},
        {[](auto& s) {
             // A rate of 0 is refused with the device's name before anything is opened with it.
             s.add(Direction::capture, {"mic", "Mic", audio_device::plain_format(3, 1, 0, 32)});
         },
         "Mic reports an invalid sample rate"},
        {[](auto& s) {
             // The first argument is the format tag, which the text repeats as four hexadecimal
             // digits.
             s.add(Direction::capture, {"mic", "Mic", audio_device::plain_format(6, 1, 8000, 8)});
         },
         "MIX_FORMAT_TAG_UNSUPPORTED=0x0006"},
        {[](auto& s) { s.fail("out", "Device or resource busy (25)"); },
         "Audio initialization failed for Phones: Device or resource busy (25)"},
        {[](auto& s) {
             // The same kind of refusal reads differently once the rates differ: the text then
             // speaks of conversion and names both rates, where the failing output above is a
             // plain initialization error.
             s.add(Direction::capture, {"mic", "Mic", audio_device::plain_format(1, 2, 44100, 16)});
             s.fail("mic", "Invalid argument (3)");
         },
         "Audio conversion initialization failed for Mic (device 44100 Hz, call 48000 Hz): Invalid argument "
         "(3)"},
    };
    for (const auto& c : cases) {
        // A new seat for each case, since what `arrange` removes, replaces or fails stays that way
        // on its server.
        FakeSeat seat;
        c.arrange(*seat.server);
        auto audio = voice_audio::Audio::start(seat.selection, seat.server->connector());
        ASSERT_FALSE(audio) << c.text;
        EXPECT_EQ(audio.error().text(), c.text);
    }
}

TEST(CallAudioFake, StoppedWordSpawnsNothing) {
    FakeSeat seat;
    auto audio = voice_audio::Audio::start_controlled(
        seat.selection, std::make_shared<call_privacy::Control>(2), seat.server->connector());
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error().text(), "Audio start cancelled");
    // The start is refused before the server is asked for a stream, so the microphone was never
    // opened.
    EXPECT_FALSE(seat.server->opened("mic"));
}

TEST(CallAudioFake, FailingDeviceFillsTheErrorSlotAndClosesFrames) {
    FakeSeat seat;
    auto audio = voice_audio::Audio::start(seat.selection, seat.server->connector());
    ASSERT_TRUE(audio);
    // Failing after a successful start reaches the running thread, so the server's text arrives
    // through the error slot as it is, without the prefix a failed start puts before it.
    seat.server->fail("mic", "Entity killed (12)");
    EXPECT_EQ(audio->frames.recv_for(5s).error(), channel::RecvError::closed);
    EXPECT_EQ(audio->error->get(), "Entity killed (12)");
}

TEST(CallAudioFake, ServerThatNeverAnswersFailsTheStartWithinTheWait) {
    audio_device::Connect hanging =
        [](std::stop_token stop) -> error::Result<std::unique_ptr<audio_device::Backend>> {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        // The predicate is never true, so a stop request is the one thing that ends this wait; the
        // start has to make it when its time is up.
        never.wait(lock, stop, [] { return false; });
        return error::fail("Audio server wait cancelled");
    };
    auto began = std::chrono::steady_clock::now();
    auto audio = voice_audio::Audio::start({{"mic", "Mic"}, {"out", "Phones"}}, hanging);
    ASSERT_FALSE(audio);
    // The caller gets the start's own text, not the one the cancelled connect returns.
    EXPECT_EQ(audio.error().text(), "Audio initialization failed");
    // The failure must come from the wait running out, not from an earlier refusal.
    EXPECT_GE(std::chrono::steady_clock::now() - began, voice_audio::start_wait_s);
}

}  // namespace
