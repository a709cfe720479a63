/*
 * Checks that packets may skip an idle GStreamer queue without ever overtaking what the queue
 * still holds. The fixture pushes numbered packets from the test's thread, and a probe on the
 * sink's input records each one with the thread that brought it. A packet recorded on the pusher's
 * own thread skipped the queue, while one on another thread went through it, so the tests compare
 * both order and thread. Some of them block or slow the queue's output to force packets to wait
 * there. The last test joins two real peers over loopback and counts how often the receive queues'
 * threads go to sleep, since thread identity can't be seen there.
 */
#include "platform/webrtc_receive_path.h"

#include <gtest/gtest.h>

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "entry/call_media.h"
#include "platform/webrtc_peer.h"
#include "support/fixtures.h"

namespace {

using namespace std::chrono_literals;

// What reached the stage behind the queue: each packet's number (its offset) or -1 for our
// marker event, and the thread that brought it.
struct Arrival {
    std::int64_t item;
    std::thread::id thread;
};

// Arrivals are added by whichever thread delivers them, the test's own or the queue's, while the
// test waits and reads, so each access takes the lock.
class Recording {
  public:
    void add(Arrival arrival) {
        {
            std::lock_guard lock(mutex_);
            arrivals_.push_back(arrival);
        }
        // Notified after the lock is released, so that a woken waiter doesn't block on it at once.
        wake_.notify_all();
    }
    // The count is the total since the last clear(), not new arrivals from the time of the call.
    // More than `count` also satisfies it; false means the time ran out.
    bool wait_for_count(std::size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, limit, [&] { return arrivals_.size() >= count; });
    }
    // Returns a copy, so a test can walk through it while more packets arrive.
    std::vector<Arrival> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        arrivals_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Arrival> arrivals_;
};

constexpr const char* marker_name = "receive-path-marker";

bool is_marker(GstEvent* event) {
    // Some events carry no structure, so null is an ordinary answer here.
    const GstStructure* structure = gst_event_get_structure(event);
    return structure && gst_structure_has_name(structure, marker_name);
}

// Runs on the thread that delivers the item. Events other than the marker, such as stream-start,
// caps and segment, leave no entry, so the recorded items line up with what a test pushed.
GstPadProbeReturn record(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& recording = *static_cast<Recording*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        recording.add(
            {std::int64_t(GST_BUFFER_OFFSET(GST_PAD_PROBE_INFO_BUFFER(info))), std::this_thread::get_id()});
    } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        if (is_marker(GST_PAD_PROBE_INFO_EVENT(info))) recording.add({-1, std::this_thread::get_id()});
    }
    return GST_PAD_PROBE_OK;
}

// Holds everything flowing out of the queue, as webrtcbin does until the connection is up.
GstPadProbeReturn hold_back(GstPad*, GstPadProbeInfo*, gpointer) {
    // For a blocking probe OK means stay blocked: the thread that reached the pad waits there
    // until the probe is removed.
    return GST_PAD_PROBE_OK;
}

// Keeps the queue's thread busy with one item for a while after the queue has let go of it,
// so that the queue is empty while that item has not arrived yet.
struct Stall {
    std::int64_t item;
    std::chrono::milliseconds length;
};
GstPadProbeReturn stall(GstPad*, GstPadProbeInfo* info, gpointer data) {
    const auto& stall = *static_cast<Stall*>(data);
    // Matches neither a packet number nor the marker's -1, so other events pass without delay.
    std::int64_t item = -2;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
        item = std::int64_t(GST_BUFFER_OFFSET(GST_PAD_PROBE_INFO_BUFFER(info)));
    else if (is_marker(GST_PAD_PROBE_INFO_EVENT(info)))
        item = -1;
    // The sleep happens on the thread pushing out of the queue, after the item was taken off it
    // but before the next pad sees it.
    if (item == stall.item) std::this_thread::sleep_for(stall.length);
    return GST_PAD_PROBE_OK;
}

