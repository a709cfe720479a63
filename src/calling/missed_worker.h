// The missed-calls task: beside the call worker it fetches the seat's missed calls from
// the calling service while signalling is up and nothing else is going on, and carries out
// the window's clear requests. It publishes only the view's history.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calling/voice_call.h"
#include "entry/voice_identity.h"
#include "platform/error.h"

namespace missed_worker {

inline constexpr std::chrono::milliseconds turn_pause{200};
inline constexpr std::chrono::seconds after_fetch{15};
inline constexpr std::chrono::seconds after_problem{30};

inline constexpr std::string_view missed_route = "/v2/missed";
inline constexpr std::string_view clear_route = "/v2/missed/clear";

inline constexpr std::string_view unavailable = "Missed calls unavailable. Retrying automatically.";
inline constexpr std::string_view clear_not_confirmed = "Clear history was not confirmed. Try again.";

// A signed request to the calling service, and the saved contacts: the standard ones are
// voice_identity::Identity::send and voice_call::contacts; tests put fakes in their place.
using Request =
    std::function<error::Result<nlohmann::json>(const voice_identity::Identity&, std::string_view route,
                                                const nlohmann::json& body, std::stop_token stop)>;
using Contacts = std::function<std::vector<std::string>()>;

struct Outside {
    Request request;
    Contacts contacts;
    // The spacing of the fetches runs on this clock.
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};
Outside standard_outside();

// Runs until `stop` is requested (the call worker aborts it when the worker ends).
void run(std::stop_token stop, std::shared_ptr<const voice_identity::Identity> identity,
         std::shared_ptr<voice_call::SharedView> view, Outside outside = standard_outside());

}  // namespace missed_worker
