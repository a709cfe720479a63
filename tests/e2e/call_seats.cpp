/*
 * Starts headless seats, puts calls through between them and gathers what a call or a process
 * leaves behind. Tests build the seats, make them contacts of each other and then connect them;
 * every step sends a command and waits for a matching view. Failures carry the seats' transcripts,
 * so a missed step can be traced from the test's output.
 */
#include "call_seats.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fixtures.h"

namespace call_seats {

namespace fs = std::filesystem;

seat_process::Predicate status_is(std::string status) {
    return [status](const json& v) { return v.value("status", "") == status; };
}

seat_process::Predicate status_starts_with(std::string prefix) {
    return [prefix](const json& v) { return v.value("status", "").starts_with(prefix); };
}

bool ready_to_call(const json& v) {
    // A missing field counts as not ready.
    return v.value("calling_enabled", false) && v.value("signaling_up", false);
}

CallSeat::CallSeat(const std::string& name, const std::map<std::string, std::string>& extra_env) {
    std::map<std::string, std::string> env{{"FERROLIN_ICE_ADDRESSES", "127.0.0.1"},
                                           {"FERROLIN_STUN_HOST", "127.0.0.1"}};
    // Assignment replaces a default of the same name: a test that passes only FERROLIN_STUN_HOST
    // changes that one and keeps the loopback ICE address.
    for (const auto& [key, value] : extra_env) env[key] = value;
    seat = std::make_unique<seat_process::Seat>(
        name, env,
        std::vector<std::string>{"--microphone", devices.microphone.id, "--speaker", devices.speaker.id});
    // A seat that is not ready marks the test as failed, but construction still completes and the
    // test goes on.
    EXPECT_TRUE(seat->wait(ready_to_call)) << seat->transcript();
}

bool reached(const seat_process::Seat& seat, std::size_t from, const seat_process::Predicate& predicate,
             std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The past views are searched before the clock is read, so a match that lands during the
        // last wait still counts. That wait can carry the call about a second past `limit`.
        if (seat.any_since(from, predicate)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Looks again after a second; a wait on the latest line alone could miss a replaced one.
        (void)seat.wait([](const json&) { return false; }, std::chrono::seconds(1));
    }
}

void make_contacts(CallSeat& a, CallSeat& b) {
    a->add_contact(b->installation_id());
    b->add_contact(a->installation_id());
}

testing::AssertionResult connect(CallSeat& caller, CallSeat& callee, std::string* call_id,
                                 std::chrono::seconds limit) {
    const auto caller_id = caller->installation_id();
    caller->send("call " + callee->installation_id());
    if (!callee->wait([&](const json& v) { return v["incoming"] == true && v["detail"] == caller_id; },
                      limit))
        return testing::AssertionFailure() << "the call never rang\n"
                                           << callee->transcript() << caller->transcript();
    // Taken before the answer is sent, while the ringing view is still the latest.
    if (call_id) *call_id = callee->latest()["call_id"].get<std::string>();
    callee->send("answer");
    // `limit` applies to each wait: with the ring and two seats, 30 s can add up to 90 s.
    for (auto* seat : {&caller, &callee})
        if (!(*seat)->wait(status_is("Connected"), limit))
            return testing::AssertionFailure() << (*seat)->name() << " never showed Connected\n"
                                               << caller->transcript() << callee->transcript();
    return testing::AssertionSuccess();
}

std::map<std::string, json> diagnostics(const seat_process::Seat& seat, const std::string& call_id) {
    std::map<std::string, json> out;
    const auto folder = seat.local_app_data() / "Ferrolin" / "Voice" / "Diagnostics";
    // The seat writes the exit record as its call task winds down, just after the view
    // shows the call ended: give it a moment to land.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !fs::exists(folder / (call_id + "-exit.json")) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (std::string suffix : {"", "-exit", "-result"}) {
        const auto path = folder / (call_id + suffix + ".json");
        // A file that does not exist leaves no key, while one that is not valid JSON gives a
        // discarded value instead of an exception.
        if (fs::exists(path)) out[suffix] = json::parse(fixtures::read_file(path), nullptr, false);
    }
    return out;
}

Usage usage(pid_t pid) {
    Usage out;
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::error_code ignored;
    // If the folder cannot be opened, as when the process is gone, the iterator equals the end and
    // the count stays 0.
    for (auto it = fs::directory_iterator(proc / "task", ignored); it != fs::directory_iterator(); ++it)
        ++out.threads;
    for (auto it = fs::directory_iterator(proc / "fd", ignored); it != fs::directory_iterator(); ++it)
        ++out.descriptors;
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) std::istringstream(line.substr(6)) >> out.rss_kb;
    return out;
}

}  // namespace call_seats