// A pushing pad of the test's own -> queue -> fakesink, the shape of webrtcbin's receive
// path (network source -> queue -> decoder), with the bypass on the queue.
class ReceivePath : public ::testing::Test {
  protected:
    void SetUp() override {
        gst_init(nullptr, nullptr);
        pipeline_ = gst_pipeline_new(nullptr);
        queue_ = gst_element_factory_make("queue", nullptr);
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        ASSERT_TRUE(queue_ && sink);
        // Zero switches a limit off, which leaves only the 5 MiB one. The largest test pushes 3000
        // packets of 12 bytes, about 36 kB, so a full queue never blocks the pusher.
        g_object_set(queue_, "max-size-time", guint64(0), "max-size-buffers", 0u, "max-size-bytes",
                     5u * 1024 * 1024, nullptr);
        // The packets have no timestamps and should be taken at once: the sink neither waits for
        // the clock nor holds up the state change until a first packet comes.
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline_), queue_, sink, nullptr);
        ASSERT_TRUE(gst_element_link(queue_, sink));
        queue_output_ = gst_element_get_static_pad(queue_, "src");
        sink_input_ = gst_element_get_static_pad(sink, "sink");

        // This pad belongs to no element, so the fixture must activate it, push the opening events
        // itself and release it at the end.
        source_ = gst_pad_new("source", GST_PAD_SRC);
        GstPad* queue_input = gst_element_get_static_pad(queue_, "sink");
        ASSERT_EQ(gst_pad_link(source_, queue_input), GST_PAD_LINK_OK);
        gst_object_unref(queue_input);

        // Needs the queue linked on both sides, so it comes after both links. It also comes before
        // any data flows.
        ASSERT_TRUE(webrtc_receive_path::bypass_when_idle(queue_));
        // Probes run in the order they were added: recorded after the bypass has counted the
        // arrival, so a packet pushed once the last one is seen here always finds it counted.
        gst_pad_add_probe(sink_input_,
                          GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          record, &recording_, nullptr);
        // The queue must be running before the first event is pushed, as inactive pads refuse
        // data.
        ASSERT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        gst_pad_set_active(source_, TRUE);
        GstCaps* caps = gst_caps_from_string("application/x-rtp");
        // GStreamer expects stream-start, then caps, then segment ahead of the first buffer.
        ASSERT_TRUE(gst_pad_push_event(source_, gst_event_new_stream_start("receive-path")));
        ASSERT_TRUE(gst_pad_push_event(source_, gst_event_new_caps(caps)));
        gst_caps_unref(caps);
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        ASSERT_TRUE(gst_pad_push_event(source_, gst_event_new_segment(&segment)));
    }

    void TearDown() override {
        // Stopping the pipeline first ends the queue's thread, so no probe can still be writing to
        // recording_ when the fixture is destroyed.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_pad_set_active(source_, FALSE);
        gst_object_unref(source_);
        gst_object_unref(queue_output_);
        gst_object_unref(sink_input_);
        gst_object_unref(pipeline_);
    }

    // An RTP packet (version 2), or a DTLS handshake record.
    GstFlowReturn push(std::int64_t item, std::uint8_t first_byte = 0x80) {
        // Twelve bytes are a bare RTP header. Only the first byte is set, 0x80 by default, whose
        // top two bits give version 2. The item number travels in the buffer's offset, outside the
        // packet's bytes.
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 12, nullptr);
        gst_buffer_memset(buffer, 0, 0, 12);
        gst_buffer_memset(buffer, 0, first_byte, 1);
        GST_BUFFER_OFFSET(buffer) = guint64(item);
        // The push takes over the buffer, also when it fails, so there is nothing to release here.
        return gst_pad_push(source_, buffer);
    }
    // Pushes `count` packets from `first` on, each once the one before arrived.
    void push_one_by_one(std::int64_t first, int count) {
        for (std::int64_t item = first; item < first + count; ++item) {
            // Read before the push, because a packet that skips the queue has already arrived when
            // push() returns.
            const auto before = recording_.arrivals().size();
            ASSERT_EQ(push(item), GST_FLOW_OK);
            ASSERT_TRUE(recording_.wait_for_count(before + 1)) << "packet " << item << " did not arrive";
        }
    }
    void push_marker() {
        // A custom downstream event is serialized with the buffers, so it has a definite place
        // among the packets that the tests can check.
        ASSERT_TRUE(gst_pad_push_event(source_, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM,
                                                                     gst_structure_new_empty(marker_name))));
    }
    // The returned id is what the caller passes to gst_pad_remove_probe to let data flow again.
    gulong block_output() {
        return gst_pad_add_probe(
            queue_output_, GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM),
            hold_back, nullptr, nullptr);
    }
    // The probe keeps a pointer to `what`, so it must stay alive until the probe is removed.
    gulong stall_output(Stall& what) {
        return gst_pad_add_probe(
            queue_output_, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
            stall, &what, nullptr);
    }

    std::vector<std::int64_t> items() {
        std::vector<std::int64_t> out;
        for (const auto& arrival : recording_.arrivals()) out.push_back(arrival.item);
        return out;
    }
    // Counts the packets that skipped the queue. It compares with the calling thread, so it must
    // be called from the one that pushed.
    std::size_t carried_by_this_thread() {
        std::size_t count = 0;
        for (const auto& arrival : recording_.arrivals())
            count += arrival.thread == std::this_thread::get_id();
        return count;
    }

    GstElement* pipeline_ = nullptr;
    GstElement* queue_ = nullptr;
    GstPad* queue_output_ = nullptr;
    GstPad* sink_input_ = nullptr;
    GstPad* source_ = nullptr;
    Recording recording_;
};

