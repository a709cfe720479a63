/*
 * Answers the calling routes from a store session, moving a call from ringing through connecting
 * to connected and then to an end. A request enters by one of two doors: `read` answers a poll or
 * a missed-call list without changing anything and returns nothing when an overdue ringing call
 * must be expired first, while `handle` expires such calls and then runs the route. The handlers
 * that change an existing call load a copy, check party and state, edit the copy and write it back
 * with `update_call`. Refusals are ordinary replies whose status makes the surrounding transaction
 * roll back.
 */
#include "service/calls.h"

#include <array>

#include "platform/random.h"

namespace service_calls {

namespace {

using service_store::Call;
using service_store::Session;

// Ids given out by `place_call` are "call-" plus a UUID, 41 characters in the usual 36-character
// text form, so they fit; longer ids are refused before the store is asked.
constexpr std::size_t max_call_id_bytes = 64;

Reply refuse(int status, std::string_view code) {
    return Reply{status, {{"error", code}}};
}

// The 500 status also rolls back whatever the transaction had already written, such as a
// missed-call entry recorded just before the failing update.
Reply failed_store() {
    return refuse(500, "internal_error");
}

// Declined, ended and expired calls fall outside this test, and `finish` leaves them untouched.
bool live(const Call& call) {
    return call.state == ringing || call.state == connecting || call.state == connected;
}

bool party(const Call& call, const std::string& seat) {
    return call.caller == seat || call.recipient == seat;
}

// A session description as the call routes accept it: {"type": ..., "sdp": ...} with
// the expected type, rebuilt from those two strings so nothing else a sender put in it
// is stored. Stored as the compact JSON text the poll hands back.
std::expected<std::string, Reply> description(const nlohmann::json& body, std::string_view key,
                                              std::string_view type) {
    // A missing or malformed description is refused with the member's own name, "offer" or
    // "answer", as the error code.
    auto found = body.find(key);
    if (found == body.end() || !found->is_object()) return std::unexpected(refuse(400, key));
    auto t = found->find("type");
    auto sdp = found->find("sdp");
    if (t == found->end() || sdp == found->end() || !t->is_string() || !sdp->is_string() || *t != type)
        return std::unexpected(refuse(400, key));
    const auto& text = sdp->get_ref<const std::string&>();
    // The limit applies to the raw text, before JSON escaping: 16,384 bytes pass and 16,385 are
    // refused.
    if (text.size() > max_sdp_bytes) return std::unexpected(refuse(400, "sdp_too_large"));
    return nlohmann::json{{"sdp", text}, {"type", type}}.dump();
}

// A call that is over keeps no session description: nobody reads it any more, and it
// names the parties' host addresses.
void forget_descriptions(Call& call) {
    call.offer.clear();
    call.answer.reset();
}

// The call named by the body's "call_id" when this seat is one of its parties. A call of
// other seats is answered exactly like one that does not exist.
std::expected<Call, Reply> own_call(Session& session, const nlohmann::json& body, const std::string& seat) {
    auto id = body.find("call_id");
    if (id == body.end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
        id->get_ref<const std::string&>().size() > max_call_id_bytes)
        return std::unexpected(refuse(400, "call_id"));
    auto call = session.find_call(id->get<std::string>());
    if (!call || !party(*call, seat)) return std::unexpected(refuse(404, "call_not_found"));
    // The caller gets a copy, so edits reach the store only through `update_call`.
    return *call;
}

Reply state_reply(const Call& call) {
    return Reply{200, {{"call_id", call.id}, {"state", call.state}}};
}

// Adds records in the order the store returned them until the next would pass the byte limit, then
// drops that one and all after it. With records of 600,000 and 500,000 bytes, the second brings
// the sum to 1,100,000, so only the first is sent. Contacts are not counted.
Reply poll_reply(Session& session, const std::vector<Call>& found, const std::string& seat,
                 std::int64_t now) {
    nlohmann::json calls = nlohmann::json::array();
    std::size_t bytes = 0;
    for (const auto& call : found) {
        auto one = record(call);
        // Measured on the serialised form because descriptions are JSON text inside a JSON string:
        // their quotes and line breaks are escaped a second time here and take more room than the
        // SDP limit suggests.
        bytes += one.dump().size();
        if (bytes > max_poll_record_bytes) break;
        calls.push_back(std::move(one));
    }
    return Reply{
        200, {{"calls", std::move(calls)}, {"contacts", session.contacts_of(seat)}, {"server_time", now}}};
}

// Both the read path and the write path select calls here, so a poll covers the same window
// whichever one answers it.
std::vector<Call> visible_calls(Session& session, const Times& times, const std::string& seat,
                                std::int64_t now) {
    return session.calls_of(seat, now - times.ended_visible_seconds, max_poll_records);
}

Reply poll(Session& session, const Times& times, const std::string& seat, std::int64_t now) {
    return poll_reply(session, visible_calls(session, times, seat, now), seat, now);
}

// The checks run from the request itself to the store's counts, and nothing is written until all
// have passed. `handle` has already expired overdue ringing calls, so those no longer stand in the
// way of a new one.
Reply place_call(Session& session, const std::string& seat, const nlohmann::json& body, std::int64_t now) {
    auto recipient = body.find("recipient");
    if (recipient == body.end() || !recipient->is_string()) return refuse(400, "recipient");
    std::string callee = recipient->get<std::string>();
    if (callee == seat) return refuse(400, "recipient_self");
    if (!session.seat_key(callee)) return refuse(404, "recipient_unknown");
    auto offer = description(body, "offer", "offer");
    if (!offer) return offer.error();
    if (session.live_calls(seat, callee) > 0) return refuse(409, "call_exists");
    // With seven live incoming calls the eighth is still accepted; with eight the next is refused.
    if (session.live_calls_to(callee) >= max_live_incoming) return refuse(409, "recipient_busy");
    // The values are positional and must follow the field order of `Call`. The first `now` is the
    // creation time, from which the ringing time is measured.
    Call call{"call-" + random_source::uuid_v4(),
              seat,
              callee,
              std::string(ringing),
              *offer,
              std::nullopt,
              "",
              now,
              now,
              std::nullopt};
    if (!session.insert_call(call)) return failed_store();
    return Reply{200, {{"call_id", call.id}, {"state", call.state}}};
}

// Only the recipient can answer, and only while the call rings, so a second answer gets a 409 and
// cannot replace the first. An answer that comes after the ringing time meets the same refusal,
// because `handle` has expired the call by then.
Reply answer(Session& session, const std::string& seat, const nlohmann::json& body, std::int64_t now) {
    auto call = own_call(session, body, seat);
    if (!call) return call.error();
    if (call->recipient != seat) return refuse(403, "not_recipient");
    if (call->state != ringing) return refuse(409, "call_not_ringing");
    auto text = description(body, "answer", "answer");
    if (!text) return text.error();
    call->answer = *text;
    call->state = connecting;
    call->updated = now;
    if (!session.update_call(*call)) return failed_store();
    return state_reply(*call);
}

// Either party may report the connection. The first report moves the call from connecting to
// connected; a repeat, or the other party's own report, gets the same 200 without a write and
// leaves `updated` alone.
Reply mark_connected(Session& session, const std::string& seat, const nlohmann::json& body,
                     std::int64_t now) {
    auto call = own_call(session, body, seat);
    if (!call) return call.error();
    if (call->state == connected) return state_reply(*call);
    if (call->state == ringing) return refuse(409, "call_not_answered");
    if (call->state != connecting) return refuse(409, "call_ended");
    call->state = connected;
    call->updated = now;
    if (!session.update_call(*call)) return failed_store();
    return state_reply(*call);
}

// Decline and hang-up end a live call with a reason naming who ended it; a call that is
// already over stays as it is, so a repeated or late request is harmless.
Reply finish(Session& session, const std::string& seat, const nlohmann::json& body, std::int64_t now,
             bool decline) {
    auto call = own_call(session, body, seat);
    if (!call) return call.error();
    if (!live(*call)) return state_reply(*call);
    bool by_caller = call->caller == seat;
    // A caller who gives up while it still rings leaves the recipient a missed call, as
    // if nobody had answered in time.
    if (!decline && by_caller && call->state == ringing && !session.record_missed(*call))
        return failed_store();
    // The state may change only after the missed-call check above, which needs to see that the
    // call was still ringing.
    if (decline) {
        call->state = declined;
        call->reason = by_caller ? reason_declined_by_caller : reason_declined_by_recipient;
    } else {
        call->state = ended;
        call->reason = by_caller ? reason_hung_up_by_caller : reason_hung_up_by_recipient;
    }
    call->updated = now;
    call->ended = now;
    // From here on a poll shows this call with an empty offer and a null answer.
    forget_descriptions(*call);
    if (!session.update_call(*call)) return failed_store();
    return state_reply(*call);
}

Reply missed(Session& session, const Times& times, const std::string& seat, std::int64_t now) {
    // Asks for one entry more than the limit to learn whether more exist. With a limit of 100, 101
    // entries come back as 100 with `truncated` true, while exactly 100 come back whole with it
    // false.
    auto entries = session.missed_of(seat, now - times.missed_retention_seconds, times.missed_limit + 1);
    bool truncated = entries.size() > static_cast<std::size_t>(times.missed_limit);
    if (truncated) entries.resize(static_cast<std::size_t>(times.missed_limit));
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : entries)
        list.push_back({{"caller", e.caller}, {"created", e.created}, {"id", e.id}});
    return Reply{200,
                 {{"missed", std::move(list)},
                  {"retention_seconds", times.missed_retention_seconds},
                  {"server_time", now},
                  {"truncated", truncated}}};
}

Reply clear_missed(Session& session, const std::string& seat) {
    if (!session.clear_missed(seat)) return failed_store();
    return Reply{200, {{"cleared", true}}};
}

// A new route needs an entry here as well as a branch in `handle`; with the entry alone it would
// be known but answered 404.
constexpr std::array<std::string_view, 8> routes = {"/v2/poll",      "/v2/call",        "/v2/answer",
                                                    "/v2/connected", "/v2/decline",     "/v2/hangup",
                                                    "/v2/missed",    "/v2/missed/clear"};

}  // namespace

