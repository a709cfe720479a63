// The call audio, the listing and the ring tone on the test audio server, with real streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "audio/voice_audio_call.h"
#include "audio/voice_audio_ring.h"
#include "pulse_fixture.h"

namespace {

using namespace std::chrono_literals;
using pulse_fixture::rms;

// One 10 s deadline covers the whole batch, not each frame. A timeout or a closed channel ends the
// loop early and the caller gets fewer frames than it asked for, so callers check the size before
// they index.
std::vector<live_audio::LiveFrame> take_frames(voice_audio::Audio& audio, std::size_t count) {
    std::vector<live_audio::LiveFrame> frames;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (frames.size() < count) {
        auto frame = audio.frames.recv_until(deadline);
        if (!frame) break;
        frames.push_back(std::move(*frame));
    }
    return frames;
}

TEST(AudioServer, ListsDevicesInServerOrderWithoutMonitors) {
    pulse_fixture::Devices devices;
    auto listed = voice_audio::devices();
    ASSERT_TRUE(listed) << listed.error().text();
    auto& [inputs, outputs] = *listed;
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), devices.microphone), inputs.end());
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), devices.speaker), outputs.end());
    // PulseAudio names a sink's loopback source after the sink with ".monitor" appended, so such
    // an id among the inputs would offer the speaker's own output as a microphone.
    for (const auto& input : inputs) EXPECT_EQ(input.id.find(".monitor"), std::string::npos) << input.id;
    // Our speaker was loaded after the feed's sink of the server's own seats.
    auto seat =
        std::find_if(outputs.begin(), outputs.end(), [](auto& e) { return e.id == "seat_a_speaker"; });
    auto ours = std::find(outputs.begin(), outputs.end(), devices.speaker);
    // The seat sink exists on some servers and not on others. Without it there is nothing to
    // compare, and the order check is skipped.
    if (seat != outputs.end()) {
        EXPECT_LT(seat, ours);
    }
}

TEST(AudioServer, ToneArrivesAsFramesWithRisingTimestamps) {
    pulse_fixture::Devices devices;
    pulse_fixture::Feeder feeder(devices.feed, pulse_fixture::sine(1000, 0.5));
    auto audio = voice_audio::Audio::start(devices.selection());
    ASSERT_TRUE(audio) << audio.error().text();
    // Forty frames of 960 samples are 800 ms of sound at 48 kHz.
    auto frames = take_frames(*audio, 40);
    ASSERT_EQ(frames.size(), 40u);
    // Starts at 1 because each frame is compared with the one before it.
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].samples.size(), 960u);
        // Timestamps count samples and stay on the 960 grid. The next check asks for a rise, not
        // for exactly 960 more, so a skipped frame passes while a repeated or reordered one fails.
        EXPECT_EQ(frames[i].rtp_timestamp % 960, 0u);
        EXPECT_GT(frames[i].rtp_timestamp, frames[i - 1].rtp_timestamp);
        EXPECT_GE(frames[i].captured_at, frames[i - 1].captured_at);
        // Zero means not muted, not stopped and no mute change so far.
        EXPECT_EQ(frames[i].privacy_state, 0u);
    }
    // The level is judged from frame 20 on, 400 ms in, so a tone that starts late does not count
    // against it. A sine of amplitude 0.5 has an RMS of about 0.354.
    for (std::size_t i = 20; i < frames.size(); ++i)
        EXPECT_NEAR(rms(frames[i].samples.data(), 960), 0.5 / std::sqrt(2.0), 0.03) << i;
    EXPECT_FALSE(audio->error->get());
}

