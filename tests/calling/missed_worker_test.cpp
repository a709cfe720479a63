// The missed-calls task against a scripted service: when it asks, what it publishes, and
// what a problem leaves visible.
#include "calling/missed_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "calling/fake_service.h"
#include "platform/task.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds a reply whose times fit together: an entry created at 190000 lies 10000 before
// server_time 200000, well inside the retention of 86400. A test that wants a rejected reply
// changes one thing on top of this.
json missed_reply(json missed) {
    return {{"server_time", 200000}, {"retention_seconds", 86400}, {"missed", std::move(missed)}};
}
json one_missed(const std::string& id) {
    return missed_reply(json::array({{{"caller", "install-friend"}, {"id", id}, {"created", 190000}}}));
}

// Owns the scripted service, the shared view and the running task. The task starts in the
// constructor, before the test has installed handlers or called ready(), so a test relies on the
// closed conditions in the view to keep it from asking too early. task_ is declared last and is
// therefore destroyed first, before the service, view and identity its lambda reaches through
// this.
class Running {
  public:
    Running() {
        identity_ =
            std::make_shared<const voice_identity::Identity>(voice_identity::Identity::prepare().value());
        missed_worker::Outside outside{service.request(),
                                       [] { return std::vector<std::string>{"install-friend"}; }};
        // The clock holds its own reference to the offset and loads it on each call, so a later
        // advance() shows at the next reading, also in copies of outside.
        outside.now = [offset = offset_] {
            return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset->load());
        };
        task_ = task::Task(
            [this, outside](std::stop_token stop) { missed_worker::run(stop, identity_, view, outside); });
    }
    void ready() {
        view->update([](voice_call::View& v) {
            v.calling_enabled = true;
            v.signaling_up = true;
        });
    }
    // Polls copies of the view, so the predicate runs on a snapshot while the task goes on. The
    // predicate is tried before the deadline is looked at, and 40 s leaves room for a fetch that
    // comes by the real clock.
    template <typename P>
    bool wait_view(P predicate) {
        const auto deadline = std::chrono::steady_clock::now() + 40s;
        while (!predicate(view->copy())) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // Asks for loading to be false as well, so a notice seen while a request is still in flight
    // does not end the wait.
    bool wait_notice(std::string_view notice) {
        return wait_view(
            [&](const voice_call::View& v) { return v.history.notice == notice && !v.history.loading; });
    }

    // Moves the task's clock ahead of real time.
    void advance(std::chrono::steady_clock::duration by) {
        *offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
    }

    fake_service::Service service;
    std::shared_ptr<voice_call::SharedView> view = voice_call::make_view();

  private:
    // Atomic because the test adds to it while the task reads it, and shared because the clock
    // function keeps a copy of the pointer.
    std::shared_ptr<std::atomic<std::int64_t>> offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
    fixtures::Profile profile_;
    std::shared_ptr<const voice_identity::Identity> identity_;
    task::Task task_;
};

std::vector<std::string> routes(const fake_service::Service& service) {
    std::vector<std::string> found;
    for (const auto& entry : service.log()) found.push_back(entry.route);
    return found;
}