bool known_route(std::string_view route) {
    for (auto r : routes)
        if (r == route) return true;
    return false;
}

// Names the exceptions rather than the changing routes, so a route added to the list counts as
// changing unless it is excluded here. Unknown routes give false.
bool changes_calls(std::string_view route) {
    return known_route(route) && route != "/v2/poll" && route != "/v2/missed";
}

bool read_only(std::string_view route) {
    return route == "/v2/poll" || route == "/v2/missed";
}

// Call this only when `read_only` holds for the route: anything other than "/v2/missed" is
// answered as a poll.
std::optional<Reply> read(Session& session, const Times& times, std::string_view route,
                          const std::string& seat, const nlohmann::json& body, std::int64_t now) {
    if (!body.is_object()) return refuse(400, "body");
    // A call has rung out once its creation time is at or before this moment. With a 60-second
    // limit, a call created at 1000 still rings at 1059 and is overdue at 1060.
    std::int64_t expired_by = now - times.ring_expiry_seconds;
    if (route == "/v2/missed") {
        if (session.ringing_to(seat, expired_by) > 0) return std::nullopt;
        return missed(session, times, seat, now);
    }
    auto found = visible_calls(session, times, seat, now);
    for (const auto& call : found)
        if (call.state == ringing && call.created <= expired_by) return std::nullopt;
    return poll_reply(session, found, seat, now);
}