// `end` is left out: sequence(0, 3) gives 0, 1, 2.
std::vector<std::int64_t> sequence(std::int64_t first, std::int64_t end) {
    std::vector<std::int64_t> out;
    for (auto item = first; item < end; ++item) out.push_back(item);
    return out;
}

TEST_F(ReceivePath, OnceTheFirstPacketWentThroughTheQueueTheOthersSkipItsThread) {
    push_one_by_one(0, 50);
    EXPECT_EQ(items(), sequence(0, 50));
    const auto arrivals = recording_.arrivals();
    ASSERT_EQ(arrivals.size(), 50u);
    // The first brings the stream's events through the queue; every later one finds it idle.
    EXPECT_NE(arrivals[0].thread, std::this_thread::get_id());
    // All 50 except the first.
    EXPECT_EQ(carried_by_this_thread(), 49u);
}

TEST_F(ReceivePath, DtlsRecordsAlwaysTakeTheQueuesThread) {
    push_one_by_one(0, 5);
    constexpr std::uint8_t handshake = 22;
    // Pushed directly because push_one_by_one sends only RTP-like packets. The wait below keeps
    // the later packets from starting while this one is under way.
    ASSERT_EQ(push(5, handshake), GST_FLOW_OK);
    ASSERT_TRUE(recording_.wait_for_count(6));
    push_one_by_one(6, 5);
    const auto arrivals = recording_.arrivals();
    EXPECT_EQ(items(), sequence(0, 11));
    EXPECT_NE(arrivals[5].thread, std::this_thread::get_id());
    // Items start at 0, so an index equals its packet number. The last packet must be back on the
    // pusher's thread, which shows that one DTLS record doesn't end the bypass.
    EXPECT_EQ(arrivals[10].thread, std::this_thread::get_id());
}

TEST_F(ReceivePath, AHeldBackOutputQueuesWithoutHoldingThePusherAndKeepsTheOrder) {
    push_one_by_one(0, 5);
    // The first five have arrived by now, so the block catches only packets from 5 on.
    const gulong block = block_output();
    // Each push returns at once although nothing can leave the queue.
    auto pushed = std::async(std::launch::async, [&] {
        for (std::int64_t item = 5; item < 45; ++item)
            if (push(item) != GST_FLOW_OK) return false;
        return true;
    });
    ASSERT_EQ(pushed.wait_for(5s), std::future_status::ready) << "a push waited on the held-back output";
    EXPECT_TRUE(pushed.get());
    // Gives a packet that slipped past the block time to show up before the check.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(items(), sequence(0, 5)) << "a packet passed a held-back output";

    gst_pad_remove_probe(queue_output_, block);
    // 5 packets from before the block and 40 queued behind it. Those 40 were pushed by the async
    // thread, so `before` covers only what this thread had carried.
    ASSERT_TRUE(recording_.wait_for_count(45));
    const auto before = carried_by_this_thread();
    push_one_by_one(45, 20);
    EXPECT_EQ(items(), sequence(0, 65));
    // Drained, the queue is skipped again.
    EXPECT_EQ(carried_by_this_thread(), before + 20);
}

