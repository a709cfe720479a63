/*
 * Checks the privacy word of a call and the supervisor that runs the call's body while it handles
 * mute, hang-up and quit. In the word, bit 0 is muted, bit 1 is stopped, and the bits above count
 * mute changes, so a frame stamped with an older word can be told apart even when the mute state
 * looks the same again. The supervisor asks a function for the next action, applies it to the
 * shared control, and returns the body's result or the action that ended the call; the stop bit is
 * set in either case. The last tests use a signal in place of timed looks and check that no
 * wake-up is missed.
 */
#include "calling/call_privacy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using call_privacy::Control;

TEST(PrivacyWord, MuteChangesAdvanceTheCounter) {
    Control control;
    // Each real change adds 4 and flips bit 0: 0 becomes 5, then 8. Unmuting again changes
    // nothing, so the counter stands still.
    control.set_muted(true);
    EXPECT_EQ(control.snapshot(), 5u);
    control.set_muted(false);
    EXPECT_EQ(control.snapshot(), 8u);
    control.set_muted(false);
    EXPECT_EQ(control.snapshot(), 8u);

    // Starts with just the stop bit. Muting still works after the stop: 2 + 4 + 1 is 7. Stopping
    // again leaves the word alone, as the counter follows mute changes and not stops.
    Control stopped(2);
    stopped.set_muted(true);
    EXPECT_EQ(stopped.snapshot(), 7u);
    EXPECT_TRUE(stopped.muted());
    EXPECT_TRUE(stopped.stopped());
    stopped.set_stopped();
    EXPECT_EQ(stopped.snapshot(), 7u);
}

TEST(PrivacyWord, ConcurrentChangesAreNeverLost) {
    Control control;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&control, t] {
            // The thread number shifts the parity, so at the same step two threads mute while the
            // other two unmute.
            for (int i = 0; i < 1000; ++i) control.set_muted((i + t) % 2 == 0);
        });
    for (auto& thread : threads) thread.join();
    // Each effective change adds exactly 4 and flips bit 0: the word stays consistent.
    const auto word = control.snapshot();
    // From zero the states alternate, so an odd count means muted: three changes give 13, whose
    // count is 3 and whose bit 0 is 1.
    EXPECT_EQ((word >> 2) % 2, word & 1);
}

TEST(PrivacyWord, SanitizeSilencesStaleMutedOrStoppedFrames) {
    struct Case {
        std::uint64_t stamp;
        std::uint64_t word;
        bool kept;
    };
    // A frame is kept when its stamp equals the word and neither bit is set. Stamp 4 against word
    // 8 is dropped though both look unmuted, because the count moved on in between; 5 against 5
    // matches but is muted.
    const Case cases[] = {{0, 0, true}, {0, 2, false}, {5, 8, false},
                          {8, 8, true}, {5, 5, false}, {4, 8, false}};
    for (const auto& c : cases) {
        Control control(c.word);
        live_audio::LiveFrame frame{std::vector<float>(960, 0.5F), c.stamp, {}, 0};
        // The result is the word that was applied, not the frame's own stamp.
        EXPECT_EQ(control.sanitize(frame), c.word);
        // Looks at the last sample, so a silencing that stops short of the end is caught.
        EXPECT_EQ(frame.samples[959], c.kept ? 0.5F : 0.0F) << c.stamp << " " << c.word;
    }
}

using Outcome = call_privacy::Outcome<int>;

// Feeds a fixed list of actions, then idles.
struct Script {
    std::deque<call_privacy::Action> actions;
    call_privacy::Action operator()() {
        // Idle keeps the supervisor going, so an empty script leaves the ending to the body.
        if (actions.empty()) return call_privacy::Idle{};
        auto next = actions.front();
        actions.pop_front();
        return next;
    }
};