// The offer and answer are strings holding JSON text, so a reader has to parse them again; the
// answer is null until there is one. The time the call ended is not included.
nlohmann::json record(const Call& call) {
    return {{"answer", call.answer ? nlohmann::json(*call.answer) : nlohmann::json(nullptr)},
            {"caller", call.caller},
            {"created", call.created},
            {"id", call.id},
            {"offer", call.offer},
            {"reason", call.reason},
            {"recipient", call.recipient},
            {"state", call.state},
            {"updated", call.updated}};
}

// A refusal further down also rolls back the expiry done at the start. The overdue calls then stay
// ringing in the store until a later request expires them and succeeds.
Reply handle(Session& session, const Times& times, std::string_view route, const std::string& seat,
             const nlohmann::json& body, std::int64_t now) {
    // Checked for all routes at once, including those that never look at the body.
    if (!body.is_object()) return refuse(400, "body");
    // Calls left ringing too long end here, before anyone reads them, so every reply
    // already shows them as expired and missed.
    if (!session.expire_ringing(now - times.ring_expiry_seconds, now, std::string(reason_not_answered)))
        return failed_store();
    if (route == "/v2/poll") return poll(session, times, seat, now);
    if (route == "/v2/call") return place_call(session, seat, body, now);
    if (route == "/v2/answer") return answer(session, seat, body, now);
    if (route == "/v2/connected") return mark_connected(session, seat, body, now);
    if (route == "/v2/decline") return finish(session, seat, body, now, true);
    if (route == "/v2/hangup") return finish(session, seat, body, now, false);
    if (route == "/v2/missed") return missed(session, times, seat, now);
    if (route == "/v2/missed/clear") return clear_missed(session, seat);
    return refuse(404, "not_found");
}

}  // namespace service_calls
