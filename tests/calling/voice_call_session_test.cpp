// The call session against a scripted calling service, a scripted peer connection, an
// audio opening the test holds and a clock that moves only when the test says so: its
// state machine, its deadlines and its tear-down run in milliseconds.
#include "calling/voice_call_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "calling/fake_service.h"
#include "calling/voice_call_diagnostics.h"
#include "calling/voice_call_media.h"
#include "calling/voice_call_signalling.h"
#include "calling/voice_call_worker.h"
#include "platform/fake_audio.h"
#include "platform/task.h"
#include "platform/wake.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using webrtc_peer::ConnectionState;

constexpr auto wait_limit = 10s;
const std::string friend_id = "install-friend";
const std::string call_id = "call-1";
const std::string some_description = R"({"sdp":"v=0\r\n","type":"answer"})";

voice_audio::Selection selection() {
    return {{"mic-1", "Headset microphone"}, {"phones-1", "Headset"}};
}

template <typename P>
bool eventually(P predicate, Clock::duration limit = wait_limit) {
    const auto deadline = Clock::now() + limit;
    while (!predicate()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Holds whatever waits on it until the test opens it (at the latest when the test ends), so
// that nothing the test blocked outlives it.
class Gate {
  public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        wake_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool open_ = false;
};

class FakeClock {
  public:
    Clock::time_point now() const { return start_ + std::chrono::nanoseconds(offset_ns_.load()); }
    void advance(Clock::duration by) {
        offset_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
    }

  private:
    const Clock::time_point start_ = Clock::now();
    std::atomic<std::int64_t> offset_ns_{0};
};

// What the test sees of, and decides for, the peer connection the call builds.
struct PeerScript {
    std::mutex mutex;
    std::shared_ptr<webrtc_peer::Handler> handler;
    bool gather = true;         // gathering completes as the local description is set
    bool close_stalls = false;  // the stack never finishes stopping
    int local_set = 0;
    int closed = 0;
    std::vector<webrtc_peer::Description> remote;
    Gate stalled;

    void report(ConnectionState state) {
        std::shared_ptr<webrtc_peer::Handler> to;
        {
            std::lock_guard lock(mutex);
            to = handler;
        }
        to->on_connection_state_change(state);
    }
    template <typename F>
    auto read(F f) {
        std::lock_guard lock(mutex);
        return f(*this);
    }
};

class FakePeer : public webrtc_peer::Connection {
  public:
    explicit FakePeer(std::shared_ptr<PeerScript> script) : script_(std::move(script)) {}

    error::Status add_track(std::shared_ptr<webrtc_peer::LocalTrack>) override { return {}; }
    error::Result<webrtc_peer::Description> create_offer(std::stop_token) override {
        return webrtc_peer::Description{"offer", "v=0\r\n"};
    }
    error::Result<webrtc_peer::Description> create_answer(std::stop_token) override {
        return webrtc_peer::Description{"answer", "v=0\r\n"};
    }
    error::Status set_local_description(const webrtc_peer::Description& description,
                                        std::stop_token) override {
        local_ = description;
        std::shared_ptr<webrtc_peer::Handler> handler;
        {
            std::lock_guard lock(script_->mutex);
            ++script_->local_set;
            if (script_->gather) handler = script_->handler;
        }
        if (handler) handler->on_ice_gathering_state_change(webrtc_peer::IceGatheringState::complete);
        return {};
    }
    error::Status set_remote_description(const webrtc_peer::Description& description,
                                         std::stop_token) override {
        std::lock_guard lock(script_->mutex);
        script_->remote.push_back(description);
        return {};
    }
    std::optional<webrtc_peer::Description> local_description() override { return local_; }
    // A stalled stack behaves as the real one: the close waits its limit and goes on alone.
    void close(std::chrono::milliseconds limit) override {
        bool stalls = false;
        {
            std::lock_guard lock(script_->mutex);
            ++script_->closed;
            stalls = script_->close_stalls;
        }
        if (stalls) (void)task::run_within(limit, [script = script_] { script->stalled.wait(); });
    }

  private:
    std::shared_ptr<PeerScript> script_;
    std::optional<webrtc_peer::Description> local_;
};

// The audio opening: it records the privacy word it was started with and either fails at
// once or never finishes until the test ends.
struct AudioScript {
    std::mutex mutex;
    bool never_finishes = false;
    std::shared_ptr<call_privacy::Control> control;
    std::optional<std::uint64_t> word_at_opening;
    Gate held;

    std::shared_ptr<call_privacy::Control> opened_with() {
        std::lock_guard lock(mutex);
        return control;
    }
};
constexpr std::string_view audio_refused = "test audio refused";

std::optional<json> read_json(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    return json::parse(in, nullptr, false);
}

// One seat's identity, service, peer and audio, and the call session run on a thread.
class CallHarness {
  public:
    CallHarness() : CallHarness(voice_call::commands()) {}
    explicit CallHarness(std::pair<voice_call::Sender, voice_call::Receiver> channel)
        : sender_(std::move(channel.first)), receiver_(std::move(channel.second)) {
        identity_ =
            std::make_shared<const voice_identity::Identity>(voice_identity::Identity::prepare().value());
        service.on("/v2/call", [](const json&) -> error::Result<json> { return json{{"call_id", call_id}}; });
        outside.request = service.request();
        outside.connect = [script = peer](const webrtc_peer::Configuration&,
                                          std::shared_ptr<webrtc_peer::Handler> handler)
            -> error::Result<std::unique_ptr<webrtc_peer::Connection>> {
            {
                std::lock_guard lock(script->mutex);
                script->handler = std::move(handler);
            }
            return std::unique_ptr<webrtc_peer::Connection>(std::make_unique<FakePeer>(script));
        };
        outside.open_audio =
            [script = audio](
                const voice_audio::Selection&,
                std::shared_ptr<call_privacy::Control> control) -> error::Result<voice_audio::Audio> {
            bool hold = false;
            {
                std::lock_guard lock(script->mutex);
                script->word_at_opening = control->snapshot();
                script->control = control;
                hold = script->never_finishes;
            }
            if (hold) script->held.wait();
            return error::fail(std::string(audio_refused));
        };
        outside.save_selection = [](const voice_audio::Selection&) -> error::Status { return {}; };
        outside.now = [clock = clock] { return clock->now(); };
    }
    ~CallHarness() {
        peer->stalled.open();
        audio->held.open();
        sender_.reset();
    }

    const std::string& own_id() const { return identity_->installation_id(); }
    json own_call(json answer = nullptr, std::string state = "ringing") const {
        return {{"id", call_id},  {"caller", own_id()}, {"recipient", friend_id},
                {"state", state}, {"offer", "{}"},      {"answer", std::move(answer)}};
    }
    json incoming(std::string id) const {
        return {{"id", std::move(id)},   {"caller", friend_id},
                {"recipient", own_id()}, {"state", "ringing"},
                {"answer", nullptr},     {"offer", R"({"sdp":"v=0\r\n","type":"offer"})"}};
    }

    void start(std::optional<json> incoming = std::nullopt) {
        thread_ = std::jthread([this, incoming = std::move(incoming)](std::stop_token stop) mutable {
            result_.set_value(voice_call::session(selection(), std::move(incoming), identity_, receiver_,
                                                  view, friend_id, stop, outside));
        });
        ended_ = result_.get_future();
    }
    void send(voice_call::Command command) { ASSERT_TRUE(sender_.try_send(std::move(command))); }
    // The next command the call left in the channel, for the worker.
    std::optional<voice_call::Command> left_for_worker() {
        auto taken = receiver_.try_recv();
        if (!taken) return std::nullopt;
        return std::move(*taken);
    }
    void stop() { thread_.request_stop(); }

    bool ended(Clock::duration limit = wait_limit) {
        return ended_.wait_for(limit) == std::future_status::ready;
    }
    // A call that never ends fails the test instead of holding it for ever.
    error::Result<bool> result() {
        if (!ended()) {
            ADD_FAILURE() << "the call never ended";
            return error::fail("the call never ended");
        }
        return ended_.get();
    }
    std::string error_text() {
        auto outcome = result();
        return outcome ? "(no error)" : outcome.error().text();
    }
    bool wait_status(std::string_view status) {
        return eventually([&] { return view->copy().status == status; });
    }
    // Moves the clock on by `by` and waits for the poll this lets out. The pass that made
    // it has finished once the next one's poll was seen.
    bool poll_after(Clock::duration by) {
        const auto before = service.count("/v2/poll");
        clock->advance(by);
        return service.wait_count("/v2/poll", before + 1, 3s);
    }
    // True when the call still runs a pass after the last one.
    bool still_running() { return poll_after(601ms) && !ended(0ms); }

    std::optional<json> diagnostics(const std::string& id, const std::string& suffix) const {
        auto folder = voice_call::diagnostics_folder();
        if (!folder) return std::nullopt;
        return read_json(*folder / (id + suffix));
    }

    fixtures::Profile profile;
    fake_service::Service service;
    std::shared_ptr<voice_call::SharedView> view = voice_call::make_view();
    std::shared_ptr<PeerScript> peer = std::make_shared<PeerScript>();
    std::shared_ptr<AudioScript> audio = std::make_shared<AudioScript>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    voice_call::SessionOutside outside;

  private:
    std::shared_ptr<const voice_identity::Identity> identity_;
    voice_call::Sender sender_;
    voice_call::Receiver receiver_;
    std::promise<error::Result<bool>> result_;
    std::future<error::Result<bool>> ended_;
    std::jthread thread_;
};

// A caller whose call rings at the callee.
void ringing(CallHarness& call) {
    call.service.poll_calls(json::array({call.own_call()}));
    call.start();
    ASSERT_TRUE(call.wait_status("Ringing"));
    ASSERT_TRUE(call.service.wait_count("/v2/poll", 1, 3s));
}

TEST(VoiceCallSession, AMutedStartCarriesTheMutedWordFromTheFirstFrameAndShowsItFirst) {
    CallHarness call;
    call.view->update([](voice_call::View& v) { v.mute_requested = true; });
    std::mutex seen_mutex;
    std::vector<voice_call::View> seen;
    call.view->observe([&](std::uint64_t, const voice_call::View& v) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(v);
    });
    ringing(call);
    call.peer->report(ConnectionState::connected);
    EXPECT_EQ(call.error_text(), audio_refused);

    // The word the audio thread stamps its frames with from the very first: muted once (5).
    EXPECT_EQ(call.audio->word_at_opening, std::optional<std::uint64_t>(5));
    std::lock_guard lock(seen_mutex);
    const auto first_status = std::ranges::find_if(
        seen, [](const voice_call::View& v) { return v.status == "Connecting — preparing secure call"; });
    ASSERT_NE(first_status, seen.end());
    EXPECT_TRUE(first_status->muted);
    EXPECT_TRUE(std::ranges::all_of(seen.begin(), first_status,
                                    [](const voice_call::View& v) { return v.status == "Checking setup…"; }));
}

TEST(VoiceCallSession, HangUpIfCurrentEndsOnlyTheRunningCall) {
    CallHarness call;
    ringing(call);
    const auto number = call.view->copy().call_seq;
    call.send(voice_call::HangUpIfCurrent{number + 1});
    ASSERT_TRUE(call.still_running());
    EXPECT_EQ(call.service.count("/v2/hangup"), 0u);

    call.send(voice_call::HangUpIfCurrent{number});
    auto outcome = call.result();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
    const auto view = call.view->copy();
    EXPECT_EQ(view.status, "Ended");
    EXPECT_FALSE(view.busy);
    EXPECT_TRUE(view.call_ended);
    EXPECT_EQ(call.diagnostics(call_id, "-exit.json").value_or(json())["exit_kind"], "hangup_command");
    ASSERT_EQ(call.service.count("/v2/hangup"), 1u);
    EXPECT_EQ(call.service.log("/v2/hangup").front().body, (json{{"call_id", call_id}}));
    EXPECT_EQ(call.peer->read([](PeerScript& p) { return p.closed; }), 1);
}

TEST(VoiceCallSession, TheConnectDeadlineRestartsWhenTheAnswerIsApplied) {
    {
        CallHarness call;
        ringing(call);
        ASSERT_TRUE(call.poll_after(64s));
        ASSERT_TRUE(call.still_running());  // 64.6 s
        call.clock->advance(1s);
        EXPECT_EQ(call.error_text(), "Call connection timed out");
    }
    CallHarness call;
    ringing(call);
    ASSERT_TRUE(call.poll_after(60s));
    call.service.poll_calls(json::array({call.own_call(some_description)}));
    ASSERT_TRUE(call.poll_after(1s));  // the answer is applied 61 s after the call was posted
    ASSERT_TRUE(call.wait_status("Connecting"));
    ASSERT_EQ(call.peer->read([](PeerScript& p) { return p.remote.size(); }), 1u);
    ASSERT_TRUE(call.poll_after(60s));
    ASSERT_TRUE(call.poll_after(4s));
    ASSERT_TRUE(call.still_running());  // 64.6 s after the answer, 125.6 s after the call
    call.clock->advance(1s);
    EXPECT_EQ(call.error_text(), "Call connection timed out");
}

TEST(VoiceCallSession, ABadAnswerOrAVanishedRecordEndsTheCallInsideTheLoop) {
    const auto reader_error = voice_call::read_description("not json").error().text();
    const struct {
        const char* name;
        std::function<json(const CallHarness&)> calls;
        std::string error;
    } cases[] = {
        {"answer of another type", [](const CallHarness& c) { return json::array({c.own_call(42)}); },
         "Answer missing"},
        {"answer that is not JSON",
         [](const CallHarness& c) { return json::array({c.own_call("not json")}); }, reader_error},
        {"record gone", [](const CallHarness&) { return json::array(); }, "Call no longer available"},
    };
    for (const auto& c : cases) {
        CallHarness call;
        ringing(call);
        call.service.poll_calls(c.calls(call));
        call.clock->advance(601ms);
        EXPECT_EQ(call.error_text(), c.error) << c.name;
        EXPECT_EQ(call.diagnostics(call_id, "-exit.json").value_or(json())["exit_kind"], "local_error")
            << c.name;
        EXPECT_EQ(call.service.count("/v2/hangup"), 1u) << c.name;
    }
}

TEST(VoiceCallSession, TheServicesWordsReachTheViewWithoutControlsAndAtMostTwoHundredCharacters) {
    const std::string two_hundred_e_acute = [] {
        std::string text;
        for (int i = 0; i < 200; ++i) text += "\u00e9";
        return text;
    }();
    const struct {
        std::string state, reason, shown;
    } cases[] = {
        {"ended", "hung up by caller", "ended: hung up by caller"},
        {"ended", "line\none\r\t\x1b[31mred\x7f\u0085\u009f end", "ended: lineone[31mred end"},
        {"expired", std::string(5000, 'x'), "expired: " + std::string(191, 'x')},
        {two_hundred_e_acute, "", two_hundred_e_acute},
        {"declined", std::string(5000, 'x'), "The person you called is unavailable."},
    };
    for (const auto& c : cases) EXPECT_EQ(voice_call::ended_text(c.state, c.reason), c.shown) << c.reason;

    // As the call shows it when the service ends it, with its outcome and never "Ended".
    CallHarness call;
    ringing(call);
    auto record = call.own_call(nullptr, "ended");
    record["reason"] = "\x1b]0;title\x07" + std::string(300, 'r');
    call.service.poll_calls(json::array({record}));
    call.clock->advance(601ms);
    auto outcome = call.result();
    ASSERT_TRUE(outcome);
    const auto view = call.view->copy();
    EXPECT_EQ(view.status, "ended: ]0;title" + std::string(200 - 15, 'r'));
    EXPECT_FALSE(view.busy);
    EXPECT_EQ(call.diagnostics(call_id, "-result.json").value_or(json())["reason"], record["reason"]);
}

// Once the service's outcome shows the seat idle, the window may at once place the next
// call while this one still releases its media: that Call is the worker's to take, and its
// pending status must not turn into "Ended".
TEST(VoiceCallSession, ACallPlacedAsSoonAsTheServiceEndedTheLastOneIsLeftForTheWorker) {
    CallHarness call;
    ringing(call);
    std::atomic<bool> placed = false;
    call.view->observe([&](std::uint64_t, const voice_call::View& v) {
        if (v.busy || !v.status.starts_with("ended:") || placed.exchange(true)) return;
        voice_call::show(*call.view, voice_call::status::preparing_call, true, false, friend_id);
        call.send(voice_call::Call{friend_id, selection()});
        // Holds the call body here for many of the supervisor's 5 ms looks at the commands.
        std::this_thread::sleep_for(100ms);
    });
    call.service.poll_calls(json::array({call.own_call(nullptr, "ended")}));
    call.clock->advance(601ms);
    auto outcome = call.result();
    call.view->observe({});
    ASSERT_TRUE(placed);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);

    const auto view = call.view->copy();
    EXPECT_EQ(view.status, voice_call::status::preparing_call);
    EXPECT_TRUE(view.busy);
    EXPECT_TRUE(view.call_ended);
    const auto left = call.left_for_worker();
    ASSERT_TRUE(left && std::holds_alternative<voice_call::Call>(*left));
    EXPECT_EQ(std::get<voice_call::Call>(*left).peer, friend_id);
    EXPECT_EQ(call.diagnostics(call_id, "-exit.json").value_or(json())["exit_kind"], "server_terminal");
    EXPECT_EQ(call.service.count("/v2/hangup"), 1u);
}

