// The engine's main loop on the call worker thread: prepares the seat identity, enables
// calling, starts the missed-calls task, then takes one command per turn without blocking,
// polls the calling service, publishes incoming calls from saved contacts and ends every
// other live call it finds. Calls and audio tests run inline through the hand-over.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "calling/missed_worker.h"
#include "calling/voice_call.h"
#include "calling/voice_call_handover.h"
#include "entry/voice_identity.h"
#include "platform/error.h"

namespace voice_call {

inline constexpr std::chrono::milliseconds turn_pause{40};
// A poll is due when the last one started more than this long ago.
inline constexpr std::chrono::milliseconds poll_interval{600};

inline constexpr std::string_view poll_route = "/v2/poll";
inline constexpr std::string_view decline_route = "/v2/decline";
inline constexpr std::string_view hangup_route = "/v2/hangup";

// Everything the worker reaches beyond its own state; tests replace parts of it.
struct Outside {
    std::function<error::Result<voice_identity::Identity>()> prepare;
    missed_worker::Request request;
    missed_worker::Contacts contacts;
    std::function<error::Status(std::string_view owner, const nlohmann::json& reply)> sync;
    Handover handover;
};
// The seat identity from its files, the calling service, the contact files, the
// paired-contacts cache and the standard hand-over.
Outside standard_outside();

// Runs until Quit, a closed command channel, a call that ended on Quit, or a stop request
// on `stop` (the thread handle's own). Fails only when the start-up fails.
error::Status worker(std::stop_token stop, Receiver commands, std::shared_ptr<SharedView> view,
                     Outside outside = standard_outside());

}  // namespace voice_call
