// Seats that make real calls for whole-system tests: each headless seat runs the call
// session on a speaker and a test microphone of its own on the test audio server, against
// a service on loopback whose STUN responder it uses.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/pulse_fixture.h"
#include "seat_process.h"

namespace call_seats {

using nlohmann::json;

seat_process::Predicate status_is(std::string status);
seat_process::Predicate status_starts_with(std::string prefix);
bool ready_to_call(const json& view);

class CallSeat {
  public:
    // Starts the seat and waits until it polls the service; `extra_env` overrides the
    // loopback network settings.
    explicit CallSeat(const std::string& name, const std::map<std::string, std::string>& extra_env = {});

    seat_process::Seat& operator*() { return *seat; }
    seat_process::Seat* operator->() { return seat.get(); }

    // Declared first: the devices outlive the seat that plays into them.
    pulse_fixture::Devices devices;
    std::unique_ptr<seat_process::Seat> seat;
};

// Waits until a view line from `from` on satisfies `predicate`, even one already replaced.
bool reached(const seat_process::Seat& seat, std::size_t from, const seat_process::Predicate& predicate,
             std::chrono::seconds limit);

void make_contacts(CallSeat& a, CallSeat& b);

// `caller` calls `callee`, who answers when the call rings; both then show "Connected".
// Returns the call's id as the callee saw it.
testing::AssertionResult connect(CallSeat& caller, CallSeat& callee, std::string* call_id = nullptr,
                                 std::chrono::seconds limit = std::chrono::seconds(30));

// The JSON files the seat wrote for a call: "" (the counters file), "-exit", "-result".
std::map<std::string, json> diagnostics(const seat_process::Seat& seat, const std::string& call_id);

// What /proc says of a running process.
struct Usage {
    std::size_t threads = 0;
    std::size_t descriptors = 0;
    std::size_t rss_kb = 0;
};
Usage usage(pid_t pid);

}  // namespace call_seats