TEST(Supervise, BodyResultEndsTheLoopWithTheStopBitSet) {
    Control control;
    auto outcome = call_privacy::supervise<int>(
        control, [](std::stop_token) { return 42; }, Script{}, [](bool) {});
    ASSERT_TRUE(std::holds_alternative<call_privacy::Finished<int>>(outcome));
    EXPECT_EQ(std::get<call_privacy::Finished<int>>(outcome).result, 42);
    EXPECT_TRUE(control.stopped());
}

// A profile or a debugger shows the thread that runs the call's body by its name.
TEST(Supervise, TheBodyRunsOnAThreadOfItsOwnName) {
    Control control;
    auto outcome = call_privacy::supervise<std::string>(
        control,
        [](std::stop_token) {
            // Linux resolves this path to the thread that reads it, so the read has to happen
            // inside the body.
            std::ifstream comm("/proc/thread-self/comm");
            std::string name;
            std::getline(comm, name);
            return name;
        },
        Script{}, [](bool) {});
    ASSERT_TRUE(std::holds_alternative<call_privacy::Finished<std::string>>(outcome));
    EXPECT_EQ(std::get<call_privacy::Finished<std::string>>(outcome).result, "call body");
}

TEST(Supervise, MutesThenHangsUpReleasingTheBody) {
    Control control;
    std::vector<bool> published;
    std::atomic<bool> body_saw_stop_bit{false};
    std::atomic<bool> body_released{false};
    auto outcome = call_privacy::supervise<int>(
        control,
        [&](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Read as soon as the stop request is seen, so it catches a supervisor that asks for
            // the stop first and sets the bit later.
            body_saw_stop_bit = control.stopped();
            body_released = true;
            return 1;
        },
        Script{{call_privacy::Mute{true}, call_privacy::Ignore{}, call_privacy::Mute{true},
                call_privacy::Mute{false}, call_privacy::HangUp{}}},
        [&](bool flag) { published.push_back(flag); });
    EXPECT_TRUE(std::holds_alternative<call_privacy::HangUp>(outcome));
    // Checked with no waiting: supervise must not return before the body has ended.
    EXPECT_TRUE(body_released);
    EXPECT_TRUE(body_saw_stop_bit) << "the stopped bit is set before the body is released";
    // Each mute action is published, even one that repeats the current state; the ignored action
    // is not.
    EXPECT_EQ(published, (std::vector<bool>{true, true, false}));
    // The repeated mute does not count: 0, 5, 5, 8, and the hang-up then adds the stop bit, which
    // makes 10.
    EXPECT_EQ(control.snapshot(), 8u | 2u);
}

TEST(Supervise, QuitWhileTheBodyRuns) {
    Control control;
    int looks = 0;
    auto outcome = call_privacy::supervise<int>(
        control,
        [](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        },
        [&]() -> call_privacy::Action {
            // Three idle looks, then Quit on the fourth. The count below also shows that nothing
            // is asked after the Quit.
            if (++looks < 4) return call_privacy::Idle{};
            return call_privacy::Quit{};
        },
        [](bool) {});
    EXPECT_TRUE(std::holds_alternative<call_privacy::Quit>(outcome));
    EXPECT_EQ(looks, 4);
    EXPECT_TRUE(control.stopped());
}

// With a signal that hears of every command, the supervisor sleeps with no deadline at all
// between looks, so a change it misses holds it for good: the test runs it on a thread of
// its own and lets it go (a Quit and a wake) when it does not end in time.
class Sleeping {
  public:
    // Delegates so that one channel is created and its two ends can be moved into separate
    // members.
    Sleeping() : Sleeping(channel::unbounded<call_privacy::Action>()) {}
    explicit Sleeping(
        std::pair<channel::Sender<call_privacy::Action>, channel::Receiver<call_privacy::Action>> queue)
        : commands(std::move(queue.first)), actions_(std::move(queue.second)) {
        // From here on a send or a close on the queue notifies the signal by itself. The tests
        // rely on this and never notify after sending.
        actions_.watch(changes);
    }
    // Ends a supervisor that missed what it should have woken for.
    void release() {
        (void)commands.try_send(call_privacy::Quit{});
        changes->notify();
    }