TEST(AudioServer, PlaybackBlocksComeOutOfTheSpeaker) {
    pulse_fixture::Devices devices;
    // The microphone hears pure zeros, so whatever is loud at the speaker must come from the
    // blocks sent below.
    pulse_fixture::Feeder feeder(devices.feed, [](std::uint64_t) { return 0.0F; });
    auto audio = voice_audio::Audio::start(devices.selection());
    ASSERT_TRUE(audio) << audio.error().text();
    // A monitor records only once its sink plays: the call audio plays silence from the start.
    pulse_fixture::Recorder recorder(devices.speaker.id + ".monitor");
    // Waiting for the first 960 samples proves that the recorder is running before any tone is
    // sent.
    ASSERT_GE(recorder.wait_for(960).size(), 960u);
    auto tone = pulse_fixture::sine(500, 0.3);
    auto next = std::chrono::steady_clock::now();
    // The index runs on across blocks, so the sine keeps its phase at every block border instead
    // of starting over.
    std::uint64_t index = 0;
    for (int block = 0; block < 60; ++block) {
        voice_audio::Block samples(960);
        for (auto& s : samples) s = tone(index++);
        // The one second limit turns a playback queue that has stopped draining into a failure
        // instead of a hang.
        ASSERT_TRUE(audio->playback.send_until(std::move(samples), std::chrono::steady_clock::now() + 1s));
        // The wake time advances from the previous one, not from now, so time spent sending does
        // not add up over the 60 blocks, which last 1.2 s in all.
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
    // The count is for the whole recording, so this asks for 100 ms beyond what is already there
    // and lets the last queued blocks play out.
    auto heard = recorder.wait_for(recorder.samples().size() + 4800);
    double loudest = 0;
    // When the tone reaches the monitor is not known, so a 100 ms window slides over the recording
    // in 20 ms steps and the loudest one counts. Full tone gives 0.3 / sqrt(2), about 0.212.
    for (std::size_t at = 0; at + 4800 <= heard.size(); at += 960)
        loudest = std::max(loudest, rms(heard.data() + at, 4800));
    EXPECT_NEAR(loudest, 0.3 / std::sqrt(2.0), 0.02);
    EXPECT_FALSE(audio->error->get());
}

TEST(AudioServer, SidetoneAddsTheMicrophoneAtItsLevelAndNothingWhileMuted) {
    pulse_fixture::Devices devices;
    voice_audio::SIDETONE = 20;
    pulse_fixture::Feeder feeder(devices.feed, pulse_fixture::sine(700, 0.5));
    pulse_fixture::Recorder recorder(devices.speaker.id + ".monitor");
    // The test keeps its own reference to the control, so it can mute while the audio runs.
    auto control = std::make_shared<call_privacy::Control>();
    auto audio = voice_audio::Audio::start_controlled(devices.selection(), control);
    ASSERT_TRUE(audio) << audio.error().text();
    auto heard = recorder.wait_for(48000);
    ASSERT_GE(heard.size(), 48000u);
    // Measures the last 200 ms, well clear of the start. The level is a percentage: 20 turns the
    // amplitude of 0.5 into 0.1, an RMS of about 0.071.
    EXPECT_NEAR(rms(heard.data() + heard.size() - 9600, 9600), 0.2 * 0.5 / std::sqrt(2.0), 0.01);

    control->set_muted(true);
    // The recording is one growing buffer, so this is an index into it: 200 ms after the last
    // sample seen before the mute. The half second that follows must be silent.
    auto muted_from = heard.size() + 9600;  // allow what was already queued to drain
    heard = recorder.wait_for(muted_from + 24000);
    ASSERT_GE(heard.size(), muted_from + 24000);
    EXPECT_LT(rms(heard.data() + muted_from, 24000), 0.001);

    // Later frames are silent and carry the new word.
    while (audio->frames.try_recv()) {
    }
    // The queue was emptied just above because it could still hold frames captured before the
    // mute, which carry the old word.
    auto frames = take_frames(*audio, 3);
    ASSERT_EQ(frames.size(), 3u);
    for (auto& frame : frames) {
        // The first mute adds 4 for the change and sets bit 0, which makes 5.
        EXPECT_EQ(frame.privacy_state, 5u);
        // An exact zero is required here, unlike at the speaker: even faint microphone sound in a
        // muted frame fails.
        EXPECT_EQ(rms(frame.samples.data(), 960), 0.0);
    }
}

TEST(AudioServer, DeviceThatDisappearsFillsTheErrorSlotAndEndsTheThread) {
    pulse_fixture::Devices devices;
    pulse_fixture::Feeder feeder(devices.feed, pulse_fixture::sine(300, 0.2));
    auto audio = voice_audio::Audio::start(devices.selection());
    ASSERT_TRUE(audio) << audio.error().text();
    // Three frames show that the streams are running, so the removal below hits a live call and
    // not one still starting.
    ASSERT_EQ(take_frames(*audio, 3).size(), 3u);
    pulse_fixture::pactl({"unload-module", devices.speaker_module});
    devices.speaker_module.clear();
    // The frame channel closes when the thread ends: drain until then.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Starts as a timeout, so a loop that runs out of time without seeing the channel close fails
    // the check below.
    channel::RecvError ended = channel::RecvError::timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto frame = audio->frames.recv_until(deadline);
        if (!frame) {
            ended = frame.error();
            break;
        }
    }
    EXPECT_EQ(ended, channel::RecvError::closed);
    // The error is read once, with no waiting, so it has to be in the slot before the frame
    // channel closes.
    auto text = audio->error->get();
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->ends_with(")")) << *text;
}

