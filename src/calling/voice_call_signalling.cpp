/*
 * Turns calling-service JSON into checked values and builds the requests sent back. The readers
 * accept records of any shape: a missing or mistyped member becomes a fallback, an empty optional
 * or an error instead of an exception. The route functions build a body, post it through a Poster
 * and then either check the reply or drop it. No state is kept between calls, so the order is up
 * to the caller: take a record out of a poll reply, then read its state, offer or answer.
 */
#include "calling/voice_call_signalling.h"

namespace voice_call {

namespace {

// get<std::string>() throws on a number or null, so a value that is not a string yields the
// fallback. An empty string counts as present and is returned as it is.
std::string text_member(const nlohmann::json& record, std::string_view key, std::string_view fallback) {
    if (!record.is_object()) return std::string(fallback);
    auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return std::string(fallback);
    return found->get<std::string>();
}

// The top two bits of a continuation byte are 10: 0xA9 & 0xC0 gives 0x80, while ASCII 0x41 gives
// 0x40 and the lead byte 0xC3 gives 0xC0.
bool continuation_byte(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Keeps whole UTF-8 sequences only: C0 controls and DEL are single bytes, C1 controls
// (U+0080 to U+009F) are encoded as 0xC2 0x80 to 0xC2 0x9F.
std::string shown_text(std::string_view text) {
    std::string out;
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size();) {
        // One character is the byte at `at` plus every continuation byte after it, whatever length
        // the lead byte announces: 0xC3 0xA9 gives 2. The size check in the loop stops a sequence
        // cut off at the end from being read past the text.
        std::size_t length = 1;
        while (at + length < text.size() && continuation_byte(text[at + length])) ++length;
        const auto lead = static_cast<unsigned char>(text[at]);
        // The length test must come before text[at + 1] is read. 0xC2 0x85 is dropped as a
        // control, 0xC2 0xA9 is kept.
        const bool control = lead < 0x20 || lead == 0x7F ||
                             (lead == 0xC2 && length == 2 && static_cast<unsigned char>(text[at + 1]) < 0xA0);
        if (!control) {
            // Counted for kept characters only, so dropped controls do not use up the limit.
            if (characters == service_status_limit_chars) break;
            out.append(text.substr(at, length));
            ++characters;
        }
        at += length;
    }
    return out;
}

// Keeps whether the post succeeded; the reply's content is dropped unread.
error::Status success_only(error::Result<nlohmann::json> reply) {
    if (!reply) return std::unexpected(reply.error());
    return {};
}

}  // namespace

error::Result<nlohmann::json> Poster::operator()(std::string_view route, const nlohmann::json& body,
                                                 std::stop_token stop) const {
    if (request_) return (*request_)(*identity_, route, body, std::move(stop));
    return identity_->send(route, body, std::move(stop));
}

bool active(const nlohmann::json& record) {
    if (!record.is_object()) return false;
    auto state = record.find("state");
    if (state == record.end() || !state->is_string()) return false;
    const auto& word = state->get_ref<const std::string&>();
    return word == "ringing" || word == "connecting" || word == "connected";
}

std::string state_of(const nlohmann::json& record) {
    // "failed" is not a word that active() accepts, so a record without a usable state counts as
    // over in both functions.
    return text_member(record, "state", "failed");
}

std::string reason_of(const nlohmann::json& record) {
    return text_member(record, "reason", "");
}

std::string ended_text(std::string_view state, std::string_view reason) {
    if (state == "declined") return std::string(status::peer_unavailable);
    // The limit applies to the joined text, so the state and the separator use up part of the 200
    // characters. The separator stays even when the reason is empty.
    return shown_text(std::string(state) + std::string(status::state_reason_separator) + std::string(reason));
}

// The array's order decides between several active calls. The result is a copy, so it may outlive
// the reply.
std::optional<nlohmann::json> first_active(const nlohmann::json& poll_reply) {
    if (!poll_reply.is_object()) return std::nullopt;
    auto calls = poll_reply.find("calls");
    if (calls == poll_reply.end() || !calls->is_array()) return std::nullopt;
    for (const auto& record : *calls)
        if (active(record)) return record;
    return std::nullopt;
}

// The state is not looked at, unlike in first_active, so a session can still read how its own call
// ended as long as the service lists it.
error::Result<nlohmann::json> own_record(const nlohmann::json& poll_reply, std::string_view call_id) {
    if (poll_reply.is_object()) {
        auto calls = poll_reply.find("calls");
        if (calls != poll_reply.end() && calls->is_array()) {
            for (const auto& record : *calls) {
                if (!record.is_object()) continue;
                auto id = record.find("id");
                if (id != record.end() && id->is_string() && id->get_ref<const std::string&>() == call_id)
                    return record;
            }
        }
    }
    return error::fail(std::string(reason::call_no_longer_available));
}

// A record carries its description as JSON text inside a string, hence this second parse.
error::Result<nlohmann::json> read_description(const std::string& text) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return error::fail(error::Error::json(e.what()));
    }
    // Both iterators may be end(), so the condition below has to test the object and end() before
    // it dereferences them.
    auto type = value.is_object() ? value.find("type") : value.end();
    auto sdp = value.is_object() ? value.find("sdp") : value.end();
    if (!value.is_object() || type == value.end() || sdp == value.end() || !type->is_string() ||
        !sdp->is_string())
        return error::fail(error::Error::json(std::string(invalid_session_description)));
    return value;
}

