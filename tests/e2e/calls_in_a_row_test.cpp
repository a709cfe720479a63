// Twenty real calls in a row between the same two seat processes: each call's threads,
// descriptors and memory go with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "call_seats.h"
#include "support/service_fixture.h"

namespace {

using call_seats::CallSeat;
using call_seats::json;

constexpr int calls = 20;
// The first calls warm the process up (GStreamer's registry and plugins, the DTLS
// certificate, libnice and the audio server's connections): growth is measured after them.
constexpr int warm_up_calls = 2;
// Thread pools (GLib's, GStreamer's) keep a few idle threads for a while and may have grown
// by then, and a descriptor may be in flight; a leak of one per call passes these by far
// after eighteen calls.
constexpr std::size_t thread_slack = 8;
constexpr std::size_t descriptor_slack = 4;
// Under the sanitizers freed memory waits in a quarantine (the seats run with a small
// one), so the bound is loose; a leaked pipeline per call is several megabytes.
constexpr std::size_t rss_slack_kb = 24 * 1024;

// What a seat settles to once a call's threads have wound down: the least of each figure
// over two seconds, so a pool thread that happens to exist at one sample does not count.
call_seats::Usage settled_usage(pid_t pid) {
    call_seats::Usage least = call_seats::usage(pid);
    for (int sample = 0; sample < 20; ++sample) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto now = call_seats::usage(pid);
        least.threads = std::min(least.threads, now.threads);
        least.descriptors = std::min(least.descriptors, now.descriptors);
        least.rss_kb = std::min(least.rss_kb, now.rss_kb);
    }
    return least;
}

void one_call(CallSeat& a, CallSeat& b, int number) {
    ASSERT_TRUE(call_seats::connect(a, b)) << "call " << number;
    a->send("hangup");
    ASSERT_TRUE(a->wait([](const json& v) { return v["status"] == "Ended" && v["call_ended"] == true; }))
        << "call " << number << a->transcript();
    ASSERT_TRUE(b->wait([](const json& v) { return v["busy"] == false && v["call_ended"] == true; }))
        << "call " << number << b->transcript();
}

TEST(CallsInARow, TwentyCallsLeaveNoThreadsDescriptorsOrMemoryBehind) {
    service_fixture::Service service({.extra_arguments = {}, .stun = true});
    const std::map<std::string, std::string> env{
        {"ASAN_OPTIONS", "detect_leaks=1:detect_stack_use_after_return=0:quarantine_size_mb=16"}};
    CallSeat a("A", env);
    CallSeat b("B", env);
    call_seats::make_contacts(a, b);
    pulse_fixture::Feeder a_voice(a.devices.feed, pulse_fixture::sine(440, 0.3));

    call_seats::Usage after_warm_up[2];
    for (int number = 1; number <= calls; ++number) {
        ASSERT_NO_FATAL_FAILURE(one_call(a, b, number));
        if (number == warm_up_calls)
            after_warm_up[0] = settled_usage(a->pid()), after_warm_up[1] = settled_usage(b->pid());
    }
    for (int i : {0, 1}) {
        auto& seat = i == 0 ? a : b;
        const auto before = after_warm_up[i];
        const auto after = settled_usage(seat->pid());
        std::cout << seat->name() << ": threads " << before.threads << " -> " << after.threads
                  << ", descriptors " << before.descriptors << " -> " << after.descriptors << ", resident "
                  << before.rss_kb << " -> " << after.rss_kb << " kB\n";
        EXPECT_LE(after.threads, before.threads + thread_slack) << seat->name();
        EXPECT_LE(after.descriptors, before.descriptors + descriptor_slack) << seat->name();
        EXPECT_LE(after.rss_kb, before.rss_kb + rss_slack_kb) << seat->name();
    }
    EXPECT_EQ(a->finish(), 0);
    EXPECT_EQ(b->finish(), 0);
}

}  // namespace
