/*
 * Writes a call's end records as JSON files in one folder, each named by the call id plus a
 * suffix. The three public writers start from the same common fields, add their own and pass the
 * record to write_json, which checks the id, finds and creates the folder and puts the text in
 * place through a temporary file. A failure on that path is dropped, so the caller hears nothing
 * of it.
 */
#include "calling/voice_call_diagnostics.h"

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/local_app_data.h"
#include "platform/random.h"

namespace voice_call {

namespace {

// The characters Windows refuses in file names; the call id is the service's, so it
// must not reach outside the folder or name something odd on any system.
constexpr std::string_view forbidden_characters = "\"<>:/\\|?*";

// Works on bytes, not decoded characters: C2 85 is refused as a control, while C2 A0 passes. The
// check of i + 1 keeps a trailing C2 from reading past the end.
bool control_character_at(std::string_view text, std::size_t i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // U+0080 to U+009F, the C1 controls, in UTF-8.
    return byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
           static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

void write_json(std::string_view call_id, std::string_view suffix, const nlohmann::json& value) {
    if (!plain_call_id(call_id)) return;
    auto folder = diagnostics_folder();
    if (!folder) return;
    // A folder that cannot be made is not fatal: the write below fails and is ignored.
    (void)files::create_directories(*folder);
    const auto target = *folder / (std::string(call_id) + std::string(suffix));
    // A fresh UUID gives each write its own temporary name, so two writes for the same call id do
    // not share one.
    const auto temporary = files::temporary_beside(target, random_source::uuid_v4());
    // Invalid UTF-8 is replaced, because the default handler would throw, and this also runs
    // inside the destructor of Diagnostic, where an exception would end the program.
    const auto text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // The replace is tried only once the new text is written, so an older record stays in place
    // until then.
    if (!files::write_new_synced(temporary, text) || !files::replace(temporary, target))
        files::remove_quietly(temporary);
}

nlohmann::json common(std::string_view call_id) {
    return {{"audio_recording_saved", false}, {"build", build_version}, {"call_id", call_id}};
}

}  // namespace

std::optional<std::filesystem::path> diagnostics_folder() {
    auto base = local_app_data::data_directory();
    if (!base) return std::nullopt;
    return *base / "Voice" / "Diagnostics";
}

bool plain_call_id(std::string_view call_id) {
    if (call_id.empty() || call_id == "." || call_id == "..") return false;
    for (std::size_t i = 0; i < call_id.size(); ++i)
        if (control_character_at(call_id, i) ||
            forbidden_characters.find(call_id[i]) != std::string_view::npos)
            return false;
    return true;
}

void write_call_exit(std::string_view call_id, std::string_view exit_kind,
                     std::optional<std::string_view> error, std::string_view connection_state) {
    auto record = common(call_id);
    record["connection_state"] = connection_state;
    // Without an error the key is still written, as null, so exit records have the same keys
    // either way.
    record["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
    record["exit_kind"] = exit_kind;
    write_json(call_id, "-exit.json", record);
}

void write_call_result(std::string_view call_id, std::string_view state, std::string_view reason) {
    auto record = common(call_id);
    record["reason"] = reason;
    record["state"] = state;
    write_json(call_id, "-result.json", record);
}

void write_diagnostic(std::string_view call_id, const Counts& counts) {
    auto record = common(call_id);
    record["counters"] = {
        {"capture_expired", counts.capture_expired},
        {"concealed", counts.concealed},
        {"decoded_samples", counts.decoded_samples},
        {"duplicates_or_late", counts.duplicates_or_late},
        {"max_capture_age_ms", counts.max_capture_age_ms},
        {"max_send_wait_ms", counts.max_send_wait_ms},
        {"nonzero_samples", counts.nonzero_samples},
        {"received", counts.received},
        {"send_cancelled", counts.send_cancelled},
        {"send_expired", counts.send_expired},
        {"sent", counts.sent},
    };
    record["owner_observed_speech"] = "NOT_RECORDED";
    write_json(call_id, ".json", record);
}

}  // namespace voice_call