error::Result<nlohmann::json> offer_of(const nlohmann::json& record) {
    auto offer = record.is_object() ? record.find("offer") : record.end();
    if (!record.is_object() || offer == record.end() || !offer->is_string())
        return error::fail(std::string(reason::missing_offer));
    return read_description(offer->get<std::string>());
}

// An empty optional means no answer yet and is not an error, so a caller can poll again. A value
// that is neither null nor a string is an error, and so is text that read_description refuses.
error::Result<std::optional<nlohmann::json>> answer_of(const nlohmann::json& record) {
    if (!record.is_object()) return std::optional<nlohmann::json>();
    auto answer = record.find("answer");
    if (answer == record.end() || answer->is_null()) return std::optional<nlohmann::json>();
    if (!answer->is_string()) return error::fail(std::string(reason::answer_missing));
    auto description = read_description(answer->get<std::string>());
    if (!description) return std::unexpected(description.error());
    return std::optional<nlohmann::json>(std::move(*description));
}

// nlohmann reads a braced list of pairs that each start with a string as an object, not as an
// array. The offer goes in as the JSON value it is, whereas offer_of expects text.
nlohmann::json call_body(const nlohmann::json& offer, std::string_view recipient) {
    return {{"offer", offer}, {"recipient", recipient}};
}

nlohmann::json answer_body(const nlohmann::json& answer, const nlohmann::json& call_id) {
    return {{"answer", answer}, {"call_id", call_id}};
}

nlohmann::json call_id_body(const nlohmann::json& call_id) {
    return {{"call_id", call_id}};
}

error::Result<nlohmann::json> poll(const Poster& post, std::stop_token stop) {
    // An explicit empty object: a default-constructed json would be sent as null.
    return post("/v2/poll", nlohmann::json::object(), std::move(stop));
}

error::Result<std::string> place_call(const Poster& post, const nlohmann::json& offer,
                                      std::string_view recipient, std::stop_token stop) {
    auto reply = post("/v2/call", call_body(offer, recipient), std::move(stop));
    if (!reply) return std::unexpected(reply.error());
    auto id = reply->is_object() ? reply->find("call_id") : reply->end();
    if (!reply->is_object() || id == reply->end() || !id->is_string())
        return error::fail(std::string(reason::call_identifier_missing));
    return id->get<std::string>();
}

error::Status answer_call(const Poster& post, const nlohmann::json& answer, const nlohmann::json& call_id,
                          std::stop_token stop) {
    return success_only(post("/v2/answer", answer_body(answer, call_id), std::move(stop)));
}

error::Status report_connected(const Poster& post, std::string_view call_id, std::stop_token stop) {
    return success_only(post("/v2/connected", call_id_body(call_id), std::move(stop)));
}

error::Status decline(const Poster& post, const nlohmann::json& call_id, std::stop_token stop) {
    return success_only(post("/v2/decline", call_id_body(call_id), std::move(stop)));
}

error::Status hang_up(const Poster& post, std::string_view call_id, std::stop_token stop) {
    return success_only(post("/v2/hangup", call_id_body(call_id), std::move(stop)));
}

}  // namespace voice_call