TEST(AudioServer, ADeviceGoneSinceItWasFoundIsNotActive) {
    pulse_fixture::Devices devices;
    auto backend = pulse_audio::connect();
    ASSERT_TRUE(backend) << backend.error().text();
    auto endpoint = (*backend)->endpoint(audio_device::Direction::render, devices.speaker.id);
    ASSERT_TRUE(endpoint) << endpoint.error().text();
    // Comparing with true checks two things at once: the query succeeded and the answer was yes.
    EXPECT_EQ((*endpoint)->active(), true);
    // The endpoint object is kept while its device goes away, so the next query asks about a sink
    // the server no longer has.
    pulse_fixture::pactl({"unload-module", devices.speaker_module});
    devices.speaker_module.clear();
    auto active = (*endpoint)->active();
    ASSERT_TRUE(active) << "not an error: " << active.error().text();
    // The dereference matters. The result itself tests true whenever the query succeeded, and the
    // answer is the bool inside it.
    EXPECT_FALSE(*active);
}

TEST(AudioServer, StartFailsForAMissingDevice) {
    pulse_fixture::Devices devices;
    auto selection = devices.selection();
    // Only the output is replaced, so the input cannot be the cause of the failure. The message
    // must show the stored name, not the id.
    selection.output = {"no_such_sink", "Old Headphones"};
    auto audio = voice_audio::Audio::start(selection);
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error().text(),
              "Selected device unavailable: Old Headphones. Choose it again in Audio settings.");
}

// The streams answer most polls from what the server last told them, without asking it.
// Polling alone must still see the device drain a full render stream, and see each
// capture packet as it comes, for as long as the streams run.
TEST(AudioServer, PollsAloneSeeRenderRoomAndCapturePacketsAsTheyCome) {
    pulse_fixture::Devices devices;
    pulse_fixture::Feeder feeder(devices.feed, pulse_fixture::sine(1000, 0.5));
    auto backend = pulse_audio::connect();
    ASSERT_TRUE(backend) << backend.error().text();
    // Mono 32-bit float, so one frame is one float and frame counts equal sample counts.
    const auto format = audio_device::plain_format(audio_device::tag_ieee_float, 1, 48000, 32);
    auto speaker = (*backend)->endpoint(audio_device::Direction::render, devices.speaker.id);
    ASSERT_TRUE(speaker) << speaker.error().text();
    auto render = (*speaker)->open_render({format, 20ms, false});
    ASSERT_TRUE(render) << render.error().text();
    auto microphone = (*backend)->endpoint(audio_device::Direction::capture, devices.microphone.id);
    ASSERT_TRUE(microphone) << microphone.error().text();
    auto capture = (*microphone)->open_capture({format, 5ms, false});
    ASSERT_TRUE(capture) << capture.error().text();
    ASSERT_TRUE((*render)->start());
    ASSERT_TRUE((*capture)->start());
    auto& out = **render;
    auto& in = **capture;

    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int refills = 0;
    std::uint64_t captured = 0;
    // Runs until both goals are met: 20 refills and 9600 captured frames, which are 200 ms at 48
    // kHz. The deadline bounds it when one stream stalls.
    while ((refills < 20 || captured < 48000 / 5) && std::chrono::steady_clock::now() < deadline) {
        auto padding = out.current_padding();
        ASSERT_TRUE(padding) << padding.error().text();
        // Padding is what is queued and not yet played. Both numbers are unsigned, so a padding
        // above the buffer size would wrap the subtraction below into a huge request.
        ASSERT_LE(*padding, out.buffer_size());
        if (*padding < out.buffer_size()) {
            const std::uint32_t frames = out.buffer_size() - *padding;
            ASSERT_TRUE(out.get_buffer(frames));
            ASSERT_TRUE(out.release_buffer(frames, true));
            // The released frames must count at once, without waiting for the server to report
            // them.
            auto full = out.current_padding();
            ASSERT_TRUE(full) << full.error().text();
            EXPECT_EQ(*full, out.buffer_size());
            ++refills;
        }
        // Takes every waiting packet before sleeping, since several may have arrived since the
        // last poll. Each is released before the next is asked for.
        for (;;) {
            auto waiting = in.next_packet_size();
            ASSERT_TRUE(waiting) << waiting.error().text();
            if (*waiting == 0) break;
            auto packet = in.get_buffer();
            ASSERT_TRUE(packet) << packet.error().text();
            EXPECT_EQ(packet->frames, *waiting);
            captured += packet->frames;
            ASSERT_TRUE(in.release_buffer(packet->frames));
        }
        // Shorter than the 5 ms and 20 ms the streams are opened with, so polling keeps up with
        // both.
        std::this_thread::sleep_for(3ms);
    }
    // Twenty refills of a 20 ms stream and 200 ms of microphone within the deadline: neither
    // stream went quiet while nobody but the poll asked.
    EXPECT_GE(refills, 20);
    EXPECT_GE(captured, 48000u / 5);
}

