/*
 * Answers one JSON request at a time from the shared call view. A request is first checked for its
 * protocol tag and id, then its action picks a status report, an end of the call or an error code.
 * Ending sends a command and then polls the view, so success is reported only once the call is
 * seen to have ended.
 */
#include "audio/video_bridge.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <thread>

namespace video_bridge {

namespace {

using nlohmann::json;

constexpr std::size_t id_digits = 32;

// Returns null for a missing key and for a value that is not an object, so the checks below accept
// null and callers need no test of their own.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool is_text(const json* value, std::string_view text) {
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool valid_id(const json* value) {
    if (!value || !value->is_string()) return false;
    const auto& id = value->get_ref<const std::string&>();
    if (id.size() != id_digits) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The call number the companion names: decimal digits only, within 64 bits.
std::optional<std::uint64_t> call_number(const json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    std::uint64_t number = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, number, 10);
    // from_chars takes no sign or space for an unsigned number and stops at the first other
    // character, so "12a" fails the end test. A number beyond 64 bits sets the failure code.
    if (text.empty() || failure != std::errc{} || stop != end) return std::nullopt;
    return number;
}

// Ends the companion's call and waits until the call says it has ended: the error code or
// the result to put in the reply.
std::pair<std::string_view, json> end_call(const json& request, voice_call::SharedView& view,
                                           voice_call::Sender& commands) {
    const auto number = call_number(member(request, "call"));
    const auto seen = view.copy();
    // 0 stands for no call, as in status. An end meant for an earlier call is refused before any
    // command is sent.
    if (!number || *number == 0 || *number != seen.call_seq || seen.call_ended)
        return {code::call_changed, {}};
    // Carries the number, because the current call may change between this look and the command
    // being handled.
    if (!commands.try_send(voice_call::HangUpIfCurrent{*number})) return {code::ferrolin_unavailable, {}};
    const auto deadline = std::chrono::steady_clock::now() + end_confirm_limit;
    for (;;) {
        const auto now = view.copy();
        // Tested before call_ended, since that flag would belong to the new call once the number
        // has changed.
        if (now.call_seq != *number) return {code::call_changed, {}};
        if (now.call_ended) return {{}, json{{"ended", std::to_string(*number)}, {"state", "idle"}}};
        // Comes after the look at the view, so a call that ended during the last sleep still
        // counts as ended.
        if (std::chrono::steady_clock::now() >= deadline) return {code::voice_stop_not_confirmed, {}};
        std::this_thread::sleep_for(end_check_interval);
    }
}

}  // namespace

std::optional<json> reply(const json& request, voice_call::SharedView& view, voice_call::Sender& commands) {
    const auto* id = member(request, "id");
    // The id check also rules out null, which makes the dereference on the next line valid.
    if (!is_text(member(request, "protocol"), protocol) || !valid_id(id)) return std::nullopt;
    json out{{"protocol", protocol}, {"id", *id}};
    const auto* action = member(request, "action");
    if (is_text(action, "status")) {
        out["result"] = status(view.copy());
    } else if (is_text(action, "end")) {
        auto [failure, result] = end_call(request, view, commands);
        // An empty code means success; the reply holds either a result or an error, not both.
        if (failure.empty())
            out["result"] = std::move(result);
        else
            out["error"] = failure;
    } else {
        out["error"] = code::unknown_command;
    }
    return out;
}

json status(const voice_call::View& view) {
    if (view.call_seq == 0 || view.call_ended) return {{"status", "idle"}};
    return {{"call", std::to_string(view.call_seq)}, {"status", view.muted ? "muted" : "active"}};
}

}  // namespace video_bridge
