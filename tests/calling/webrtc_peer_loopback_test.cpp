#include "platform/webrtc_peer.h"

#include <gtest/gtest.h>

#include <strings.h>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "entry/call_media.h"
#include "support/fixtures.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records what a peer reports, so the test can wait for it with a deadline.
class Recorder : public webrtc_peer::Handler {
  public:
    void on_ice_gathering_state_change(webrtc_peer::IceGatheringState state) override {
        update([&] { gathered = gathered || state == webrtc_peer::IceGatheringState::complete; });
    }
    void on_connection_state_change(webrtc_peer::ConnectionState state) override {
        update([&] { connection = state; });
    }
    void on_track(std::shared_ptr<webrtc_peer::RemoteTrack> remote) override {
        update([&] {
            if (!track) track = std::move(remote);
        });
    }

    template <typename Predicate>
    bool wait(Predicate predicate, std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(mutex);
        return wake.wait_for(lock, limit, [&] { return predicate(*this); });
    }

    std::mutex mutex;
    std::condition_variable wake;
    bool gathered = false;
    webrtc_peer::ConnectionState connection = webrtc_peer::ConnectionState::new_;
    std::shared_ptr<webrtc_peer::RemoteTrack> track;

  private:
    template <typename F>
    void update(F change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        wake.notify_all();
    }
};

struct Seat {
    std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
    std::shared_ptr<webrtc_peer::LocalTrack> track;
    std::unique_ptr<webrtc_peer::Peer> peer;
};

class WebrtcLoopback : public ::testing::Test {
  protected:
    fixtures::ScopedEnv addresses_{"FERROLIN_ICE_ADDRESSES", "127.0.0.1"};
    fixtures::ScopedEnv stun_{"FERROLIN_STUN_HOST", "127.0.0.1"};

    Seat make_seat() {
        Seat seat;
        auto engine = call_media::build_media_engine();
        EXPECT_TRUE(engine.has_value());
        auto peer = webrtc_peer::Peer::create(call_media::peer_configuration(*engine), seat.events);
        EXPECT_TRUE(peer.has_value()) << peer.error().text();
        seat.peer = std::move(*peer);
        seat.track = call_media::make_track(*engine);
        EXPECT_TRUE(seat.peer->add_track(seat.track).has_value());
        return seat;
    }

    // Gathering complete, then the local description with its candidates.
    static webrtc_peer::Description gathered_description(Seat& seat) {
        EXPECT_TRUE(seat.events->wait([](Recorder& r) { return r.gathered; }))
            << "gathering did not complete";
        auto description = seat.peer->local_description();
        EXPECT_TRUE(description.has_value());
        return description.value_or(webrtc_peer::Description{});
    }

    static webrtc_peer::Description offer(Seat& caller) {
        auto offer = caller.peer->create_offer();
        EXPECT_TRUE(offer.has_value()) << offer.error().text();
        EXPECT_TRUE(caller.peer->set_local_description(*offer).has_value());
        return gathered_description(caller);
    }

    static webrtc_peer::Description answer(Seat& callee, const webrtc_peer::Description& offer) {
        // Through the JSON form, as the service hands it over.
        auto received = webrtc_peer::description_from_json(webrtc_peer::to_json(offer));
        EXPECT_TRUE(received.has_value());
        auto applied = callee.peer->set_remote_description(*received);
        EXPECT_TRUE(applied.has_value()) << applied.error().text();
        auto answer = callee.peer->create_answer();
        EXPECT_TRUE(answer.has_value()) << answer.error().text();
        EXPECT_TRUE(callee.peer->set_local_description(*answer).has_value());
        return gathered_description(callee);
    }
};