TEST(MissedWorker, WaitsForSignalingAndQuietThenClearsBeforeItFetches) {
    Running task;
    task.service.on("/v2/missed/clear", [](const json&) -> error::Result<json> {
        return json{{"cleared", true}};
    });
    task.service.on("/v2/missed", [](const json&) -> error::Result<json> { return one_missed("m-1"); });
    // Seeds a pending clear and an old entry while both conditions are still off. The id m-0 lets
    // the end of the test tell the old list from the fetched m-1.
    task.view->update([](voice_call::View& v) {
        v.history.clear_requested = true;
        v.history.entries = {{"m-0", "install-friend", 1}};
    });
    // A few turns in each state where exactly one condition is missing: calling not yet
    // enabled, signalling down, a call or test running, an incoming call waiting.
    const struct {
        const char* name;
        bool calling_enabled, signaling_up, busy, incoming;
    } states[] = {
        {"calling not enabled", false, true, false, false},
        {"signalling down", true, false, false, false},
        {"busy", true, true, true, false},
        {"incoming", true, true, false, true},
    };
    for (const auto& s : states) {
        task.view->update([&](voice_call::View& v) {
            v.calling_enabled = s.calling_enabled;
            v.signaling_up = s.signaling_up;
            v.busy = s.busy;
            v.incoming = s.incoming;
        });
        // Nothing signals that the task decided to stay idle, so the test gives it three turn
        // pauses and then looks for an empty log.
        std::this_thread::sleep_for(3 * missed_worker::turn_pause);
        EXPECT_TRUE(task.service.log().empty()) << s.name;
    }
    // The blocked states must not use up the request: it has to be there when the task may finally
    // act on it.
    EXPECT_TRUE(task.view->copy().history.clear_requested);

    // The last row left calling enabled, signalling up and busy false, so taking away the incoming
    // call opens the way by itself.
    task.view->update([](voice_call::View& v) { v.incoming = false; });
    ASSERT_TRUE(task.wait_view([](const voice_call::View& v) {
        return v.history.entries.size() == 1 && v.history.entries[0].id == "m-1";
    }));
    // The clear wins over the due fetch, and a confirmed clear brings the fetch at once.
    const std::vector<std::string> expected = {"/v2/missed/clear", "/v2/missed"};
    // Comparing the whole log checks the order and also that neither request was repeated.
    EXPECT_EQ(routes(task.service), expected);
    for (const auto& entry : task.service.log()) EXPECT_EQ(entry.body, json::object());
    const auto history = task.view->copy().history;
    EXPECT_FALSE(history.clear_requested);
    EXPECT_FALSE(history.loading);
    EXPECT_EQ(history.notice, "");
}

// A reply can go wrong in two ways here: the request itself fails, or it succeeds but "cleared"
// holds the string "yes" instead of the boolean true. They lead to different notices, and neither
// may empty the list.
TEST(MissedWorker, ProblemsKeepTheLastListAndAddTheirNotice) {
    const struct {
        const char* name;
        fake_service::Handler clear;
        std::string notice;
    } cases[] = {
        {"clear failed", [](const json&) -> error::Result<json> { return error::fail("HTTP 503"); },
         std::string(missed_worker::unavailable)},
        {"clear not confirmed",
         [](const json&) -> error::Result<json> {
             return json{{"cleared", "yes"}};
         },
         std::string(missed_worker::clear_not_confirmed)},
    };
    for (const auto& c : cases) {
        // A new task for each case, so the notice and list of one case cannot satisfy the waits of
        // the next.
        Running task;
        task.service.on("/v2/missed", [](const json&) -> error::Result<json> { return one_missed("m-1"); });
        task.service.on("/v2/missed/clear", c.clear);
        task.ready();
        // The list has to be published before the clear is requested, or there would be nothing to
        // keep.
        ASSERT_TRUE(task.wait_view([](const voice_call::View& v) { return v.history.entries.size() == 1; }));
        task.view->update([](voice_call::View& v) { v.history.clear_requested = true; });
        ASSERT_TRUE(task.wait_notice(c.notice)) << c.name;
        EXPECT_EQ(task.view->copy().history.entries.size(), 1u) << c.name;
    }
}

TEST(MissedWorker, AFailedOrRejectedFetchAfterAGoodOneKeepsTheList) {
    Running task;
    std::atomic<int> fetches = 0;
    task.service.on("/v2/missed", [&](const json&) -> error::Result<json> {
        switch (fetches++) {
            case 0:
                return one_missed("m-1");
            case 1:
                return error::fail("Operation timed out");
            default:
                return missed_reply(
                    json::array({{{"caller", "install-friend"}, {"id", ""}, {"created", 1}}}));
        }
    });
    task.service.on("/v2/missed/clear", [](const json&) -> error::Result<json> {
        return json{{"cleared", true}};
    });
    task.ready();
    // The clock is not advanced in this test, so the second fetch comes after about 15 real
    // seconds, within the 40 s of wait_view.
    ASSERT_TRUE(task.wait_view([](const voice_call::View& v) { return v.history.entries.size() == 1; }));
    // The next fetch comes on the schedule after a success.
    ASSERT_TRUE(task.wait_notice(missed_worker::unavailable));
    EXPECT_EQ(task.view->copy().history.entries.size(), 1u);
    // The failed fetch puts the next one 30 s away, so the count still stands at two here.
    EXPECT_EQ(task.service.count("/v2/missed"), 2u);
}

