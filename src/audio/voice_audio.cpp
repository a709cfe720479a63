/*
 * Lists the audio endpoints and keeps two per-user choices on disk, the call devices and the
 * sidetone level. Device listing goes through a connection function handed in by the caller, so it
 * works with any backend. Saving builds the text first and then writes it; loading reads the file
 * with a size cap and passes the text to a parser that touches no files. The sidetone level also
 * lives in a shared atomic, which changes only when a load or a save succeeds, so a running call
 * picks up a new level without a restart.
 */
#include "audio/voice_audio.h"

#include <nlohmann/json.hpp>

#include "entry/local_settings.h"
#include "platform/files.h"
#include "platform/local_app_data.h"
#include "platform/pulse_audio.h"
#include "platform/strict_json.h"

namespace voice_audio {

// Stays 0, which mixes no sidetone, until a load or a save stores a level.
std::atomic<std::uint8_t> SIDETONE{0};

namespace {

// Both settings files hold a few short texts; a larger file is not ours.
constexpr std::size_t settings_file_max_bytes = 64 * 1024;

// The order matters: parse_selection addresses these by index, 0 for input and 1 for output.
constexpr std::string_view selection_fields[] = {"input", "output"};
constexpr std::string_view endpoint_fields[] = {"id", "name"};

// The field argument is an index into selection_fields. A wrong shape or a missing text gives
// nullopt, and the parser's reason is dropped.
std::optional<Endpoint> endpoint_of(const strict_json::Document& document,
                                    const strict_json::Record& selection, std::size_t field) {
    auto record = strict_json::Record::open(document, selection.value(field), selection.path(field),
                                            "Endpoint", endpoint_fields);
    if (!record) return std::nullopt;
    auto id = record->text(0);
    auto name = record->text(1);
    if (!id || !name) return std::nullopt;
    return Endpoint{std::move(*id), std::move(*name)};
}

// Swaps only the last path component, so Voice/audio.json becomes Voice/sidetone.json and both
// files share one folder.
error::Result<std::filesystem::path> sidetone_path() {
    auto path = selection_path();
    if (path) path->replace_filename("sidetone.json");
    return path;
}

std::vector<Endpoint> endpoints_of(std::vector<audio_device::EndpointInfo> infos) {
    std::vector<Endpoint> endpoints;
    endpoints.reserve(infos.size());
    for (auto& info : infos) endpoints.push_back({std::move(info.id), std::move(info.name)});
    return endpoints;
}

}  // namespace

audio_device::Connect server() {
    return [](std::stop_token stop) { return pulse_audio::connect(stop); };
}

error::Result<std::unique_ptr<audio_device::Backend>> enumerator(const audio_device::Connect& connect,
                                                                 std::stop_token stop) {
    return connect(stop);
}

// Both lists come from one connection, and a failure in either direction discards the whole
// result.
error::Result<std::pair<std::vector<Endpoint>, std::vector<Endpoint>>> devices(
    const audio_device::Connect& connect) {
    auto backend = enumerator(connect);
    if (!backend) return std::unexpected(backend.error());
    auto inputs = (*backend)->list(audio_device::Direction::capture);
    if (!inputs) return std::unexpected(inputs.error());
    auto outputs = (*backend)->list(audio_device::Direction::render);
    if (!outputs) return std::unexpected(outputs.error());
    return std::pair{endpoints_of(std::move(*inputs)), endpoints_of(std::move(*outputs))};
}

error::Result<std::filesystem::path> selection_path() {
    // The same per-user folder as every other state file, so the Voice folder is one.
    auto data = local_app_data::data_directory();
    // The underlying error is replaced by this fixed text.
    if (!data) return error::fail(std::string(local_app_data_missing));
    return *data / "Voice" / "audio.json";
}

error::Result<std::string> selection_json(const Selection& selection) {
    // The ordered variant keeps insertion order, so input precedes output and id precedes name;
    // the plain json type would sort the keys.
    nlohmann::ordered_json document;
    document["input"]["id"] = selection.input.id;
    document["input"]["name"] = selection.input.name;
    document["output"]["id"] = selection.output.id;
    document["output"]["name"] = selection.output.name;
    // dump throws when a device id or name is not valid UTF-8; the catch turns that into an
    // ordinary error.
    try {
        std::string bytes;
        bytes.reserve(128);
        bytes = document.dump(2);
        return bytes;
    } catch (const nlohmann::json::exception& e) {
        return error::fail(e.what());
    }
}

error::Status save(const Selection& selection) {
    auto path = selection_path();
    if (!path) return std::unexpected(path.error());
    auto bytes = selection_json(selection);
    if (!bytes) return std::unexpected(bytes.error());
    return local_settings::write(*path, *bytes);
}

std::optional<Selection> parse_selection(std::string_view text) {
    auto document = strict_json::parse(text);
    if (!document) return std::nullopt;
    auto selection = strict_json::Record::open(*document, document->root, {}, "Selection", selection_fields);
    if (!selection) return std::nullopt;
    auto input = endpoint_of(*document, *selection, 0);
    auto output = endpoint_of(*document, *selection, 1);
    // Half a selection counts as none: both endpoints must parse.
    if (!input || !output) return std::nullopt;
    return Selection{std::move(*input), std::move(*output)};
}

// An unreadable file and an unparsable one look the same to the caller: no selection.
std::optional<Selection> saved() {
    auto path = selection_path();
    if (!path) return std::nullopt;
    auto text = files::read(*path, settings_file_max_bytes);
    if (!text) return std::nullopt;
    return parse_selection(*text);
}

error::Result<std::uint8_t> parse_sidetone(std::string_view text) {
    auto document = strict_json::parse(text);
    if (!document) return std::unexpected(document.error());
    const auto& value = document->root;
    // Negative numbers and fractions fail here, so -1 and 30.0 are both refused.
    if (!value.is_number_unsigned())
        return error::fail(error::Error::json("invalid type: " + strict_json::describe(value) +
                                              ", expected an integer from 0 to 255"));
    // Read at 64 bits so the range check sees the real value; narrowing first would turn 256 into
    // 0.
    auto number = value.get<std::uint64_t>();
    if (number > 255)
        return error::fail(error::Error::json("invalid value: integer " + std::to_string(number) +
                                              ", expected an integer from 0 to 255"));
    return static_cast<std::uint8_t>(number);
}

error::Result<std::uint8_t> load_sidetone() {
    auto path = sidetone_path();
    if (!path) return std::unexpected(path.error());
    auto text = files::read(*path, settings_file_max_bytes);
    if (!text) {
        // A missing file means sidetone off and is a success. Any other failure returns with the
        // shared level unchanged.
        if (text.error().kind() != error::Kind::not_found) return std::unexpected(text.error());
        SIDETONE.store(0, std::memory_order_relaxed);
        return std::uint8_t{0};
    }
    auto level = parse_sidetone(*text);
    if (!level) return level;
    // The parser admits up to 255, so a stored 200 loads as 30; the file itself is not rewritten.
    auto clamped = std::min(*level, sidetone_max_percent);
    SIDETONE.store(clamped, std::memory_order_relaxed);
    return clamped;
}

error::Status save_sidetone(std::uint8_t level) {
    auto path = sidetone_path();
    if (!path) return std::unexpected(path.error());
    auto clamped = std::min(level, sidetone_max_percent);
    // Written before the store, so a failed write leaves the running level as it was. to_string
    // promotes the byte to int, giving the digits "30" and not a character.
    if (auto written = local_settings::write(*path, std::to_string(clamped)); !written) return written;
    SIDETONE.store(clamped, std::memory_order_relaxed);
    return {};
}

}  // namespace voice_audio