// The render buffer is the server's own memory: a buffer taken again replaces the first one,
// and a release queues exactly the frames it names, whole or in part.
TEST(AudioServer, ARenderReleaseQueuesExactlyTheFramesItNames) {
    pulse_fixture::Devices devices;
    auto backend = pulse_audio::connect();
    ASSERT_TRUE(backend) << backend.error().text();
    const auto format = audio_device::plain_format(audio_device::tag_ieee_float, 1, 48000, 32);
    auto speaker = (*backend)->endpoint(audio_device::Direction::render, devices.speaker.id);
    ASSERT_TRUE(speaker) << speaker.error().text();
    auto render = (*speaker)->open_render({format, 20ms, false});
    ASSERT_TRUE(render) << render.error().text();
    ASSERT_TRUE((*render)->start());
    auto& out = **render;

    struct Case {
        bool taken_twice;
        std::uint32_t released_of_8;  // eighths of the room
    };
    // Covers a full release, a half release after the buffer was taken twice, and a small partial
    // release. The stream is the same throughout, so each case starts with what the previous one
    // left queued.
    for (const Case& test : {Case{false, 8}, Case{true, 4}, Case{false, 1}}) {
        // Wait for room; the frames released before play out meanwhile.
        std::uint32_t padding = out.buffer_size();
        // Padding starts at the full buffer size, so the loop asks the stream at least once. It
        // ends when half the buffer is free or after 5 s, and the assertion after it tells the two
        // apart.
        for (auto deadline = std::chrono::steady_clock::now() + 5s;
             padding > out.buffer_size() / 2 && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(3ms);
            auto now = out.current_padding();
            ASSERT_TRUE(now) << now.error().text();
            padding = *now;
        }
        ASSERT_LE(padding, out.buffer_size() / 2);
        const std::uint32_t room = out.buffer_size() - padding;
        auto buffer = out.get_buffer(room);
        ASSERT_TRUE(buffer) << buffer.error().text();
        ASSERT_EQ(buffer->size(), room * sizeof(float));
        if (test.taken_twice) {
            // Taken again with no release in between. The second buffer must have the full size
            // and is the one written to.
            buffer = out.get_buffer(room);
            ASSERT_TRUE(buffer) << buffer.error().text();
            ASSERT_EQ(buffer->size(), room * sizeof(float));
        }
        std::fill_n(reinterpret_cast<float*>(buffer->data()), room, 0.25F);
        // With a buffer of 960 frames and 240 queued, the room is 720; one eighth releases 90, and
        // the padding must then read 330. The division rounds down.
        const std::uint32_t released = room * test.released_of_8 / 8;
        ASSERT_TRUE(out.release_buffer(released, false));
        auto after = out.current_padding();
        ASSERT_TRUE(after) << after.error().text();
        EXPECT_EQ(*after, padding + released) << "twice " << test.taken_twice << ", released " << released;
    }
}