    // Each look takes one queued action; none queued is Idle, a closed queue is Quit.
    call_privacy::Action look() {
        ++looks;
        auto next = actions_.try_recv();
        if (next) return *next;
        if (next.error() == channel::RecvError::closed) return call_privacy::Quit{};
        return call_privacy::Idle{};
    }

    std::shared_ptr<wake::Signal> changes = std::make_shared<wake::Signal>();
    channel::Sender<call_privacy::Action> commands;
    // Atomic because the supervisor's thread counts while the test's thread reads.
    std::atomic<int> looks{0};

  private:
    channel::Receiver<call_privacy::Action> actions_;
};

bool ends_in_time(std::future<Outcome>& outcome, Sleeping& sleeping) {
    if (outcome.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
    // A future from std::async blocks in its destructor until the task ends, so without this
    // release a failed test would hang instead of reporting.
    sleeping.release();
    return false;
}

int until_stopped(std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

// What reaches the commands right after a look that found none (before the supervisor
// sleeps) must end that sleep: it read the signal's count before it looked.
TEST(Supervise, ACommandOrACloseRightAfterAnEmptyLookEndsTheSleep) {
    for (bool close : {false, true}) {
        Control control;
        Sleeping sleeping;
        // Declared after the control and the queue, so it is destroyed first and its task cannot
        // outlive what it refers to.
        auto outcome = std::async(std::launch::async, [&] {
            return call_privacy::supervise<int>(
                control, sleeping.changes, until_stopped,
                [&] {
                    // The action is taken before the command is sent, so the first look still
                    // returns Idle and the command lands between that look and the sleep.
                    auto action = sleeping.look();
                    if (sleeping.looks == 1 && close) sleeping.commands.reset();
                    if (sleeping.looks == 1 && !close)
                        (void)sleeping.commands.try_send(call_privacy::HangUp{});
                    return action;
                },
                [](bool) {});
        });
        ASSERT_TRUE(ends_in_time(outcome, sleeping)) << close;
        auto ended = outcome.get();
        EXPECT_EQ(std::holds_alternative<call_privacy::Quit>(ended), close);
        EXPECT_EQ(std::holds_alternative<call_privacy::HangUp>(ended), !close);
        EXPECT_EQ(sleeping.looks, 2) << "one look, one sleep, one look";
        EXPECT_TRUE(control.stopped());
    }
}

// A mute sent while the supervisor sleeps takes effect, and a body that finishes while it
// sleeps ends it, neither waiting for any timer.
TEST(Supervise, AMuteAndThenTheBodysEndEachWakeASleepingSupervisor) {
    Control control;
    Sleeping sleeping;
    std::promise<void> finish;
    std::atomic<int> mutes{0};
    auto outcome = std::async(std::launch::async, [&] {
        return call_privacy::supervise<int>(
            control, sleeping.changes,
            [finished = finish.get_future()](std::stop_token stop) {
                // Waits on the future in 1 ms slices, so the body notices both the test's finish
                // and a stop request.
                while (!stop.stop_requested())
                    if (finished.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready)
                        return 42;
                return 0;
            },
            [&] { return sleeping.look(); }, [&](bool) { ++mutes; });
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The mute is held back until the first look is over or under way, so it is not simply queued
    // before the supervisor starts. One limit covers this wait and the next.
    while (sleeping.looks == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(sleeping.commands.try_send(call_privacy::Mute{true}));
    while (mutes == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(mutes, 1);
    // Read as soon as the callback has run, so the control must be changed before the mute is
    // published.
    EXPECT_TRUE(control.muted());
    // No command goes with this, so the body's end alone has to wake the supervisor.
    finish.set_value();
    ASSERT_TRUE(ends_in_time(outcome, sleeping));
    auto ended = outcome.get();
    ASSERT_TRUE(std::holds_alternative<call_privacy::Finished<int>>(ended));
    EXPECT_EQ(std::get<call_privacy::Finished<int>>(ended).result, 42);
    EXPECT_TRUE(control.stopped());
}

}  // namespace
