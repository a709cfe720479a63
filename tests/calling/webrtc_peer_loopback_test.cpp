#include "platform/webrtc_peer.h"

#include <gtest/gtest.h>

#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "entry/call_media.h"
#include "platform/task.h"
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
            ++tracks;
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
    int tracks = 0;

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
    friend struct WebrtcLoopbackAccess;

  protected:
    fixtures::ScopedEnv addresses_{"FERROLIN_ICE_ADDRESSES", "127.0.0.1"};
    fixtures::ScopedEnv stun_{"FERROLIN_STUN_HOST", "127.0.0.1"};

    Seat make_seat(std::shared_ptr<Recorder> events = std::make_shared<Recorder>()) {
        Seat seat;
        seat.events = std::move(events);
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

struct WebrtcLoopbackAccess {
    static webrtc_peer::Description offer(Seat& caller) { return WebrtcLoopback::offer(caller); }
    static webrtc_peer::Description answer(Seat& callee, const webrtc_peer::Description& offer) {
        return WebrtcLoopback::answer(callee, offer);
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
// returns their sequence numbers as they arrived. SRTP refuses a sequence number again, so
// a later round starts after the last one written.
std::vector<std::uint16_t> send_until_five_arrive(Seat& from, Seat& to, std::uint16_t first = 0) {
    std::vector<std::uint16_t> arrived;
    const auto ssrc = from.track->config().ssrc;
    const auto give_up = Clock::now() + 10s;
    for (std::uint16_t sequence = first; arrived.size() < 5 && Clock::now() < give_up; ++sequence) {
        auto written = from.track->write(rtp_packet(sequence, sequence * 960u, ssrc, std::uint8_t(sequence)));
        auto outcome = written.get();
        EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().text());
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

// Offer, answer and both sides connected.
void connect_pair(Seat& caller, Seat& callee) {
    auto made_offer = WebrtcLoopbackAccess::offer(caller);
    auto made_answer = WebrtcLoopbackAccess::answer(callee, made_offer);
    auto applied = caller.peer->set_remote_description(made_answer);
    ASSERT_TRUE(applied.has_value()) << applied.error().text();
    auto connected = [](Recorder& r) { return r.connection == webrtc_peer::ConnectionState::connected; };
    ASSERT_TRUE(caller.events->wait(connected)) << "caller never connected";
    ASSERT_TRUE(callee.events->wait(connected)) << "callee never connected";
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

TEST_F(WebrtcLoopback, OfferAndAnswerNameTheTracksStreamAndTrackIds) {
    Seat caller = make_seat();
    Seat callee = make_seat();
    const auto offered = offer(caller);
    const auto answered = answer(callee, offered);
    for (const auto* seat : {&caller, &callee}) {
        const auto& sdp = seat == &caller ? offered.sdp : answered.sdp;
        const auto lines = lines_of(sdp);
        const auto source = "a=ssrc:" + std::to_string(seat->track->config().ssrc) + " msid:";
        EXPECT_EQ(std::ranges::count(lines, "a=msid:ferrolin-q9v-stream ferrolin-q9v-track"), 1) << sdp;
        EXPECT_EQ(std::ranges::count(lines, source + "ferrolin-q9v-stream ferrolin-q9v-track"), 1) << sdp;
        EXPECT_EQ(
            std::ranges::count_if(lines, [](const std::string& l) { return l.find("msid:") != l.npos; }), 2)
            << sdp;
    }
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

// A handler that blocks the streaming thread which reports the remote track, as a stalled
// device or element would: the pipeline then cannot stop until it is let go.
class StallingRecorder : public Recorder {
  public:
    void on_track(std::shared_ptr<webrtc_peer::RemoteTrack> remote) override {
        Recorder::on_track(std::move(remote));
        std::unique_lock lock(gate_mutex_);
        gate_.wait(lock, [&] { return released_; });
    }
    void release() {
        {
            std::lock_guard lock(gate_mutex_);
            released_ = true;
        }
        gate_.notify_all();
    }

  private:
    std::mutex gate_mutex_;
    std::condition_variable gate_;
    bool released_ = false;
};

TEST_F(WebrtcLoopback, APipelineThatCannotStopHoldsItsCloseAndReleaseForTheLimitOnly) {
    auto stalling = std::make_shared<StallingRecorder>();
    Seat caller = make_seat();
    Seat callee = make_seat(stalling);
    connect_pair(caller, callee);
    for (std::uint16_t sequence = 0;
         !callee.events->wait([](Recorder& r) { return r.track != nullptr; }, 20ms); ++sequence) {
        ASSERT_LT(sequence, 500) << "no remote track";
        (void)caller.track->write(rtp_packet(sequence, sequence * 960u, caller.track->config().ssrc, 1));
    }
    // Whatever happens below, the streaming thread is let go in the end.
    std::jthread watchdog([stalling](std::stop_token stop) {
        task::sleep_for(stop, 10s);
        stalling->release();
    });

    const auto started = Clock::now();
    callee.peer->close(300ms);
    callee.peer.reset();
    EXPECT_LT(Clock::now() - started, 2500ms);
    stalling->release();
}

// Of all the streams a peer sends (a new SSRC each time), the call keeps the first track
// only; the rest are dropped where they arrive.
TEST_F(WebrtcLoopback, OnlyTheFirstRemoteStreamBecomesATrack) {
    Seat caller = make_seat();
    Seat callee = make_seat();
    connect_pair(caller, callee);
    const auto first = caller.track->config().ssrc;
    for (std::uint16_t sequence = 0; sequence < 100; ++sequence) {
        // Five sources in turn, 20 packets each.
        const std::uint32_t ssrc = first + sequence / 20;
        (void)caller.track->write(rtp_packet(sequence, sequence * 960u, ssrc, 1));
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(callee.events->wait([](Recorder& r) { return r.track != nullptr; }));
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(callee.events->mutex);
    EXPECT_EQ(callee.events->tracks, 1);
}

// Until the peer connects nothing takes our packets: a write is not written but waits, and
// one taken back is never sent.
TEST_F(WebrtcLoopback, AWriteToAFullLocalQueueWaitsForRoomAndCanBeTakenBack) {
    Seat seat = make_seat();
    const auto ssrc = seat.track->config().ssrc;
    std::vector<std::future<error::Status>> writes;
    std::size_t written = 0;
    for (std::uint16_t sequence = 0; sequence < 40; ++sequence) {
        auto write = seat.track->write(rtp_packet(sequence, sequence * 960u, ssrc, 1));
        if (write.wait_for(50ms) != std::future_status::ready) {
            writes.push_back(std::move(write));
            break;
        }
        ASSERT_TRUE(write.get().has_value());
        ++written;
    }
    ASSERT_EQ(writes.size(), 1u) << "every one of " << written << " writes went through";
    seat.track->abandon();
    ASSERT_EQ(writes.back().wait_for(1s), std::future_status::ready);
    EXPECT_FALSE(writes.back().get().has_value());
}

// Once connected, a write is done when it returns: the packet went through the send chain on
// the writer's own thread. A packet written before that waits, and goes out once the
// connection is up (whether the far side is ready for it by then is its own affair).
TEST_F(WebrtcLoopback, AWriteBeforeTheConnectionGoesOutWhenItIsUpAndLaterOnesAtOnce) {
    Seat caller = make_seat();
    Seat callee = make_seat();
    const auto ssrc = caller.track->config().ssrc;
    auto early = caller.track->write(rtp_packet(0, 0, ssrc, 0));
    EXPECT_EQ(early.wait_for(100ms), std::future_status::timeout) << "written before any connection";
    connect_pair(caller, callee);
    ASSERT_EQ(early.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(early.get().has_value());

    for (std::uint16_t sequence = 1; sequence < 20; ++sequence) {
        auto written =
            caller.track->write(rtp_packet(sequence, sequence * 960u, ssrc, std::uint8_t(sequence)));
        ASSERT_EQ(written.wait_for(0s), std::future_status::ready) << "packet " << sequence << " waits";
        EXPECT_TRUE(written.get().has_value());
    }
    EXPECT_GE(send_until_five_arrive(caller, callee, 20).size(), 5u);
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
    using namespace std::string_view_literals;
    for (std::string_view bad : {""sv, "{"sv, R"({"type":"offer"})"sv, R"({"type":1,"sdp":"x"})"sv,
                                 "{\"sdp\":\"v=0\",\"type\":\"offer\"}\0junk"sv}) {
        auto read = webrtc_peer::description_from_json(bad);
        ASSERT_FALSE(read.has_value()) << bad;
        EXPECT_EQ(read.error().kind(), error::Kind::json) << bad;
    }
}

// webrtcbin's operations thread (it sets up DTLS, with OpenSSL) is stopped but
// never joined: it can still be ending while the process exits. Here it is held at its end
// until the exit handlers run (after OpenSSL's, when OpenSSL registered one) and the process
// waits for it to be gone. Had OpenSSL freed its state at exit, that thread's share would be
// lost (the leak checker fails the process) or, when both race, freed twice.
class LateEnd {
  public:
    static LateEnd& instance() {
        static LateEnd* const state = new LateEnd;  // never destroyed: the exit handler uses it
        return *state;
    }
    // On the thread to hold: it ends only after release_and_wait() began.
    void hold_this_thread() {
        thread_local Gate gate;
        (void)&gate;
        thread_ = pid_t(::syscall(SYS_gettid));
    }
    static void release_and_wait() {
        auto& self = instance();
        {
            std::lock_guard lock(self.mutex_);
            self.released_ = true;
        }
        self.wake_.notify_all();
        const auto task = "/proc/self/task/" + std::to_string(self.thread_.load());
        for (const auto deadline = Clock::now() + 5s; self.thread_ && Clock::now() < deadline;) {
            if (!std::filesystem::exists(task)) return;
            std::this_thread::sleep_for(10ms);
        }
    }

  private:
    struct Gate {
        ~Gate() {
            auto& self = instance();
            std::unique_lock lock(self.mutex_);
            self.wake_.wait_for(lock, 5s, [&] { return self.released_; });
        }
    };
    std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
    std::atomic<pid_t> thread_{0};
};

// Signaling states are reported on webrtcbin's operations thread.
class HoldingRecorder : public Recorder {
  public:
    void on_signaling_state_change(webrtc_peer::SignalingState) override {
        LateEnd::instance().hold_this_thread();
    }
};

TEST_F(WebrtcLoopback, AWebrtcThreadThatEndsDuringExitStillFindsOpenSslState) {
    // Before the peer makes its certificate, so it runs after any handler OpenSSL registers.
    std::atexit(LateEnd::release_and_wait);
    Seat caller = make_seat(std::make_shared<HoldingRecorder>());
    EXPECT_EQ(offer(caller).type, "offer");
}

}  // namespace
