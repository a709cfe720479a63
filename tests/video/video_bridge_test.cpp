// The call-control replies: which requests get no reply at all, the status of a view, and
// how an "end" reaches the call worker and waits for the call to confirm it has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/video_bridge.h"
#include "platform/task.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Thirty-two hex digits in both cases. The expected replies carry it back letter for letter, so a
// reply that changed its case would fail the comparison.
const std::string id = "0123456789abcdefABCDEF0123456789";

// Stamps the tag and id over whatever it is given, so a case lists only the fields it varies.
// Either of these two passed in would be overwritten.
json request(json fields) {
    fields["protocol"] = "NQV_FERROLIN_V1";
    fields["id"] = id;
    return fields;
}

// Holds the worker's end of the command channel as well as the sender. No worker runs unless a
// test starts one, so commands stay queued until sent() takes them.
struct Bridge {
    std::shared_ptr<voice_call::SharedView> view = voice_call::make_view();
    std::pair<voice_call::Sender, voice_call::Receiver> channel = voice_call::commands();

    std::optional<json> ask(const json& r) { return video_bridge::reply(r, *view, channel.first); }
    // Sets all three fields in one update, so the defaults matter: running(8) after a muted call
    // also clears the mute and the ended mark.
    void running(std::uint64_t call_seq, bool muted = false, bool ended = false) {
        view->update([&](voice_call::View& v) {
            v.call_seq = call_seq;
            v.muted = muted;
            v.call_ended = ended;
        });
    }
    // Every command the worker would have seen so far.
    std::vector<voice_call::Command> sent() {
        // Taking the commands empties the queue, so a second call returns only what has arrived
        // since.
        std::vector<voice_call::Command> out;
        while (auto command = channel.second.try_recv()) out.push_back(*command);
        return out;
    }
};

json error_reply(std::string_view code) {
    return {{"protocol", "NQV_FERROLIN_V1"}, {"id", id}, {"error", code}};
}

TEST(VideoBridge, RequestsWithoutTheTagOrAValidIdGetNoReply) {
    Bridge bridge;
    // From the fourth entry on, each departs from a valid request in one place. The ids with "g"
    // and a space are still 32 characters long, so only the character can be what rules them out.
    const json ignored[] = {
        json::array(),
        json("status"),
        json::object(),
        {{"id", id}, {"action", "status"}},
        {{"protocol", "NQV_FERROLIN_V2"}, {"id", id}, {"action", "status"}},
        {{"protocol", "nqv_ferrolin_v1"}, {"id", id}, {"action", "status"}},
        {{"protocol", 1}, {"id", id}, {"action", "status"}},
        {{"protocol", "NQV_FERROLIN_V1"}, {"action", "status"}},
        {{"protocol", "NQV_FERROLIN_V1"}, {"id", std::string(31, 'a')}, {"action", "status"}},
        {{"protocol", "NQV_FERROLIN_V1"}, {"id", std::string(33, 'a')}, {"action", "status"}},
        {{"protocol", "NQV_FERROLIN_V1"}, {"id", std::string(31, 'a') + "g"}, {"action", "status"}},
        {{"protocol", "NQV_FERROLIN_V1"}, {"id", std::string(31, 'a') + " "}, {"action", "status"}},
        {{"protocol", "NQV_FERROLIN_V1"}, {"id", 12345678901234567890u}, {"action", "status"}},
    };
    for (const auto& r : ignored) EXPECT_EQ(bridge.ask(r), std::nullopt) << r.dump();
}

TEST(VideoBridge, StatusFollowsTheViewsCallNumberEndAndMute) {
    Bridge bridge;
    const auto status = [&] { return bridge.ask(request({{"action", "status"}})).value(); };
    // Compared as text, which works because the library's default object sorts its keys: id,
    // protocol, result.
    EXPECT_EQ(
        status().dump(),
        R"({"id":"0123456789abcdefABCDEF0123456789","protocol":"NQV_FERROLIN_V1","result":{"status":"idle"}})");
    bridge.running(7);
    EXPECT_EQ(status()["result"], (json{{"call", "7"}, {"status", "active"}}));
    // The largest 64-bit number has to come through digit for digit, hence a string: a reader that
    // keeps numbers as doubles would round it to 18446744073709551616.
    bridge.running(18446744073709551615u, true);
    EXPECT_EQ(status()["result"], (json{{"call", "18446744073709551615"}, {"status", "muted"}}));
    // The end outranks the mute, and the number 8 still in the view is left out of the reply.
    bridge.running(8, true, true);
    EXPECT_EQ(status()["result"], (json{{"status", "idle"}}));
    EXPECT_TRUE(bridge.sent().empty());
}