TEST(VoiceCallSession, AFailedPollElevenSecondsAfterTheLastGoodOneIsIgnoredTwelveEndTheCall) {
    CallHarness call;
    // No poll ever succeeds, so the last good one is the call loop's start: a poll that
    // succeeded could be taken in only after the test has moved the clock on.
    call.service.poll_fails("service offline");
    call.start();
    ASSERT_TRUE(call.wait_status("Ringing"));
    ASSERT_TRUE(call.service.wait_count("/v2/poll", 1, 3s));
    ASSERT_TRUE(call.poll_after(11s));
    std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(call.ended(0ms));
    ASSERT_TRUE(call.poll_after(1s));
    EXPECT_EQ(call.error_text(), "Signaling disconnected: service offline");
}

TEST(VoiceCallSession, AHangUpDuringGatheringFollowsUpOnlyWhenTheCallHasAnId) {
    for (bool callee : {false, true}) {
        CallHarness call;
        call.peer->gather = false;
        call.start(callee ? std::optional<json>(call.incoming("call-5")) : std::nullopt);
        ASSERT_TRUE(
            eventually([&] { return call.peer->read([](PeerScript& p) { return p.local_set; }) == 1; }));
        call.send(voice_call::HangUp{});
        auto outcome = call.result();
        ASSERT_TRUE(outcome) << callee;
        EXPECT_FALSE(*outcome);
        EXPECT_EQ(call.view->copy().status, "Ended");
        EXPECT_EQ(call.peer->read([](PeerScript& p) { return p.closed; }), 1);
        EXPECT_EQ(call.service.count("/v2/call") + call.service.count("/v2/answer"), 0u);
        if (callee) {
            const auto exit = call.diagnostics("call-5", "-exit.json");
            ASSERT_TRUE(exit);
            EXPECT_EQ((*exit)["exit_kind"], "hangup_command");
            ASSERT_EQ(call.service.count("/v2/hangup"), 1u);
            EXPECT_EQ(call.service.log("/v2/hangup").front().body, (json{{"call_id", "call-5"}}));
        } else {
            auto folder = voice_call::diagnostics_folder();
            EXPECT_TRUE(!folder || !std::filesystem::exists(*folder) || std::filesystem::is_empty(*folder));
            EXPECT_EQ(call.service.count("/v2/hangup"), 0u);
        }
    }
}