TEST_F(ReceivePath, NothingOvertakesWhatTheQueueHasLetGoOfButNotDelivered) {
    // Gets the opening events and the first packet out of the way, so that each round starts with
    // an idle queue.
    push_one_by_one(0, 3);
    // Held up in the queue's thread after leaving the queue: the queue is empty meanwhile.
    for (const std::int64_t held : {std::int64_t(3), std::int64_t(-1)}) {
        SCOPED_TRACE(held == -1 ? "an event" : "a packet");
        recording_.clear();
        // Declared inside the loop and used by the probe through a pointer; the probe is removed
        // before the round ends.
        Stall what{held, 200ms};
        const gulong slow = stall_output(what);
        std::this_thread::sleep_for(50ms);
        if (held == -1) {
            push_marker();
        } else {
            // The packet must go through the queue to meet the stall: hold the output first.
            const gulong block = block_output();
            ASSERT_EQ(push(3), GST_FLOW_OK);
            // Unblocking lets the queue's thread carry packet 3 into the stall probe, where it
            // sleeps.
            gst_pad_remove_probe(queue_output_, block);
        }
        // Lets the item leave the queue and enter its 200 ms sleep. Packet 100 then comes about 50
        // ms in, with some 150 ms left in which the queue looks empty though its last item has not
        // arrived.
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(push(100), GST_FLOW_OK);
        ASSERT_TRUE(recording_.wait_for_count(2));
        gst_pad_remove_probe(queue_output_, slow);
        // Had packet 100 skipped the queue on seeing it empty, it would stand first here.
        EXPECT_EQ(items(), (std::vector<std::int64_t>{held, 100}));
    }
}

TEST_F(ReceivePath, PacketsStayInOrderWhileTheOutputIsHeldAndFreedAtRandom) {
    push_one_by_one(0, 1);
    std::atomic<bool> done{false};
    std::jthread toggler([&] {
        while (!done) {
            // Each round holds the output for about 100 µs and frees it for about 300 µs, so that
            // pushes meet blocks at any point, also while a packet is being handed over.
            const gulong block = block_output();
            std::this_thread::sleep_for(100us);
            gst_pad_remove_probe(queue_output_, block);
            std::this_thread::sleep_for(300us);
        }
    });
    constexpr int count = 3000;
    for (std::int64_t item = 1; item <= count; ++item) {
        // Doesn't wait for the arrival, unlike push_one_by_one, so packets can pile up while the
        // output is held.
        ASSERT_EQ(push(item), GST_FLOW_OK);
        // Short pauses give the queue a chance to drain, so that the bypass can start again.
        if (item % 7 == 0) std::this_thread::sleep_for(50us);
        if (item % 500 == 0) push_marker();
    }
    // The toggler removes its own block before it looks at the flag again, so after the join
    // nothing is held back.
    done = true;
    toggler.join();
    // Packet 0, then 3000 packets and 3000 / 500 = 6 markers: 3007 arrivals.
    ASSERT_TRUE(recording_.wait_for_count(count + 1 + count / 500));
    std::vector<std::int64_t> expected{0};
    for (std::int64_t item = 1; item <= count; ++item) {
        expected.push_back(item);
        if (item % 500 == 0) expected.push_back(-1);
    }
    EXPECT_EQ(items(), expected);
    // Both ways were taken, or the test proved nothing.
    EXPECT_GT(carried_by_this_thread(), 0u);
    // Markers are in the total too.
    EXPECT_LT(carried_by_this_thread(), recording_.arrivals().size());
}

TEST_F(ReceivePath, AfterAFlushPacketsStillArriveInOrder) {
    // Each of these has arrived before the flush, so the flush has no packet to discard and all 15
    // are expected below.
    push_one_by_one(0, 5);
    ASSERT_TRUE(gst_pad_push_event(source_, gst_event_new_flush_start()));
    ASSERT_TRUE(gst_pad_push_event(source_, gst_event_new_flush_stop(TRUE)));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    // A flush stop drops the segment, while stream-start and caps stay, so only the segment must
    // be sent again before the next packet.
    ASSERT_TRUE(gst_pad_push_event(source_, gst_event_new_segment(&segment)));
    push_one_by_one(5, 10);
    EXPECT_EQ(items(), sequence(0, 15));
}

TEST_F(ReceivePath, ARefusalOfTheNextStageReachesThePusher) {
    push_one_by_one(0, 5);
    // The stage behind the queue takes no more data from now on, and says so.
    ASSERT_TRUE(gst_pad_send_event(sink_input_, gst_event_new_eos()));
    // The queue would accept the packet and return OK before the sink saw it. Getting EOS from
    // this very push shows that the sink's answer came straight back.
    EXPECT_EQ(push(5), GST_FLOW_EOS);
}