TEST(VideoBridge, UnknownActionsAreRefused) {
    Bridge bridge;
    // Actions are matched by exact case, and one that is not a string gets the same error reply,
    // unlike a bad tag or id, which gets silence.
    for (const json& action : {json("Status"), json("END"), json(""), json(1), json(nullptr)})
        EXPECT_EQ(bridge.ask(request({{"action", action}})), error_reply("UNKNOWN_COMMAND")) << action.dump();
    EXPECT_EQ(bridge.ask(request({})), error_reply("UNKNOWN_COMMAND"));
}

TEST(VideoBridge, EndForAnotherOrNoCallIsRefusedAndNeverReachesTheWorker) {
    Bridge bridge;
    bridge.running(8);
    // The number has to be a string of plain digits. 18446744073709551624 is 2^64 + 8, which would
    // pass for call 8 if the parser let it wrap around.
    for (const json& call : {json(8), json("7"), json("9"), json(""), json("+8"), json("-8"), json(" 8"),
                             json("8 "), json("0x8"), json("18446744073709551624"), json(nullptr)})
        EXPECT_EQ(bridge.ask(request({{"action", "end"}, {"call", call}})), error_reply("CALL_CHANGED"))
            << call.dump();
    EXPECT_EQ(bridge.ask(request({{"action", "end"}})), error_reply("CALL_CHANGED"));
    // Number 0 means there is no call, so even a request that names it exactly is refused.
    bridge.running(0);
    EXPECT_EQ(bridge.ask(request({{"action", "end"}, {"call", "0"}})), error_reply("CALL_CHANGED"));
    bridge.running(8, false, true);
    EXPECT_EQ(bridge.ask(request({{"action", "end"}, {"call", "8"}})), error_reply("CALL_CHANGED"));
    EXPECT_TRUE(bridge.sent().empty());
}

TEST(VideoBridge, EndSendsHangUpIfCurrentAndRepliesOnceTheCallHasEnded) {
    Bridge bridge;
    bridge.running(7);
    // The worker's side: the call marks itself ended a little after the command arrives.
    task::Task worker([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            auto command = bridge.channel.second.recv_for(10ms, stop);
            if (!command) continue;
            const auto* hang_up = std::get_if<voice_call::HangUpIfCurrent>(&*command);
            // A failed ASSERT leaves only this lambda. Nobody then marks the call ended, so the
            // reply times out and the comparison below fails too.
            ASSERT_NE(hang_up, nullptr);
            EXPECT_EQ(hang_up->call_seq, 7u);
            task::sleep_for(stop, 100ms);
            bridge.view->update([](voice_call::View& v) { v.call_ended = true; });
        }
    });
    const auto reply = bridge.ask(request({{"action", "end"}, {"call", "7"}}));
    // The loop runs until it is told to stop, and meanwhile it takes from the same receiver that
    // sent() drains below.
    worker.abort();
    EXPECT_EQ(
        reply,
        (json{{"protocol", "NQV_FERROLIN_V1"}, {"id", id}, {"result", {{"ended", "7"}, {"state", "idle"}}}}));
    EXPECT_TRUE(bridge.sent().empty());
}

TEST(VideoBridge, EndGivesUpWhenTheCallNumberChangesOrTheWorkerIsGone) {
    {
        Bridge bridge;
        bridge.running(7);
        // A newer call starts while the end is awaited.
        task::Task worker([&](std::stop_token stop) {
            // The number changes only after the command has arrived. Changed earlier, the end
            // would be refused up front with the same code and the wait would go untested.
            if (bridge.channel.second.recv_for(5s, stop)) bridge.running(8);
        });
        EXPECT_EQ(bridge.ask(request({{"action", "end"}, {"call", "7"}})), error_reply("CALL_CHANGED"));
    }
    Bridge bridge;
    bridge.running(7);
    // The view still shows call 7 as running, so the request passes the call check and fails only
    // because nobody can receive the command.
    bridge.channel.second.close();
    EXPECT_EQ(bridge.ask(request({{"action", "end"}, {"call", "7"}})), error_reply("FERROLIN_UNAVAILABLE"));
}

TEST(VideoBridge, EndThatIsNeverConfirmedTimesOutAfterFourSeconds) {
    Bridge bridge;
    bridge.running(7);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(bridge.ask(request({{"action", "end"}, {"call", "7"}})),
              error_reply("VOICE_STOP_NOT_CONFIRMED"));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 4s);
    EXPECT_LT(waited, 10s);
    // The command is sent once, not repeated during the wait, and giving up does not take it back
    // out of the queue.
    ASSERT_EQ(bridge.sent().size(), 1u);
}

}  // namespace