TEST(VoiceCallSession, AHangUpDuringAnAudioOpeningThatNeverFinishesTakesEffectAtOnce) {
    CallHarness call;
    call.audio->never_finishes = true;
    ringing(call);
    call.peer->report(ConnectionState::connected);
    ASSERT_TRUE(eventually([&] { return call.audio->opened_with() != nullptr; }));
    const auto control = call.audio->opened_with();

    // Taking effect: the audio path is stopped and the call, released, is marked ended.
    const auto sent = Clock::now();
    call.send(voice_call::HangUp{});
    ASSERT_TRUE(eventually([&] { return control->stopped() && call.view->copy().call_ended; }, 5s));
    EXPECT_LT(Clock::now() - sent, 50ms);
    ASSERT_TRUE(call.ended(5s));
    auto outcome = call.result();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(call.diagnostics(call_id, "-exit.json").value_or(json())["exit_kind"], "hangup_command");
    EXPECT_EQ(call.view->copy().status, "Ended");
}

TEST(VoiceCallSession, APeerThatNeverFinishesClosingHoldsTheTearDownForTheCloseLimitOnly) {
    CallHarness call;
    call.peer->close_stalls = true;
    ringing(call);
    const auto sent = Clock::now();
    call.send(voice_call::HangUp{});
    ASSERT_TRUE(call.ended(10s));
    EXPECT_LT(Clock::now() - sent, 2500ms);
    EXPECT_TRUE(call.result());
    EXPECT_EQ(call.service.count("/v2/hangup"), 1u);
}