std::vector<std::string> lines_of(const std::string& sdp) {
    std::vector<std::string> lines;
    std::istringstream in(sdp);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::uint8_t> rtp_packet(std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc,
                                     std::uint8_t fill) {
    std::vector<std::uint8_t> packet = {0x80,
                                        111,
                                        std::uint8_t(sequence >> 8),
                                        std::uint8_t(sequence),
                                        std::uint8_t(timestamp >> 24),
                                        std::uint8_t(timestamp >> 16),
                                        std::uint8_t(timestamp >> 8),
                                        std::uint8_t(timestamp),
                                        std::uint8_t(ssrc >> 24),
                                        std::uint8_t(ssrc >> 16),
                                        std::uint8_t(ssrc >> 8),
                                        std::uint8_t(ssrc)};
    packet.insert(packet.end(), 40, fill);
    return packet;
}

// Writes a packet every 20 ms on `from` until `to`'s remote track has delivered five;
// returns their sequence numbers as they arrived.
std::vector<std::uint16_t> send_until_five_arrive(Seat& from, Seat& to) {
    std::vector<std::uint16_t> arrived;
    const auto ssrc = from.track->config().ssrc;
    const auto give_up = Clock::now() + 10s;
    for (std::uint16_t sequence = 0; arrived.size() < 5 && Clock::now() < give_up; ++sequence) {
        auto written = from.track->write(rtp_packet(sequence, sequence * 960u, ssrc, std::uint8_t(sequence)));
        EXPECT_TRUE(written.get().has_value());
        std::shared_ptr<webrtc_peer::RemoteTrack> track;
        {
            std::lock_guard lock(to.events->mutex);
            track = to.events->track;
        }
        if (!track) {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        auto until = Clock::now() + 20ms;
        for (auto event = track->next({}, until); event.kind != webrtc_peer::TrackEvent::Kind::timed_out;
             event = track->next({}, until)) {
            if (event.kind != webrtc_peer::TrackEvent::Kind::rtp) continue;
            EXPECT_EQ(event.packet.size(), 12u + 40u);
            EXPECT_EQ(event.packet[1] & 0x7f, 111);
            std::uint16_t got = std::uint16_t(event.packet[2] << 8 | event.packet[3]);
            EXPECT_EQ(event.packet.back(), std::uint8_t(got)) << "payload changed on the way";
            arrived.push_back(got);
        }
    }
    return arrived;
}

TEST_F(WebrtcLoopback, OfferCarriesOnlyOpusAndItsCandidates) {
    Seat caller = make_seat();
    auto description = offer(caller);
    EXPECT_EQ(description.type, "offer");
    auto lines = lines_of(description.sdp);
    int media_lines = 0, candidates = 0;
    for (const auto& line : lines) {
        if (line.starts_with("m=")) {
            ++media_lines;
            EXPECT_TRUE(line.starts_with("m=audio ")) << line;
            EXPECT_TRUE(line.ends_with(" 111")) << "payload types beyond 111: " << line;
        }
        // Encoding names compare without case (RFC 4855); GStreamer writes them upper case.
        if (line.starts_with("a=rtpmap:")) {
            EXPECT_TRUE(strcasecmp(line.c_str(), "a=rtpmap:111 opus/48000/2") == 0) << line;
        }
        if (line.starts_with("a=candidate:")) {
            ++candidates;
            EXPECT_NE(line.find(" 127.0.0.1 "), std::string::npos)
                << "gathered beyond the set addresses: " << line;
        }
        EXPECT_FALSE(line.starts_with("a=fmtp")) << line;
        EXPECT_FALSE(line.starts_with("a=rtcp-fb")) << line;
    }
    EXPECT_EQ(media_lines, 1) << description.sdp;
    EXPECT_GT(candidates, 0) << description.sdp;
}

TEST_F(WebrtcLoopback, PacketsWrittenOnOneSideArriveOnTheOther) {
    Seat caller = make_seat();
    Seat callee = make_seat();
    EXPECT_NE(caller.track->config().ssrc, callee.track->config().ssrc);
    auto made_offer = offer(caller);
    auto made_answer = answer(callee, made_offer);
    ASSERT_EQ(made_answer.type, "answer");
    auto applied = caller.peer->set_remote_description(made_answer);
    ASSERT_TRUE(applied.has_value()) << applied.error().text();

    auto connected = [](Recorder& r) { return r.connection == webrtc_peer::ConnectionState::connected; };
    ASSERT_TRUE(caller.events->wait(connected)) << "caller never connected";
    ASSERT_TRUE(callee.events->wait(connected)) << "callee never connected";
    EXPECT_EQ(caller.peer->connection_state(), webrtc_peer::ConnectionState::connected);

    for (auto [from, to] : {std::pair{&caller, &callee}, std::pair{&callee, &caller}}) {
        auto arrived = send_until_five_arrive(*from, *to);
        ASSERT_GE(arrived.size(), 5u) << "no RTP crossed from " << (from == &caller ? "caller" : "callee");
        for (std::size_t i = 1; i < arrived.size(); ++i)
            EXPECT_EQ(arrived[i], std::uint16_t(arrived[i - 1] + 1));
    }

    std::shared_ptr<webrtc_peer::RemoteTrack> track = callee.events->track;
    callee.peer->close(2s);
    // A closed peer ends its remote track: the reader is not left waiting.
    auto event = track->next({}, Clock::now() + 2s);
    while (event.kind == webrtc_peer::TrackEvent::Kind::rtp ||
           event.kind == webrtc_peer::TrackEvent::Kind::rtcp)
        event = track->next({}, Clock::now() + 2s);
    EXPECT_EQ(event.kind, webrtc_peer::TrackEvent::Kind::ended);
}

// A hang-up must not wait for webrtcbin: every request gives up on a stop request.
TEST_F(WebrtcLoopback, RequestsGiveUpOnAStopRequest) {
    auto engine = call_media::build_media_engine();
    auto peer = webrtc_peer::Peer::create(call_media::peer_configuration(*engine), nullptr);
    ASSERT_TRUE(peer.has_value());
    std::stop_source stop;
    stop.request_stop();
    auto offer = (*peer)->create_offer(stop.get_token());
    ASSERT_FALSE(offer.has_value());
    EXPECT_TRUE(offer.error().text().starts_with("WebRTC request stopped: ")) << offer.error().text();
    EXPECT_FALSE((*peer)->local_description().has_value());
}

std::size_t entries_of(const char* folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

// Calls in a row must not pile up webrtcbin's threads, sockets or pipelines.
TEST_F(WebrtcLoopback, PeersInARowLeaveNoThreadsOrDescriptorsBehind) {
    std::size_t threads = 0, descriptors = 0;
    for (int round = 0; round < 6; ++round) {
        // The first round starts GStreamer's own threads, which stay for the process.
        if (round == 1) {
            threads = entries_of("/proc/self/task");
            descriptors = entries_of("/proc/self/fd");
        }
        Seat caller = make_seat();
        Seat callee = make_seat();
        auto made_answer = answer(callee, offer(caller));
        ASSERT_TRUE(caller.peer->set_remote_description(made_answer).has_value());
        auto connected = [](Recorder& r) { return r.connection == webrtc_peer::ConnectionState::connected; };
        ASSERT_TRUE(caller.events->wait(connected)) << "round " << round;
        ASSERT_TRUE(callee.events->wait(connected)) << "round " << round;
    }
    // GLib keeps up to two idle pool threads for reuse; a leak would be one per call.
    EXPECT_LE(entries_of("/proc/self/task"), threads + 2);
    EXPECT_LE(entries_of("/proc/self/fd"), descriptors);
}

TEST(WebrtcDescription, JsonFormRoundTripsAndRejectsGarbage) {
    webrtc_peer::Description description{"answer", "v=0\r\n"};
    EXPECT_EQ(webrtc_peer::to_json(description), R"({"sdp":"v=0\r\n","type":"answer"})");
    EXPECT_EQ(webrtc_peer::description_from_json(webrtc_peer::to_json(description)), description);
    for (std::string_view bad : {"", "{", R"({"type":"offer"})", R"({"type":1,"sdp":"x"})"}) {
        auto read = webrtc_peer::description_from_json(bad);
        ASSERT_FALSE(read.has_value()) << bad;
        EXPECT_EQ(read.error().kind(), error::Kind::json) << bad;
    }
}

}  // namespace
