// The call worker against a scripted calling service: start-up, polling, incoming calls,
// the commands it takes while idle, and how it ends.
#include "calling/voice_call_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "calling/fake_service.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto wait_limit = 20s;

const std::string friend_id = "install-friend";
const std::string other_friend_id = "install-other-friend";
const std::string stranger_id = "install-stranger";

voice_audio::Selection selection() {
    return {{"mic-1", "Headset microphone"}, {"phones-1", "Headset"}};
}

struct SessionCall {
    voice_audio::Selection selection;
    std::optional<json> incoming;
    std::string peer;
};

// One seat's worker on its own thread, with a fresh profile, the fake service, a contact
// list the test controls and a recording call session.
class Seat {
  public:
    using Adjust = std::function<void(voice_call::Outside&, const std::shared_ptr<voice_call::SharedView>&)>;
    explicit Seat(Adjust adjust = {}) {
        own_id_ = voice_identity::Identity::prepare().value().installation_id();
        auto [sender, receiver] = voice_call::commands();
        sender_ = std::move(sender);
        outside_.prepare = [] { return voice_identity::Identity::prepare(); };
        outside_.request = service.request();
        outside_.contacts = [this] {
            std::lock_guard lock(mutex_);
            return contacts_;
        };
        outside_.sync = [this](std::string_view owner, const json& reply) -> error::Status {
            std::lock_guard lock(mutex_);
            synced_.emplace_back(std::string(owner), reply);
            if (sync_error_) return error::fail(*sync_error_);
            return {};
        };
        outside_.handover.session = [this](const voice_audio::Selection& sel, std::optional<json> incoming,
                                           std::shared_ptr<const voice_identity::Identity>,
                                           voice_call::Receiver&, std::shared_ptr<voice_call::SharedView>,
                                           std::string peer, std::stop_token) -> error::Result<bool> {
            std::lock_guard lock(mutex_);
            sessions_.push_back({sel, std::move(incoming), std::move(peer)});
            return session_result_;
        };
        outside_.handover.test_microphone = [](const voice_audio::Selection&, voice_call::SharedView& v,
                                               std::stop_token) {
            voice_call::show(v, "mic test ran", false, false, "");
        };
        outside_.handover.test_playback = [](const voice_audio::Selection&, voice_call::SharedView& v,
                                             std::stop_token) {
            voice_call::show(v, "playback test ran", false, false, "");
        };
        if (adjust) adjust(outside_, view);
        thread_ = std::jthread([this, receiver = std::move(receiver)](std::stop_token stop) mutable {
            ended_.set_value(voice_call::worker(stop, std::move(receiver), view, outside_));
        });
        result_ = ended_.get_future();
    }

    const std::string& own_id() const { return own_id_; }
    void send(voice_call::Command command) { ASSERT_TRUE(sender_.try_send(std::move(command))); }
    void close_channel() { sender_.reset(); }
    void contacts(std::vector<std::string> ids) {
        std::lock_guard lock(mutex_);
        contacts_ = std::move(ids);
    }
    void sync_error(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        sync_error_ = std::move(text);
    }
    void session_result(error::Result<bool> result) {
        std::lock_guard lock(mutex_);
        session_result_ = std::move(result);
    }
    std::vector<SessionCall> sessions() {
        std::lock_guard lock(mutex_);
        return sessions_;
    }
    std::vector<std::pair<std::string, json>> synced() {
        std::lock_guard lock(mutex_);
        return synced_;
    }

