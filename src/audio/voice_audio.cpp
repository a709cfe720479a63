#include "audio/voice_audio.h"

#include <set>

#include <nlohmann/json.hpp>

#include "entry/local_settings.h"
#include "platform/files.h"
#include "platform/local_app_data.h"
#include "platform/pulse_audio.h"

namespace voice_audio {

std::atomic<std::uint8_t> SIDETONE{0};

namespace {

using nlohmann::json;

// nlohmann skips a leading UTF-8 byte-order mark without a word; it is not JSON text.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
constexpr std::string_view byte_order_mark_refused = "expected value at line 1 column 1: byte-order mark";

// nlohmann keeps the last of repeated keys silently; the parser callback notes repeats.
std::optional<json> parse_unique_keys(std::string_view text) {
    if (text.starts_with(byte_order_mark)) return std::nullopt;
    std::vector<std::set<std::string>> objects;
    bool repeated = false;
    auto note = [&](int, json::parse_event_t event, json& value) {
        switch (event) {
            case json::parse_event_t::object_start:
                objects.emplace_back();
                break;
            case json::parse_event_t::object_end:
                objects.pop_back();
                break;
            case json::parse_event_t::key:
                if (!objects.back().insert(value.get<std::string>()).second) repeated = true;
                break;
            default:
                break;
        }
        return true;
    };
    try {
        json value = json::parse(text.begin(), text.end(), note);
        if (repeated) return std::nullopt;
        return value;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// A record given as an object with its keys, or as an array of its values in order.
std::optional<std::vector<const json*>> record(const json& value, std::initializer_list<const char*> fields) {
    std::vector<const json*> values;
    if (value.is_object()) {
        for (const char* field : fields) {
            auto found = value.find(field);
            if (found == value.end()) return std::nullopt;
            values.push_back(&*found);
        }
    } else if (value.is_array() && value.size() == fields.size()) {
        for (const auto& item : value) values.push_back(&item);
    } else {
        return std::nullopt;
    }
    return values;
}

std::optional<Endpoint> endpoint_of(const json& value) {
    auto fields = record(value, {"id", "name"});
    if (!fields || !(*fields)[0]->is_string() || !(*fields)[1]->is_string()) return std::nullopt;
    return Endpoint{(*fields)[0]->get<std::string>(), (*fields)[1]->get<std::string>()};
}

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
    if (!data) return error::fail(std::string(local_app_data_missing));
    return *data / "Voice" / "audio.json";
}

error::Result<std::string> selection_json(const Selection& selection) {
    nlohmann::ordered_json document;
    document["input"]["id"] = selection.input.id;
    document["input"]["name"] = selection.input.name;
    document["output"]["id"] = selection.output.id;
    document["output"]["name"] = selection.output.name;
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
    auto value = parse_unique_keys(text);
    if (!value) return std::nullopt;
    auto fields = record(*value, {"input", "output"});
    if (!fields) return std::nullopt;
    auto input = endpoint_of(*(*fields)[0]);
    auto output = endpoint_of(*(*fields)[1]);
    if (!input || !output) return std::nullopt;
    return Selection{std::move(*input), std::move(*output)};
}

std::optional<Selection> saved() {
    auto path = selection_path();
    if (!path) return std::nullopt;
    auto text = files::read(*path);
    if (!text) return std::nullopt;
    return parse_selection(*text);
}

error::Result<std::uint8_t> parse_sidetone(std::string_view text) {
    if (text.starts_with(byte_order_mark))
        return error::fail(error::Error::json(std::string(byte_order_mark_refused)));
    json value;
    try {
        value = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        return error::fail(error::Error::json(e.what()));
    }
    if (!value.is_number_unsigned())
        return error::fail(
            error::Error::json("invalid type: " + value.dump() + ", expected an integer from 0 to 255"));
    auto number = value.get<std::uint64_t>();
    if (number > 255)
        return error::fail(error::Error::json("invalid value: integer " + std::to_string(number) +
                                              ", expected an integer from 0 to 255"));
    return static_cast<std::uint8_t>(number);
}

error::Result<std::uint8_t> load_sidetone() {
    auto path = sidetone_path();
    if (!path) return std::unexpected(path.error());
    auto text = files::read(*path);
    if (!text) {
        if (text.error().kind() != error::Kind::not_found) return std::unexpected(text.error());
        SIDETONE.store(0, std::memory_order_relaxed);
        return std::uint8_t{0};
    }
    auto level = parse_sidetone(*text);
    if (!level) return level;
    auto clamped = std::min(*level, sidetone_max_percent);
    SIDETONE.store(clamped, std::memory_order_relaxed);
    return clamped;
}

error::Status save_sidetone(std::uint8_t level) {
    auto path = sidetone_path();
    if (!path) return std::unexpected(path.error());
    auto clamped = std::min(level, sidetone_max_percent);
    if (auto written = local_settings::write(*path, std::to_string(clamped)); !written) return written;
    SIDETONE.store(clamped, std::memory_order_relaxed);
    return {};
}

}  // namespace voice_audio