TEST(AudioServer, RingToneCadenceOnANullSink) {
    pulse_fixture::Devices devices;
    pulse_fixture::Recorder recorder(devices.speaker.id + ".monitor");
    // Gives the recorder time to attach before the ring starts, so the first burst is not cut off.
    std::this_thread::sleep_for(100ms);
    auto ring = voice_audio::RingOutput::start(devices.speaker, 100);
    // Asks for 3.3 s: one 3 s cycle and some room for a late start.
    auto heard = recorder.wait_for(48000 * 33 / 10, 15s);
    ASSERT_FALSE(ring.error()) << *ring.error();
    ASSERT_GE(heard.size(), 48000u * 3);

    // Loudness per 10 ms; the tone is found at its first loud stretch, which the 10 ms
    // rise puts up to one stretch late, hence the margins below.
    std::vector<double> level;
    for (std::size_t at = 0; at + 480 <= heard.size(); at += 480)
        level.push_back(rms(heard.data() + at, 480));
    // Two tones of 0.16 together have an RMS of 0.16, but they beat 40 times a second, and a 10 ms
    // stretch around a dip falls to about 0.08. The threshold of 0.05 stays below that.
    auto first = std::find_if(level.begin(), level.end(), [](double v) { return v > 0.05; });
    ASSERT_NE(first, level.end());
    const std::size_t start = first - level.begin();
    // The checks below index up to 294 stretches past the start, so a whole cycle must have been
    // recorded after it.
    ASSERT_GE(level.size(), start + 300);
    auto loud = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = start + from; i < start + to; ++i)
            if (level[i] < 0.05) return false;
        return true;
    };
    auto quiet = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = start + from; i < start + to; ++i)
            if (level[i] > 0.001) return false;
        return true;
    };
    // In stretches of 10 ms the cycle is loud from 0 to 50, quiet to 70, loud to 120 and quiet to
    // 300. A start found one stretch late moves each border one earlier, and the ranges leave room
    // for that.
    EXPECT_TRUE(loud(2, 48)) << "first burst, 0.5 s";
    EXPECT_TRUE(quiet(50, 66)) << "pause, 0.2 s";
    EXPECT_TRUE(loud(70, 116)) << "second burst, 0.5 s";
    EXPECT_TRUE(quiet(121, 294)) << "silence to the end of the 3 s cycle";

    // Both tones are there, at the level of volume 100 (0.16 each).
    auto power = [&](double hz) {
        // Starts 100 ms into the first burst and spans 200 ms, so it stays inside the 500 ms of
        // tone. In 9600 samples 440, 480 and 1000 Hz all make whole numbers of cycles, so one tone
        // does not leak into the reading of another.
        const float* x = heard.data() + (start + 10) * 480;
        double re = 0, im = 0;
        for (int i = 0; i < 9600; ++i) {
            re += x[i] * std::cos(2 * M_PI * hz * i / 48000);
            im += x[i] * std::sin(2 * M_PI * hz * i / 48000);
        }
        // A sine of amplitude A sums to A * 9600 / 2, so this scaling gives the amplitude back:
        // 768 becomes 0.16.
        return 2 * std::hypot(re, im) / 9600;
    };
    EXPECT_NEAR(power(440), 0.16, 0.02);
    EXPECT_NEAR(power(480), 0.16, 0.02);
    // A frequency that is not in the ring shows that the readings above are tones and not
    // broadband noise.
    EXPECT_LT(power(1000), 0.01);
}

TEST(AudioServer, RingOutputOnAMissingDeviceReportsItAndStaysSilent) {
    // Start returns an object even for a missing device. The failure shows up later through
    // error(), hence the polling below.
    auto ring = voice_audio::RingOutput::start(voice_audio::Endpoint{"gone_sink", "Old Speaker"}, 70);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ring.error() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ring.error(), "Ringing output unavailable: Old Speaker. Choose another ringing output.");
}

}  // namespace
