// The calling routes as the engine uses them: the body of each request, the active-state
// test and how a session reads its own call record out of a poll reply.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "calling/missed_worker.h"
#include "calling/voice_call.h"
#include "entry/voice_identity.h"
#include "platform/error.h"

namespace voice_call {

inline constexpr std::string_view invalid_session_description = "Invalid session description";

// True exactly when the record's "state" is the string "ringing", "connecting" or
// "connected".
bool active(const nlohmann::json& record);

// The record's "state", or "failed" when it is missing or not a string.
std::string state_of(const nlohmann::json& record);
// The record's "reason", or empty when it is missing or not a string.
std::string reason_of(const nlohmann::json& record);
// Longest status, in characters, that the service's own words may make.
inline constexpr std::size_t service_status_limit_chars = 200;
// What the user sees when a call ends in `state` with `reason`: the service's words with
// every control character dropped, cut to service_status_limit_chars characters.
std::string ended_text(std::string_view state, std::string_view reason);

// The first record of the reply's "calls" whose state is active.
std::optional<nlohmann::json> first_active(const nlohmann::json& poll_reply);
// The record whose "id" is a string equal to `call_id`; reason::call_no_longer_available when the
// reply has no "calls" array or no such record.
error::Result<nlohmann::json> own_record(const nlohmann::json& poll_reply, std::string_view call_id);

// A session description object ({"type", "sdp"}) from the JSON text a record carries.
error::Result<nlohmann::json> read_description(const std::string& text);
// The caller's offer in a record (callee side).
error::Result<nlohmann::json> offer_of(const nlohmann::json& record);
// The callee's answer in a record (caller side): nullopt while it is null or missing.
error::Result<std::optional<nlohmann::json>> answer_of(const nlohmann::json& record);

// Request bodies, each an object whose keys the signer sorts.
nlohmann::json call_body(const nlohmann::json& offer, std::string_view recipient);
nlohmann::json answer_body(const nlohmann::json& answer, const nlohmann::json& call_id);
nlohmann::json call_id_body(const nlohmann::json& call_id);

// Where a call's signed requests go: the seat's own Identity::send, or a request function
// put in its place (a test's scripted service). Holds references only; both must outlive it.
class Poster {
  public:
    // Implicit: a seat's identity posts its own requests.
    Poster(const voice_identity::Identity& identity) : identity_(&identity) {}
    Poster(const voice_identity::Identity& identity, const missed_worker::Request& request)
        : identity_(&identity), request_(&request) {}

    error::Result<nlohmann::json> operator()(std::string_view route, const nlohmann::json& body,
                                             std::stop_token stop) const;

  private:
    const voice_identity::Identity* identity_;
    const missed_worker::Request* request_ = nullptr;
};

// The routes. Each posts one signed request; errors are those of the Poster.
error::Result<nlohmann::json> poll(const Poster& post, std::stop_token stop = {});
// The new call's id; reason::call_identifier_missing when the reply has no string "call_id".
error::Result<std::string> place_call(const Poster& post, const nlohmann::json& offer,
                                      std::string_view recipient, std::stop_token stop = {});
error::Status answer_call(const Poster& post, const nlohmann::json& answer, const nlohmann::json& call_id,
                          std::stop_token stop = {});
error::Status report_connected(const Poster& post, std::string_view call_id, std::stop_token stop = {});
// `call_id` is the record's "id" value as found there, whatever its JSON type.
error::Status decline(const Poster& post, const nlohmann::json& call_id, std::stop_token stop = {});
// Callers ignore the outcome; it is returned for the log.
error::Status hang_up(const Poster& post, std::string_view call_id, std::stop_token stop = {});

}  // namespace voice_call
