// Device listing and the call audio thread on the in-memory server: the order the server
// gives, unplugged ports, and how the thread ends.
#include <gtest/gtest.h>

#include <cstring>

#include "audio/voice_audio.h"
#include "audio/voice_audio_call.h"
#include "platform/fake_audio.h"
#include "platform/pulse_audio.h"

namespace {

using namespace std::chrono_literals;
using audio_device::Direction;
using audio_device::Port;

// The arguments are format tag, channels, sample rate and bits per sample, so one mono frame takes
// 4 bytes; Seat::feed sizes its packets by that.
const auto mono_float = audio_device::plain_format(3, 1, 48000, 32);
const auto stereo_float = audio_device::plain_format(3, 2, 48000, 32);

std::vector<std::string> ids(const std::vector<voice_audio::Endpoint>& endpoints) {
    std::vector<std::string> out;
    for (const auto& endpoint : endpoints) out.push_back(endpoint.id + "=" + endpoint.name);
    return out;
}

TEST(AudioDevicesFake, ListedInTheServersOrderEvenWithEqualNames) {
    auto server = fake_audio::Server::make();
    // The ids go in descending order under one shared name, so a listing sorted by id, or one
    // using the id to break ties, would put alpha first and fail.
    for (const char* id : {"zeta", "mu", "alpha"})
        server->add(Direction::capture, {id, "USB Mic", mono_float});
    server->add(Direction::render, {"out-b", "Speakers", stereo_float});
    server->add(Direction::render, {"out-a", "Speakers", stereo_float});
    auto devices = voice_audio::devices(server->connector());
    ASSERT_TRUE(devices) << devices.error().text();
    EXPECT_EQ(ids(devices->first), (std::vector<std::string>{"zeta=USB Mic", "mu=USB Mic", "alpha=USB Mic"}));
    EXPECT_EQ(ids(devices->second), (std::vector<std::string>{"out-b=Speakers", "out-a=Speakers"}));
}

TEST(AudioDevicesFake, AnUnpluggedPortIsNotListedAndCannotBeOpened) {
    auto server = fake_audio::Server::make();
    // The flag before the port is true wherever a port is given here, so the port state alone
    // decides who is listed: unplugged drops out, unknown stays.
    server->add(Direction::capture, {"headset-mic", "Headset", mono_float, true, Port::unplugged});
    server->add(Direction::capture, {"builtin-mic", "Built-in", mono_float, true, Port::unknown});
    server->add(Direction::render, {"hdmi", "HDMI", stereo_float, true, Port::unplugged});
    server->add(Direction::render, {"null", "No ports", stereo_float});
    auto devices = voice_audio::devices(server->connector());
    ASSERT_TRUE(devices);
    EXPECT_EQ(ids(devices->first), (std::vector<std::string>{"builtin-mic=Built-in"}));
    EXPECT_EQ(ids(devices->second), (std::vector<std::string>{"null=No ports"}));

    auto audio =
        voice_audio::Audio::start({{"headset-mic", "Headset"}, {"null", "No ports"}}, server->connector());
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error().text(), "Selected device unavailable: Headset");
    // The same selection starts once the port is plugged: availability is looked up again on each
    // start, not remembered from the earlier failure.
    server->set_port("headset-mic", Port::plugged);
    EXPECT_TRUE(
        voice_audio::Audio::start({{"headset-mic", "Headset"}, {"null", "No ports"}}, server->connector()));
}

TEST(AudioDevicesFake, PulsePortAvailabilityMapsToThePortState) {
    const std::pair<pa_port_available_t, Port> cases[] = {
        {PA_PORT_AVAILABLE_NO, Port::unplugged},
        {PA_PORT_AVAILABLE_YES, Port::plugged},
        {PA_PORT_AVAILABLE_UNKNOWN, Port::unknown},
    };
    for (auto [available, port] : cases) {
        // Sinks and sources have separate port structs in PulseAudio; both are zeroed so that
        // `available` is the one field that varies.
        pa_sink_port_info sink{};
        sink.available = available;
        pa_source_port_info source{};
        source.available = available;
        EXPECT_EQ(pulse_audio::port_of(&sink), port);
        EXPECT_EQ(pulse_audio::port_of(&source), port);
        EXPECT_EQ(audio_device::counts_as_active(true, port), port != Port::unplugged);
    }
    // The cast names the pointer type, as a bare nullptr would fit sinks and sources alike. No
    // port information maps to none, which still counts as active.
    EXPECT_EQ(pulse_audio::port_of(static_cast<const pa_sink_port_info*>(nullptr)), Port::none);
    EXPECT_TRUE(audio_device::counts_as_active(true, Port::none));
    EXPECT_FALSE(audio_device::counts_as_active(false, Port::plugged));
}