    template <typename P>
    bool wait_view(P predicate) {
        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while (!predicate(view->copy())) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    bool wait_status(std::string_view status) {
        return wait_view([&](const voice_call::View& v) { return v.status == status; });
    }
    bool wait_sessions(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while (sessions().size() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // The worker has returned (within the limit), with its result.
    std::optional<error::Status> wait_ended(std::chrono::steady_clock::duration limit = wait_limit) {
        if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return result_.get();
    }

    json ringing(const std::string& caller, json id) const {
        return {{"id", std::move(id)}, {"caller", caller}, {"recipient", own_id_},
                {"state", "ringing"},  {"offer", "{}"},    {"answer", nullptr}};
    }

    fake_service::Service service;
    std::shared_ptr<voice_call::SharedView> view = voice_call::make_view();

  private:
    fixtures::Profile profile_;
    std::string own_id_;
    std::mutex mutex_;
    std::vector<std::string> contacts_{friend_id, other_friend_id};
    std::optional<std::string> sync_error_;
    error::Result<bool> session_result_ = false;
    std::vector<SessionCall> sessions_;
    std::vector<std::pair<std::string, json>> synced_;
    voice_call::Outside outside_;
    voice_call::Sender sender_ = voice_call::commands().first;
    std::promise<error::Status> ended_;
    std::future<error::Status> result_;
    std::jthread thread_;
};

bool is_poll_or_call_route(const fake_service::Logged& entry) {
    return entry.route == "/v2/poll" || entry.route == "/v2/decline" || entry.route == "/v2/hangup";
}

TEST(VoiceCallWorker, StartsUpEnablesCallingAndPollsAtOnce) {
    Seat seat;
    ASSERT_TRUE(seat.wait_view([](const voice_call::View& v) { return v.signaling_up; }));
    const auto v = seat.view->copy();
    EXPECT_TRUE(v.calling_enabled);
    // "Ready" replaces only an empty or a signalling status: the start-up text stays.
    EXPECT_EQ(v.status, voice_call::status::calling_enabled);
    const auto log = seat.service.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().route, "/v2/poll");
    EXPECT_EQ(log.front().body, json::object());
    // Every successful poll reaches the paired-contacts cache with the owner and the whole reply.
    ASSERT_TRUE(seat.service.wait_poll_handled());
    const auto synced = seat.synced();
    ASSERT_FALSE(synced.empty());
    EXPECT_EQ(synced.front().first, seat.own_id());
    EXPECT_EQ(synced.front().second, (json{{"calls", json::array()}, {"contacts", json::array()}}));
}

TEST(VoiceCallWorker, AFailedPollShowsSignalingUnavailableUntilAPollSucceeds) {
    Seat seat;
    seat.service.poll_fails("Connection refused (111)");
    ASSERT_TRUE(seat.wait_status("Signaling unavailable: Connection refused (111)."));
    auto v = seat.view->copy();
    EXPECT_FALSE(v.signaling_up);
    EXPECT_FALSE(v.busy);
    EXPECT_EQ(v.detail, "");
    seat.service.poll_calls(json::array());
    ASSERT_TRUE(seat.wait_status("Ready"));
    EXPECT_TRUE(seat.view->copy().signaling_up);
}

TEST(VoiceCallWorker, PublishesARingingCallFromASavedContactOnEveryPollUntilItEnds) {
    Seat seat;
    seat.view->update([](voice_call::View& v) { v.busy = true; });
    seat.service.poll_calls(json::array({seat.ringing(friend_id, "call-7")}));
    ASSERT_TRUE(seat.wait_view([](const voice_call::View& v) { return v.incoming; }));
    auto v = seat.view->copy();
    EXPECT_EQ(v.status, "Incoming call — Answer or Decline");
    EXPECT_EQ(v.detail, friend_id);
    EXPECT_EQ(v.call_id, "call-7");
    EXPECT_TRUE(v.busy) << "publishing leaves busy alone";

    // Rewritten on every poll: a status shown meanwhile is replaced again.
    voice_call::show(*seat.view, "something else", false, false, "");
    ASSERT_TRUE(seat.wait_status("Incoming call — Answer or Decline"));
    EXPECT_EQ(seat.view->copy().call_id, "call-7");

    // A different ringing call listed first replaces the pending one.
    seat.service.poll_calls(
        json::array({seat.ringing(other_friend_id, "call-8"), seat.ringing(friend_id, "call-7")}));
    ASSERT_TRUE(seat.wait_view([](const voice_call::View& v) { return v.call_id == "call-8"; }));
    EXPECT_EQ(seat.view->copy().detail, other_friend_id);

    seat.service.poll_calls(json::array({{{"id", "call-8"}, {"state", "missed"}}}));
    ASSERT_TRUE(seat.wait_status("Call ended or unanswered"));
    v = seat.view->copy();
    EXPECT_FALSE(v.incoming);
    EXPECT_FALSE(v.busy);
    EXPECT_EQ(v.call_id, "");
    EXPECT_EQ(v.detail, "");
}

TEST(VoiceCallWorker, AnswerHandsTheLatestRecordAndItsCallerToTheSession) {
    Seat seat;
    const auto first = seat.ringing(friend_id, "call-7");
    auto latest = first;
    latest["offer"] = "{\"type\":\"offer\",\"sdp\":\"v=0\"}";
    seat.service.poll_calls(json::array({first}));
    ASSERT_TRUE(seat.wait_view([](const voice_call::View& v) { return v.incoming; }));
    seat.service.poll_calls(json::array({latest}));
    ASSERT_TRUE(seat.service.wait_poll_handled());
    seat.send(voice_call::Answer{selection()});
    ASSERT_TRUE(seat.wait_sessions(1));
    const auto call = seat.sessions().front();
    EXPECT_EQ(call.peer, friend_id);
    EXPECT_EQ(call.selection, selection());
    ASSERT_TRUE(call.incoming);
    EXPECT_EQ(*call.incoming, latest);
}

TEST(VoiceCallWorker, CallRunsTheSessionOnlyForASavedContact) {
    Seat seat;
    ASSERT_TRUE(seat.service.wait_count("/v2/poll", 1));
    seat.send(voice_call::Call{stranger_id, selection()});
    ASSERT_TRUE(seat.wait_status("Choose a saved contact."));
    EXPECT_TRUE(seat.sessions().empty());

    seat.session_result(std::unexpected(voice_call::fail("Peer disconnected")));
    voice_call::show(*seat.view, "Connecting", true, false, friend_id);
    seat.send(voice_call::Call{friend_id, selection()});
    ASSERT_TRUE(seat.wait_status("Failed: Peer disconnected"));
    const auto v = seat.view->copy();
    EXPECT_FALSE(v.busy);
    EXPECT_EQ(v.detail, "");
    ASSERT_EQ(seat.sessions().size(), 1u);
    EXPECT_EQ(seat.sessions().front().peer, friend_id);
    EXPECT_FALSE(seat.sessions().front().incoming);

    // A session that ended normally leaves its own final status, and the worker goes on.
    seat.session_result(false);
    voice_call::show(*seat.view, "Ended", false, false, "");
    seat.send(voice_call::Call{friend_id, selection()});
    ASSERT_TRUE(seat.wait_sessions(2));
    ASSERT_TRUE(seat.service.wait_poll_handled());
    EXPECT_EQ(seat.view->copy().status, "Ended");
    EXPECT_FALSE(seat.wait_ended(0s));
}

// A Call for a stranger and an Answer whose caller is no longer a contact skip the poll
// check and the pause: the command waiting behind them is taken before a poll that is due.
TEST(VoiceCallWorker, ADroppedCallOrAnswerTakesTheNextCommandAtOnce) {
    const struct {
        const char* name;
        bool answer;  // else Call for a stranger
    } cases[] = {{"Call for a stranger", false}, {"Answer from a removed contact", true}};
    for (const auto& c : cases) {
        struct Events {
            std::mutex mutex;
            std::vector<std::string> seen;
            void add(std::string event) {
                std::lock_guard lock(mutex);
                seen.push_back(std::move(event));
            }
            std::vector<std::string> copy() {
                std::lock_guard lock(mutex);
                return seen;
            }
        };
        auto events = std::make_shared<Events>();
        Seat seat([events](voice_call::Outside& outside, auto&) {
            auto inner = outside.request;
            outside.request = [events, inner](const voice_identity::Identity& identity,
                                              std::string_view route, const json& body,
                                              std::stop_token stop) {
                if (route == "/v2/poll") events->add("poll");
                return inner(identity, route, body, stop);
            };
            outside.handover.test_microphone = [events](const voice_audio::Selection&,
                                                        voice_call::SharedView&,
                                                        std::stop_token) { events->add("microphone test"); };
        });
        if (c.answer) {
            seat.service.poll_calls(json::array({seat.ringing(friend_id, "call-7")}));
            ASSERT_TRUE(seat.wait_view([](const voice_call::View& v) { return v.incoming; })) << c.name;
            seat.contacts({other_friend_id});
        }
        ASSERT_TRUE(seat.service.wait_poll_handled()) << c.name;

        // Hold one poll until the next one is due, and queue the commands meanwhile.
        std::mutex gate_mutex;
        std::condition_variable gate;
        bool open = false;
        std::atomic<bool> blocked = false;
        const json stale = {
            {"id", "stale"}, {"caller", friend_id}, {"recipient", "install-x"}, {"state", "connected"}};
        seat.service.on("/v2/poll", [&](const json&) -> error::Result<json> {
            std::unique_lock lock(gate_mutex);
            if (!open) {
                blocked = true;
                gate.wait_for(lock, wait_limit, [&] { return open; });
            }
            // A live call that is not this seat's keeps a pending incoming call pending.
            return json{{"calls", json::array({stale})}};
        });
        ASSERT_TRUE(seat.wait_view([&](const voice_call::View&) { return blocked.load(); })) << c.name;
        const auto held_from = std::chrono::steady_clock::now();
        const auto before = events->copy().size();
        if (c.answer)
            seat.send(voice_call::Answer{selection()});
        else
            seat.send(voice_call::Call{stranger_id, selection()});
        seat.send(voice_call::TestMicrophone{selection()});
        std::this_thread::sleep_until(held_from + voice_call::poll_interval + 100ms);
        {
            std::lock_guard lock(gate_mutex);
            open = true;
        }
        gate.notify_all();

        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while (events->copy().size() < before + 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        const auto seen = events->copy();
        ASSERT_GE(seen.size(), before + 2) << c.name;
        EXPECT_EQ(seen[before], "microphone test") << c.name;
        EXPECT_EQ(seen[before + 1], "poll") << c.name;
        EXPECT_EQ(seat.view->copy().status, c.answer ? "Call ended or unanswered" : "Choose a saved contact.")
            << c.name;
        EXPECT_TRUE(seat.sessions().empty()) << c.name;
        seat.send(voice_call::Quit{});
        ASSERT_TRUE(seat.wait_ended()) << c.name;
    }
}

TEST(VoiceCallWorker, ASessionThatEndedOnQuitEndsTheWorker) {
    Seat seat;
    seat.session_result(true);
    seat.send(voice_call::Call{friend_id, selection()});
    const auto ended = seat.wait_ended();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
}

TEST(VoiceCallWorker, DeclinesARingingCallFromAnyOtherSeatSilently) {
    Seat seat;
    ASSERT_TRUE(seat.service.wait_poll_handled());
    const auto before = seat.view->copy();
    seat.service.poll_calls(json::array({seat.ringing(stranger_id, "call-9")}));
    ASSERT_TRUE(seat.service.wait_count("/v2/decline", 1));
    EXPECT_EQ(seat.service.log("/v2/decline").front().body, (json{{"call_id", "call-9"}}));
    EXPECT_EQ(seat.view->copy(), before);
}

TEST(VoiceCallWorker, ARingingCallFromAContactWithoutATextIdIsDeclinedAsFound) {
    Seat seat;
    ASSERT_TRUE(seat.service.wait_poll_handled());
    const auto before = seat.view->copy();
    for (const json& id : {json(42), json(nullptr), json::array({"call-1"})}) {
        const auto declined = seat.service.count("/v2/decline");
        seat.service.poll_calls(json::array({seat.ringing(friend_id, id)}));
        ASSERT_TRUE(seat.service.wait_count("/v2/decline", declined + 1)) << id;
        EXPECT_EQ(seat.service.log("/v2/decline").back().body, (json{{"call_id", id}}));
        seat.service.poll_calls(json::array());
        ASSERT_TRUE(seat.service.wait_poll_handled());
    }
    EXPECT_EQ(seat.view->copy(), before);
    EXPECT_EQ(seat.service.count("/v2/hangup"), 0u);
}

TEST(VoiceCallWorker, HangsUpEveryOtherLiveCallWithItsIdAsFound) {
    Seat seat;
    const struct {
        const char* name;
        json record;
        json call_id;
    } cases[] = {
        {"connected to this seat",
         {{"id", "c-1"}, {"caller", friend_id}, {"recipient", seat.own_id()}, {"state", "connected"}},
         "c-1"},
        {"connecting from this seat",
         {{"id", "c-2"}, {"caller", seat.own_id()}, {"recipient", friend_id}, {"state", "connecting"}},
         "c-2"},
        {"ringing at another seat",
         {{"id", 17}, {"caller", friend_id}, {"recipient", "install-elsewhere"}, {"state", "ringing"}},
         17},
        {"without an id", {{"caller", friend_id}, {"recipient", 5}, {"state", "ringing"}}, nullptr},
    };
    ASSERT_TRUE(seat.service.wait_poll_handled());
    const auto before = seat.view->copy();
    std::size_t hangups = 0;
    for (const auto& c : cases) {
        // A finished call listed first is passed over.
        seat.service.poll_calls(json::array({{{"id", "old"}, {"state", "declined"}}, c.record}));
        ASSERT_TRUE(seat.service.wait_count("/v2/hangup", ++hangups)) << c.name;
        EXPECT_EQ(seat.service.log("/v2/hangup").back().body, (json{{"call_id", c.call_id}})) << c.name;
        seat.service.poll_calls(json::array());
        ASSERT_TRUE(seat.service.wait_poll_handled());
        hangups = seat.service.count("/v2/hangup");
    }
    EXPECT_EQ(seat.view->copy(), before);
    EXPECT_EQ(seat.service.count("/v2/decline"), 0u);
}

TEST(VoiceCallWorker, ActsOnTheFirstLiveCallOnlyAndKeepsThePendingOneMeanwhile) {
    Seat seat;
    seat.service.poll_calls(json::array({seat.ringing(friend_id, "call-7")}));
    ASSERT_TRUE(seat.wait_view([](const voice_call::View& v) { return v.incoming; }));
    const json stale = {
        {"id", "stale"}, {"caller", friend_id}, {"recipient", "install-x"}, {"state", "connected"}};
    seat.service.poll_calls(json::array({stale, seat.ringing(stranger_id, "call-9")}));
    ASSERT_TRUE(seat.service.wait_count("/v2/hangup", 1));
    ASSERT_TRUE(seat.service.wait_poll_handled());
    EXPECT_EQ(seat.service.count("/v2/decline"), 0u) << "the second live call waits for a later poll";
    const auto v = seat.view->copy();
    EXPECT_TRUE(v.incoming);
    EXPECT_EQ(v.call_id, "call-7");

    seat.send(voice_call::Answer{selection()});
    ASSERT_TRUE(seat.wait_sessions(1));
    EXPECT_EQ(seat.sessions().front().incoming->at("id"), "call-7");
}

TEST(VoiceCallWorker, AFailedPollForgetsThePendingCallWithoutCallEnded) {
    Seat seat;
    seat.service.poll_calls(json::array({seat.ringing(friend_id, "call-7")}));
    ASSERT_TRUE(seat.wait_view([](const voice_call::View& v) { return v.incoming; }));
    seat.service.poll_fails("Operation timed out");
    ASSERT_TRUE(seat.wait_status("Signaling unavailable: Operation timed out."));
    auto v = seat.view->copy();
    EXPECT_FALSE(v.incoming);
    EXPECT_EQ(v.call_id, "");
    seat.service.poll_calls(json::array());
    ASSERT_TRUE(seat.wait_status("Ready"));
    // Nothing is pending any more: Answer runs no session.
    seat.send(voice_call::Answer{selection()});
    ASSERT_TRUE(seat.wait_status("Call ended or unanswered"));
    EXPECT_TRUE(seat.sessions().empty());
}

TEST(VoiceCallWorker, ReadyReplacesOnlyAnEmptyOrSignalingStatus) {
    Seat seat;
    const std::pair<const char*, const char*> cases[] = {
        {"", "Ready"},
        {"Signaling unavailable", "Ready"},
        {"Signaling unavailable: x.", "Ready"},
        {"Signaling unavailabl", "Signaling unavailabl"},
        {"Declined", "Declined"},
        {"Ended", "Ended"},
    };
    ASSERT_TRUE(seat.wait_view([](const voice_call::View& v) { return v.signaling_up; }));
    for (const auto& [status, expected] : cases) {
        seat.view->update([&](voice_call::View& v) { v.status = status; });
        ASSERT_TRUE(seat.service.wait_poll_handled());
        EXPECT_EQ(seat.view->copy().status, expected) << status;
    }
}

TEST(VoiceCallWorker, AContactUpdateFailureStaysUntilAnotherStatusReplacesIt) {
    Seat seat;
    seat.sync_error("Settings directory unavailable");
    ASSERT_TRUE(
        seat.wait_status("Contact update failed: Settings directory unavailable. Retrying automatically."));
    EXPECT_TRUE(seat.view->copy().signaling_up);
    seat.sync_error(std::nullopt);
    ASSERT_TRUE(seat.service.wait_poll_handled());
    EXPECT_EQ(seat.view->copy().status,
              "Contact update failed: Settings directory unavailable. Retrying automatically.");

    // A failed update does not stop the poll's calls from being handled.
    seat.sync_error("Settings directory unavailable");
    seat.service.poll_calls(json::array({seat.ringing(friend_id, "call-7")}));
    ASSERT_TRUE(
        seat.wait_view([](const voice_call::View& v) { return v.incoming && v.call_id == "call-7"; }));
}

TEST(VoiceCallWorker, DeclinePostsThePendingCallAndShowsDeclined) {
    Seat seat;
    ASSERT_TRUE(seat.service.wait_poll_handled());
    const auto before = seat.view->copy();
    seat.send(voice_call::Decline{});
    ASSERT_TRUE(seat.service.wait_poll_handled());
    EXPECT_EQ(seat.view->copy(), before) << "Decline with nothing pending changes nothing";
    EXPECT_EQ(seat.service.count("/v2/decline"), 0u);

    seat.service.poll_calls(json::array({seat.ringing(friend_id, "call-7")}));
    ASSERT_TRUE(seat.wait_view([](const voice_call::View& v) { return v.incoming; }));
    // The reply and any failure of /v2/decline are ignored.
    seat.service.on("/v2/decline",
                    [](const json&) -> error::Result<json> { return error::fail("HTTP 503"); });
    seat.send(voice_call::Decline{});
    ASSERT_TRUE(seat.wait_status("Declined"));
    const auto v = seat.view->copy();
    EXPECT_FALSE(v.incoming);
    EXPECT_EQ(v.call_id, "");
    EXPECT_EQ(v.detail, "");
    ASSERT_EQ(seat.service.count("/v2/decline"), 1u);
    EXPECT_EQ(seat.service.log("/v2/decline").front().body, (json{{"call_id", "call-7"}}));
}

TEST(VoiceCallWorker, ADroppedAnswerClearsTheWindowsPendingAnswering) {
    Seat seat;
    ASSERT_TRUE(seat.service.wait_count("/v2/poll", 1));
    // What the window shows before it sends Answer.
    seat.view->update([](voice_call::View& v) {
        v.status = "Answering…";
        v.busy = true;
        v.incoming = false;
    });
    seat.send(voice_call::Answer{selection()});
    ASSERT_TRUE(seat.wait_status("Call ended or unanswered"));
    EXPECT_FALSE(seat.view->copy().busy);

    // A caller that is no longer a saved contact when the user answers: dropped the same way.
    seat.service.poll_calls(json::array({seat.ringing(friend_id, "call-7")}));
    ASSERT_TRUE(seat.wait_view([](const voice_call::View& v) { return v.incoming; }));
    seat.contacts({other_friend_id});
    seat.view->update([](voice_call::View& v) {
        v.status = "Answering…";
        v.busy = true;
    });
    seat.send(voice_call::Answer{selection()});
    ASSERT_TRUE(seat.wait_status("Call ended or unanswered"));
    EXPECT_FALSE(seat.view->copy().busy);
    EXPECT_TRUE(seat.sessions().empty());
}

TEST(VoiceCallWorker, CallCommandsOutsideACallAreDropped) {
    Seat seat;
    seat.view->update([](voice_call::View& v) { v.mute_requested = true; });
    ASSERT_TRUE(seat.service.wait_poll_handled());
    const auto before = seat.view->copy();
    seat.send(voice_call::HangUp{});
    seat.send(voice_call::HangUpIfCurrent{0});
    seat.send(voice_call::SetMuted{false});
    ASSERT_TRUE(seat.service.wait_poll_handled());
    EXPECT_EQ(seat.view->copy(), before);
    EXPECT_TRUE(seat.sessions().empty());
    EXPECT_EQ(seat.service.count("/v2/hangup"), 0u);
}

TEST(VoiceCallWorker, AudioTestsRunInline) {
    Seat seat;
    seat.send(voice_call::TestMicrophone{selection()});
    ASSERT_TRUE(seat.wait_status("mic test ran"));
    seat.send(voice_call::TestPlayback{selection()});
    ASSERT_TRUE(seat.wait_status("playback test ran"));
}

// Quit and a closed channel both end the worker at its next turn: the poll in flight
// finishes, and no request follows it.
TEST(VoiceCallWorker, QuitAndAClosedChannelEndTheWorkerAtTheNextTurn) {
    for (const bool quit : {true, false}) {
        std::mutex gate_mutex;
        std::condition_variable gate;
        bool open = false;
        std::atomic<bool> blocked = false;
        Seat seat;
        seat.service.poll_calls(json::array({seat.ringing(friend_id, "call-7")}));
        ASSERT_TRUE(seat.wait_view([](const voice_call::View& v) { return v.incoming; }));
        seat.service.on("/v2/poll", [&](const json&) -> error::Result<json> {
            blocked = true;
            std::unique_lock lock(gate_mutex);
            gate.wait_for(lock, wait_limit, [&] { return open; });
            return json{{"calls", json::array()}};
        });
        ASSERT_TRUE(seat.wait_view([&](const voice_call::View&) { return blocked.load(); }));
        if (quit)
            seat.send(voice_call::Quit{});
        else
            seat.close_channel();
        const auto requests_before = std::ranges::count_if(seat.service.log(), is_poll_or_call_route);
        {
            std::lock_guard lock(gate_mutex);
            open = true;
        }
        gate.notify_all();
        const auto ended = seat.wait_ended();
        ASSERT_TRUE(ended) << (quit ? "Quit" : "closed channel");
        EXPECT_TRUE(*ended);
        EXPECT_EQ(std::ranges::count_if(seat.service.log(), is_poll_or_call_route), requests_before)
            << "no request after the poll in flight, and the pending call is not declined";
    }
}

TEST(VoiceCallWorker, NeverHoldsTheViewLockAcrossARequestOrAHandOver) {
    std::atomic<int> checked = 0;
    std::atomic<int> blocked = 0;
    // From another thread, because the worker thread re-locking its own mutex is no test.
    Seat seat([&](voice_call::Outside& outside, const std::shared_ptr<voice_call::SharedView>& view) {
        const auto view_free = [&checked, &blocked, view] {
            auto copied = std::async(std::launch::async, [view] { return view->copy(); });
            ++(copied.wait_for(5s) == std::future_status::ready ? checked : blocked);
        };
        auto inner = outside.request;
        outside.request = [view_free, inner](const voice_identity::Identity& identity, std::string_view route,
                                             const json& body, std::stop_token stop) {
            view_free();
            return inner(identity, route, body, stop);
        };
        outside.sync = [view_free](std::string_view, const json&) -> error::Status {
            view_free();
            return {};
        };
        outside.contacts = [view_free] {
            view_free();
            return std::vector<std::string>{friend_id};
        };
        outside.handover.session = [view_free](auto&&...) -> error::Result<bool> {
            view_free();
            return false;
        };
    });
    const json stale = {
        {"id", "s"}, {"caller", friend_id}, {"recipient", "install-x"}, {"state", "connected"}};
    seat.service.poll_calls(json::array({stale}));
    ASSERT_TRUE(seat.service.wait_count("/v2/hangup", 1));
    seat.service.poll_calls(json::array({seat.ringing(stranger_id, "call-9")}));
    ASSERT_TRUE(seat.service.wait_count("/v2/decline", 1));
    seat.service.poll_calls(json::array({seat.ringing(friend_id, "call-7")}));
    ASSERT_TRUE(seat.wait_view([](const voice_call::View& v) { return v.incoming; }));
    seat.send(voice_call::Answer{selection()});
    seat.send(voice_call::Call{friend_id, selection()});
    seat.send(voice_call::Decline{});
    seat.send(voice_call::Quit{});
    ASSERT_TRUE(seat.wait_ended());
    EXPECT_EQ(blocked.load(), 0);
    EXPECT_GT(checked.load(), 6);
}

// Until the audio tests are plugged into the standard hand-over they must fail visibly.
// The standard hand-over runs the real headset checks inline: on devices that do not
// exist each ends with its own failure status and clears busy.
TEST(VoiceCallWorker, StandardHandoverRunsTheHeadsetChecks) {
    Seat seat(
        [](voice_call::Outside& outside, auto&) { outside.handover = voice_call::standard_handover(); });
    ASSERT_TRUE(seat.service.wait_count("/v2/poll", 1));
    const std::pair<voice_call::Command, std::string> cases[] = {
        {voice_call::TestMicrophone{selection()}, "Microphone test failed: "},
        {voice_call::TestPlayback{selection()}, "Playback test failed: "},
    };
    for (const auto& [command, prefix] : cases) {
        voice_call::show(*seat.view, "Preparing call…", true, false, "");
        seat.send(command);
        ASSERT_TRUE(seat.wait_view([&](const voice_call::View& v) { return v.status.starts_with(prefix); }))
            << prefix;
        EXPECT_FALSE(seat.view->copy().busy) << prefix;
    }
}

TEST(VoiceCallStart, AFailedStartUpShowsFailedAndLeavesCallingDisabled) {
    fixtures::Profile profile;
    ASSERT_TRUE(voice_identity::Identity::prepare());
    std::filesystem::remove(profile.beta() / "installation-id.txt");
    const auto expected = voice_identity::Identity::prepare();
    ASSERT_FALSE(expected);
    auto view = voice_call::make_view();
    auto [sender, receiver] = voice_call::commands();
    auto thread = voice_call::start(std::move(receiver), view);
    thread.join();
    const auto v = view->copy();
    EXPECT_EQ(v.status, "Failed: " + expected.error().text());
    EXPECT_FALSE(v.calling_enabled);
    EXPECT_FALSE(v.busy);
}

TEST(VoiceCallStart, RunsTheWorkerUntilQuitWithTheRealService) {
    fixtures::Profile profile;
    // Nothing listens on the discard port of loopback: every poll fails at once.
    fixtures::ScopedEnv service("FERROLIN_SERVICE_URL", "https://127.0.0.1:9");
    auto view = voice_call::make_view();
    auto [sender, receiver] = voice_call::commands();
    auto thread = voice_call::start(std::move(receiver), view);
    const auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (!view->copy().status.starts_with("Signaling unavailable: ") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(sender.try_send(voice_call::Quit{}));
    thread.join();
    const auto v = view->copy();
    EXPECT_TRUE(v.calling_enabled);
    EXPECT_FALSE(v.signaling_up);
    EXPECT_TRUE(v.status.starts_with("Signaling unavailable: ")) << v.status;
    EXPECT_TRUE(v.status.ends_with(".")) << v.status;
}

}  // namespace