// The entry in this reply is well formed; the null under "truncated" alone gets the whole reply
// rejected, and the entry is not taken over.
TEST(MissedWorker, ARejectedReplyShowsItsTextAndKeepsTheList) {
    Running task;
    task.service.on("/v2/missed/clear", [](const json&) -> error::Result<json> {
        return json{{"cleared", true}};
    });
    task.service.on("/v2/missed", [](const json&) -> error::Result<json> {
        auto reply = one_missed("m-1");
        reply["truncated"] = nullptr;
        return reply;
    });
    task.view->update([](voice_call::View& v) { v.history.entries = {{"m-0", "install-friend", 1}}; });
    task.ready();
    ASSERT_TRUE(task.wait_notice(missed_calls::invalid_response));
    // Both the old list and the refused one have one entry, so the size proves little without the
    // id that follows.
    EXPECT_EQ(task.view->copy().history.entries.size(), 1u);
    EXPECT_EQ(task.view->copy().history.entries[0].id, "m-0");
}

TEST(MissedWorker, LoadingIsSetWhileARequestIsInFlightWithoutTheViewLocked) {
    Running task;
    std::shared_ptr<voice_call::SharedView> view = task.view;
    std::promise<bool> seen_loading;
    std::atomic<bool> first = true;
    task.service.on("/v2/missed", [&, view](const json&) -> error::Result<json> {
        // A promise accepts one value and throws on a second, so later fetches must skip the
        // measurement.
        if (!first.exchange(false)) return one_missed("m-1");
        // Copies the view on a second thread. If the lock were held across the request, the copy
        // could not finish and the 5 s wait would report it as not free.
        auto copied = std::async(std::launch::async, [view] { return view->copy(); });
        const bool free = copied.wait_for(5s) == std::future_status::ready;
        seen_loading.set_value(free && copied.get().history.loading);
        return one_missed("m-1");
    });
    task.ready();
    auto seen = seen_loading.get_future();
    ASSERT_EQ(seen.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(seen.get());
    ASSERT_TRUE(task.wait_view([](const voice_call::View& v) { return !v.history.entries.empty(); }));
    // Holds back further fetches before the test's locals, which the handler refers to, go out of
    // scope.
    task.view->update([](voice_call::View& v) { v.signaling_up = false; });
}

TEST(MissedWorker, FetchesAtMostEvery15SecondsAfterASuccessAnd30AfterAProblem) {
    Running task;
    task.service.on("/v2/missed", [](const json&) -> error::Result<json> { return one_missed("m-1"); });
    task.ready();
    ASSERT_TRUE(task.service.wait_count("/v2/missed", 1));
    // Waits for the published list too, so that the first fetch is finished before the clock is
    // moved.
    ASSERT_TRUE(task.wait_view([](const voice_call::View& v) { return v.history.entries.size() == 1; }));

    const auto quiet_turns = [&] { std::this_thread::sleep_for(3 * missed_worker::turn_pause); };
    // With 14 s added the fetch is not yet due; the further second below completes the 15. The
    // real time that passes in between is small against that margin.
    task.advance(14s);
    quiet_turns();
    EXPECT_EQ(task.service.count("/v2/missed"), 1u);
    // Swapped while no fetch is due, so the second request is the one that gets the failure.
    task.service.on("/v2/missed", [](const json&) -> error::Result<json> { return error::fail("offline"); });
    task.advance(1s);
    ASSERT_TRUE(task.service.wait_count("/v2/missed", 2));
    // Spells the text out instead of using the constant, which pins the wording the user sees.
    ASSERT_TRUE(task.wait_notice("Missed calls unavailable. Retrying automatically."));

    // The same two steps for the longer delay: 29 s leave the count at two, and one more makes the
    // 30.
    task.advance(29s);
    quiet_turns();
    EXPECT_EQ(task.service.count("/v2/missed"), 2u);
    task.advance(1s);
    ASSERT_TRUE(task.service.wait_count("/v2/missed", 3));
    // No clear was requested in this test, so the fetch schedule must not have caused one.
    EXPECT_EQ(task.service.count("/v2/missed/clear"), 0u);
}

}  // namespace