TEST(ReceivePathSetup, AQueueNotLinkedOnBothSidesIsLeftAlone) {
    gst_init(nullptr, nullptr);
    GstElement* queue = gst_element_factory_make("queue", nullptr);
    ASSERT_TRUE(queue);
    // No bin takes this element, so the test turns the floating reference into its own and
    // releases it below.
    gst_object_ref_sink(queue);
    EXPECT_FALSE(webrtc_receive_path::bypass_when_idle(queue));
    gst_object_unref(queue);
}

// --- the real receive path of two peers on loopback ---

// Hands the test the end of gathering and the remote track, each once.
class Events : public webrtc_peer::Handler {
  public:
    void on_ice_gathering_state_change(webrtc_peer::IceGatheringState state) override {
        // Only the final state counts. The once flags matter because setting a promise a second
        // time throws.
        if (state == webrtc_peer::IceGatheringState::complete)
            std::call_once(gathered_once_, [&] { gathered.set_value(); });
    }
    void on_track(std::shared_ptr<webrtc_peer::RemoteTrack> remote) override {
        std::call_once(track_once_, [&] { track.set_value(std::move(remote)); });
    }

    std::promise<void> gathered;
    std::promise<std::shared_ptr<webrtc_peer::RemoteTrack>> track;

  private:
    std::once_flag gathered_once_;
    std::once_flag track_once_;
};

// Member order matters: both futures are taken from `events`, which must exist first, and `peer`
// comes last so that it is destroyed before the track and the handler.
struct LoopbackSeat {
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::future<void> gathered = events->gathered.get_future();
    std::future<std::shared_ptr<webrtc_peer::RemoteTrack>> track = events->track.get_future();
    std::shared_ptr<webrtc_peer::LocalTrack> local;
    std::unique_ptr<webrtc_peer::Peer> peer;
};

// A failed ASSERT only leaves this function, so the caller has to check that seat.peer was set.
void start(LoopbackSeat& seat) {
    auto engine = call_media::build_media_engine();
    ASSERT_TRUE(engine.has_value());
    auto peer = webrtc_peer::Peer::create(call_media::peer_configuration(*engine), seat.events);
    ASSERT_TRUE(peer.has_value()) << peer.error().text();
    seat.peer = std::move(*peer);
    seat.local = call_media::make_track(*engine);
    ASSERT_TRUE(seat.peer->add_track(seat.local).has_value());
}

webrtc_peer::Description gathered(LoopbackSeat& seat) {
    // EXPECT rather than ASSERT, as this function returns a value. The description is read only
    // after gathering because the test passes no candidates separately. If there is none, an empty
    // one is returned.
    EXPECT_EQ(seat.gathered.wait_for(15s), std::future_status::ready) << "gathering did not complete";
    return seat.peer->local_description().value_or(webrtc_peer::Description{});
}

