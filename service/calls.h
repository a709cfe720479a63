// The calling routes over the store: who may do what to which call, and the replies.
// Runs inside the request's transaction; a reply outside 2xx rolls the transaction back.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "service/store.h"

namespace service_calls {

// States. Live: ringing, connecting, connected. Ended: declined, ended, expired.
inline constexpr std::string_view ringing = "ringing";
inline constexpr std::string_view connecting = "connecting";
inline constexpr std::string_view connected = "connected";
inline constexpr std::string_view declined = "declined";
inline constexpr std::string_view ended = "ended";
inline constexpr std::string_view expired = "expired";

// Reasons of an ended call.
inline constexpr std::string_view reason_declined_by_recipient = "declined by recipient";
inline constexpr std::string_view reason_declined_by_caller = "declined by caller";
inline constexpr std::string_view reason_hung_up_by_caller = "hung up by caller";
inline constexpr std::string_view reason_hung_up_by_recipient = "hung up by recipient";
inline constexpr std::string_view reason_not_answered = "not answered";

// Limits that keep one seat from crowding another off signalling. A poll reply carries
// at most max_poll_records records, live calls first, and no more of them than fit in
// max_poll_record_bytes, far below what a seat reads (2,000,000 bytes).
inline constexpr std::size_t max_sdp_bytes = 16 * 1024;
inline constexpr int max_live_incoming = 8;
inline constexpr int max_poll_records = 20;
inline constexpr std::size_t max_poll_record_bytes = 1'000'000;
inline constexpr int max_calls_per_minute = 30;

struct Times {
    std::int64_t ring_expiry_seconds = 60;
    std::int64_t ended_visible_seconds = 120;
    std::int64_t missed_retention_seconds = 86400;
    int missed_limit = 100;
    std::int64_t pair_code_seconds = 86400;  // how long a pairing code can be accepted
};

struct Reply {
    int status = 200;
    nlohmann::json body;
};

bool known_route(std::string_view route);
// Routes whose success changes a call or the history: committed with a sync to the disk.
bool changes_calls(std::string_view route);

// `seat` is the verified installation id of the sender, `now` the server's unix time.
Reply handle(service_store::Session& session, const Times& times, std::string_view route,
             const std::string& seat, const nlohmann::json& body, std::int64_t now);

// Routes that change nothing: /v2/poll and /v2/missed.
bool read_only(std::string_view route);
// The reply of a read-only route from a read transaction, or nothing when a call of this
// seat rang past its time: the write path expires it first, so that the reply shows it
// expired and missed.
std::optional<Reply> read(service_store::Session& session, const Times& times, std::string_view route,
                          const std::string& seat, const nlohmann::json& body, std::int64_t now);

// The poll reply's form of a call record.
nlohmann::json record(const service_store::Call& call);

}  // namespace service_calls