// The session as the worker runs it: Quit, a closed command channel and a stop request of
// the worker's thread each end the call and then the worker, as Quit does.
TEST(VoiceCallSession, QuitAClosedChannelOrAStopRequestEndTheCallAndTheWorker) {
    for (const char* ending : {"quit", "closed channel", "stop request"}) {
        CallHarness call;
        // The worker's own polls find no call (it would hang up one of this seat's); the
        // call's find its record.
        call.service.on("/v2/poll", [&call](const json&) -> error::Result<json> {
            json calls = json::array();
            if (call.service.count("/v2/call") > 0) calls.push_back(call.own_call());
            return json{{"calls", calls}, {"contacts", json::array()}};
        });
        auto [sender, receiver] = voice_call::commands();
        voice_call::Outside outside;
        outside.prepare = [] { return voice_identity::Identity::prepare(); };
        outside.request = call.service.request();
        outside.contacts = [] { return std::vector<std::string>{friend_id}; };
        outside.sync = [](std::string_view, const json&) -> error::Status { return {}; };
        outside.handover.session =
            [&call](const voice_audio::Selection& sel, std::optional<json> incoming,
                    std::shared_ptr<const voice_identity::Identity> identity, voice_call::Receiver& commands,
                    std::shared_ptr<voice_call::SharedView> view, std::string peer, std::stop_token stop) {
                return voice_call::session(sel, std::move(incoming), std::move(identity), commands,
                                           std::move(view), std::move(peer), std::move(stop), call.outside);
            };
        std::promise<error::Status> ended;
        auto result = ended.get_future();
        std::jthread worker([&, receiver = std::move(receiver)](std::stop_token stop) mutable {
            ended.set_value(voice_call::worker(stop, std::move(receiver), call.view, outside));
        });
        ASSERT_TRUE(sender.try_send(voice_call::Call{friend_id, selection()}));
        ASSERT_TRUE(call.wait_status("Ringing")) << ending;

        if (std::string_view(ending) == "quit")
            ASSERT_TRUE(sender.try_send(voice_call::Quit{}));
        else if (std::string_view(ending) == "closed channel")
            sender.reset();
        else
            worker.request_stop();
        ASSERT_EQ(result.wait_for(wait_limit), std::future_status::ready) << ending;
        EXPECT_TRUE(result.get()) << ending;
        EXPECT_EQ(call.diagnostics(call_id, "-exit.json").value_or(json())["exit_kind"], "quit_command")
            << ending;
        EXPECT_EQ(call.service.count("/v2/hangup"), 1u) << ending;
        EXPECT_TRUE(call.view->copy().call_ended) << ending;
    }
}