struct Seat {
    Seat() {
        server->add(Direction::capture, {"mic", "Mic", mono_float});
        server->add(Direction::render, {"out", "Phones", stereo_float});
    }
    void feed(std::uint32_t frames, bool with_data = true) {
        fake_audio::FedPacket packet;
        packet.frames = frames;
        // Without data the packet still announces its frames but carries no bytes, the case that
        // ends the thread with an error.
        if (with_data) packet.bytes.resize(std::size_t{frames} * 4);
        server->feed("mic", std::move(packet));
    }
    std::shared_ptr<fake_audio::Server> server = fake_audio::Server::make();
    voice_audio::Selection selection{{"mic", "Mic"}, {"out", "Phones"}};
};

// The playback channel closes when the thread has ended.
bool thread_ended(voice_audio::Audio& audio) {
    // 500 tries 10 ms apart bound the wait to about 5 s. Any answer but closed, a taken block
    // included, means the thread still runs, so the poll goes on.
    for (int i = 0; i < 500; ++i) {
        auto sent = audio.playback.try_send({});
        if (!sent && sent.error() == channel::SendError::closed) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(AudioDevicesFake, DroppedFramesStillAdvanceTheRtpTimestamp) {
    Seat seat;
    auto audio = voice_audio::Audio::start(seat.selection, seat.server->connector());
    ASSERT_TRUE(audio) << audio.error().text();
    // Nobody reads: the channel holds 8 frames, the others are dropped. (A frame or so may
    // still be cut while the first are taken out, so the count is not exact.)
    for (int i = 0; i < 12; ++i) seat.feed(960);
    ASSERT_TRUE(seat.server->wait_consumed("mic", 5s));
    std::this_thread::sleep_for(50ms);
    std::vector<std::uint32_t> stamps;
    while (auto frame = audio->frames.recv_for(200ms)) stamps.push_back(frame->rtp_timestamp);
    ASSERT_GE(stamps.size(), voice_audio::frame_channel_capacity);
    // Fewer than 12 proves that at least one frame was dropped; otherwise the timestamp check at
    // the end would show nothing.
    ASSERT_LT(stamps.size(), 12u);
    // Frames that found the channel full were later ones, so the first eight stamps run 0, 960 and
    // on to 6720 without a hole.
    for (std::size_t i = 0; i < voice_audio::frame_channel_capacity; ++i) EXPECT_EQ(stamps[i], i * 960);
    seat.feed(960);
    auto next = audio->frames.recv_for(5s);
    ASSERT_TRUE(next);
    // 12 packets of 960 samples put the next frame at 11520, however many of them were dropped.
    EXPECT_EQ(next->rtp_timestamp, 12u * 960) << "the dropped frames' samples are counted";
}

TEST(AudioDevicesFake, AFrameReceiverThatGoesAwayEndsTheThreadWithoutError) {
    Seat seat;
    auto audio = voice_audio::Audio::start(seat.selection, seat.server->connector());
    ASSERT_TRUE(audio);
    { auto gone = std::move(audio->frames); }
    // One whole frame gives the thread something to send, which is how it meets the missing
    // receiver.
    seat.feed(960);
    EXPECT_TRUE(thread_ended(*audio));
    EXPECT_EQ(audio->error->get(), std::nullopt);
}

TEST(AudioDevicesFake, APacketWithoutDataEndsTheThreadWithMicrophoneBufferMissing) {
    Seat seat;
    auto audio = voice_audio::Audio::start(seat.selection, seat.server->connector());
    ASSERT_TRUE(audio);
    seat.feed(480, false);
    EXPECT_EQ(audio->frames.recv_for(5s).error(), channel::RecvError::closed);
    // Read right after the channel closes, without a wait: the thread has to store the error
    // before it closes the frames.
    EXPECT_EQ(audio->error->get(), "Microphone buffer missing");
    EXPECT_TRUE(thread_ended(*audio));
}

}  // namespace