bool connected_within(webrtc_peer::Peer& peer, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    // The state is checked before the deadline, so a peer that is already connected succeeds even
    // with a limit of zero.
    while (peer.connection_state() != webrtc_peer::ConnectionState::connected) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// An Opus-typed RTP packet whose payload bytes repeat its sequence number.
std::vector<std::uint8_t> rtp_packet(std::uint16_t sequence, std::uint32_t ssrc) {
    // 12 header bytes and 40 of payload. The fill keeps only the low byte of the number: sequence
    // 300 gives payload bytes of 44.
    std::vector<std::uint8_t> packet(12 + 40, std::uint8_t(sequence));
    // 960 samples are 20 ms at Opus's 48 kHz clock.
    const std::uint32_t timestamp = sequence * 960u;
    const std::uint32_t words[] = {0x80u << 24 | 111u << 16 | sequence, timestamp, ssrc};
    // Writes the words with the high byte first, as RTP requires. For sequence 258 the first word
    // is 0x806F0102, which becomes the bytes 80 6F 01 02.
    for (std::size_t byte = 0; byte < 12; ++byte)
        packet[byte] = std::uint8_t(words[byte / 4] >> (24 - 8 * (byte % 4)));
    return packet;
}

// Times each thread of webrtcbin's receive queues ("queueN:src") went to sleep so far.
std::uint64_t receive_queue_sleeps() {
    // The names match the queues of either peer, so the callers must compare two readings. When no
    // count can be had, both are 0.
    return fixtures::sleeps_of_threads(
               [](const std::string& name) { return name.starts_with("queue") && name.ends_with(":src"); })
        .value_or(0);
}

// Reads the packets that arrived on `track` until `count` came or the deadline passed.
std::vector<std::uint16_t> read_packets(webrtc_peer::RemoteTrack& track, std::size_t count,
                                        std::chrono::steady_clock::time_point deadline) {
    std::vector<std::uint16_t> sequences;
    while (sequences.size() < count) {
        // The deadline is one fixed moment for the whole read, not a fresh allowance for each
        // packet.
        auto event = track.next({}, deadline);
        // Joins bytes 2 and 3 back into the sequence number, 01 02 to 258. RTCP is skipped without
        // counting, and any other event ends the read, so a result shorter than `count` is
        // possible.
        if (event.kind == webrtc_peer::TrackEvent::Kind::rtp)
            sequences.push_back(std::uint16_t(event.packet[2] << 8 | event.packet[3]));
        else if (event.kind != webrtc_peer::TrackEvent::Kind::rtcp)
            break;
    }
    return sequences;
}

TEST(ReceivePathLoopback, OnceConnectedPacketsArriveInOrderWithoutWakingTheReceiveQueue) {
    // Declared before the seats, so the variables are set when the peers are created and outlive
    // them.
    fixtures::ScopedEnv addresses{"FERROLIN_ICE_ADDRESSES", "127.0.0.1"};
    fixtures::ScopedEnv stun{"FERROLIN_STUN_HOST", "127.0.0.1"};
    LoopbackSeat caller;
    LoopbackSeat callee;
    start(caller);
    start(callee);
    // Catches a start() that gave up early, before the peers are used.
    ASSERT_TRUE(caller.peer && callee.peer);
    auto offer = caller.peer->create_offer();
    ASSERT_TRUE(offer.has_value());
    ASSERT_TRUE(caller.peer->set_local_description(*offer).has_value());
    ASSERT_TRUE(callee.peer->set_remote_description(gathered(caller)).has_value());
    auto answer = callee.peer->create_answer();
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(callee.peer->set_local_description(*answer).has_value());
    ASSERT_TRUE(caller.peer->set_remote_description(gathered(callee)).has_value());
    for (auto* seat : {&caller, &callee})
        ASSERT_TRUE(connected_within(*seat->peer, 15s)) << "never connected";

    const auto ssrc = caller.local->config().ssrc;
    std::uint16_t sequence = 0;
    // Packets keep going out while the test waits for the remote track. One goes every 20 ms, so
    // the limit of 500 gives it about 10 seconds.
    for (; callee.track.wait_for(20ms) != std::future_status::ready; ++sequence) {
        ASSERT_LT(sequence, 500) << "no remote track";
        (void)caller.local->write(rtp_packet(sequence, ssrc));
    }
    const auto track = callee.track.get();
    // Let the start-up packets through and the queues drain.
    for (int i = 0; i < 10; ++i, ++sequence) {
        // From here on each write is waited for and must succeed, whereas the results of the
        // packets sent before the track appeared are ignored.
        ASSERT_TRUE(caller.local->write(rtp_packet(sequence, ssrc)).get().has_value());
        std::this_thread::sleep_for(5ms);
    }
    (void)read_packets(*track, 1000, std::chrono::steady_clock::now() + 200ms);

    constexpr std::size_t count = 100;
    // Read only after the earlier packets were drained, so that start-up traffic doesn't count.
    const auto sleeps_before = receive_queue_sleeps();
    const std::uint16_t first = sequence;
    // Reads alongside the sending, with a deadline that turns a lost packet into a short result
    // instead of an endless wait.
    auto reader = std::async(std::launch::async, [&] {
        return read_packets(*track, count, std::chrono::steady_clock::now() + 10s);
    });
    for (std::size_t i = 0; i < count; ++i, ++sequence) {
        ASSERT_TRUE(caller.local->write(rtp_packet(sequence, ssrc)).get().has_value());
        // The gap lets a queue run empty between packets. Its thread would then go back to sleep
        // after each one, which is what makes the sleep count telling.
        std::this_thread::sleep_for(5ms);
    }
    const auto arrived = reader.get();
    const auto sleeps = receive_queue_sleeps() - sleeps_before;

    ASSERT_EQ(arrived.size(), count);
    // The cast wraps the expected number as RTP does: with first at 65530, index 10 expects 4.
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(arrived[i], std::uint16_t(first + i));
    // Through the queue, each packet would wake its thread once.
    EXPECT_LT(sleeps, count / 4) << "the receive queue's thread carried the packets";
}

}  // namespace