// Timers that never come due: between two passes the call loop then wakes only when
// something it looks at changes, so a change it fails to hear of holds the call past the
// test's limit.
void only_changes_wake(CallHarness& call) {
    call.outside.wait_until = [](wake::Signal& changes, std::uint64_t seen, Clock::time_point,
                                 std::stop_token stop) {
        (void)changes.wait_until(seen, Clock::now() + 60s, stop);
    };
}

// Call audio on devices in memory that the test can make fail.
std::shared_ptr<fake_audio::Server> devices_in_memory(CallHarness& call) {
    auto server = fake_audio::Server::make();
    server->add(audio_device::Direction::capture,
                {"mic-1", "Headset microphone", audio_device::plain_format(3, 1, 48000, 32)});
    server->add(audio_device::Direction::render,
                {"phones-1", "Headset", audio_device::plain_format(3, 2, 48000, 32)});
    call.outside.open_audio = [server](const voice_audio::Selection& chosen,
                                       std::shared_ptr<call_privacy::Control> control) {
        return voice_audio::Audio::start_controlled(chosen, std::move(control), server->connector());
    };
    return server;
}

// Each of the things a pass looks at ends a call whose loop sleeps with no timer due: the
// connection state, the audio's own end (its error slot) and a media task's error (here the
// receiver's, which also needs the remote track's arrival to wake the loop).
TEST(VoiceCallSession, EachFailureTheLoopLooksAtWakesItWithNoTimerDue) {
    const struct {
        const char* name;
        std::function<void(CallHarness&, fake_audio::Server&)> fail;
        std::string error;
    } cases[] = {
        {"connection lost",
         [](CallHarness& call, fake_audio::Server&) { call.peer->report(ConnectionState::failed); },
         std::string(voice_call::reason::peer_disconnected)},
        {"audio ended",
         [](CallHarness&, fake_audio::Server& server) { server.fail("mic-1", "Headset unplugged"); },
         "Headset unplugged"},
        {"remote audio ended",
         [](CallHarness& call, fake_audio::Server&) {
             auto track = std::make_shared<webrtc_peer::RemoteTrack>();
             call.peer->read([](PeerScript& p) { return p.handler; })->on_track(track);
             track->end();
         },
         std::string(voice_call::speaker_receive_failed_prefix) +
             std::string(voice_call::reason::remote_audio_ended)},
    };
    for (const auto& c : cases) {
        CallHarness call;
        only_changes_wake(call);
        auto server = devices_in_memory(call);
        ringing(call);
        call.peer->report(ConnectionState::connected);
        ASSERT_TRUE(eventually([&] { return server->running("mic-1") && server->running("phones-1"); }))
            << c.name;
        // Let the pass that opened the audio end and the loop fall asleep.
        std::this_thread::sleep_for(50ms);
        c.fail(call, *server);
        EXPECT_THAT(call.error_text(), testing::HasSubstr(c.error)) << c.name;
        EXPECT_EQ(call.service.count("/v2/poll"), 1u) << c.name << ": no timer was due";
    }
}

// A mute and a hang-up reach a call whose loop sleeps with no timer due, while the
// supervisor, too, sleeps until a command comes.
TEST(VoiceCallSession, CommandsReachACallThatWaitsForNothingElse) {
    CallHarness call;
    only_changes_wake(call);
    ringing(call);
    std::this_thread::sleep_for(50ms);
    call.send(voice_call::SetMuted{true});
    ASSERT_TRUE(eventually([&] { return call.view->copy().muted; }));
    call.send(voice_call::HangUp{});
    auto outcome = call.result();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(call.diagnostics(call_id, "-exit.json").value_or(json())["exit_kind"], "hangup_command");
    EXPECT_EQ(call.service.count("/v2/poll"), 1u);
}

}  // namespace

namespace {

TEST(VoiceCallSession, ADescriptionFollowedByANulAndMoreIsRefused) {
    using namespace std::string_literals;
    const auto whole = R"({"sdp":"v=0","type":"answer"})"s;
    ASSERT_TRUE(voice_call::read_description(whole).has_value());
    const auto trailing = voice_call::read_description(whole + "\0junk"s);
    ASSERT_FALSE(trailing.has_value());
    EXPECT_EQ(trailing.error().kind(), error::Kind::json);
}

}  // namespace
