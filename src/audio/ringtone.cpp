/*
 * Loads and saves the ring settings and runs the thread that starts and stops the ring output. On
 * each tick the thread copies the call view, takes a snapshot of the control under the lock, lets
 * decide choose an action and carries it out without the lock. The public Ringer methods only
 * change the control, so their effect shows on a later tick. A settings generation in the control
 * tells the thread when a running test ring has to start again.
 */
#include "audio/ringtone.h"

#include <array>

#include <nlohmann/json.hpp>

#include "audio/voice_audio_ring.h"
#include "entry/beta_authority.h"
#include "entry/local_settings.h"
#include "platform/files.h"
#include "platform/strict_json.h"

namespace ringtone {

namespace {

constexpr std::string_view settings_shape = "Settings";
constexpr std::string_view endpoint_shape = "Endpoint";
// The order gives the field numbers used in parse: output is 0 and volume is 1. In volume_only,
// volume is 0.
constexpr std::array<std::string_view, 2> settings_fields = {"output", "volume"};
constexpr std::array<std::string_view, 1> volume_only = {"volume"};
constexpr std::array<std::string_view, 2> endpoint_fields = {"id", "name"};
constexpr std::size_t json_room_bytes = 128;

error::Result<std::optional<voice_audio::Endpoint>> output_of(const strict_json::Document& document,
                                                              const nlohmann::json& value,
                                                              strict_json::Path path) {
    // A null output is a valid value meaning no chosen endpoint, not an error.
    if (value.is_null()) return std::nullopt;
    auto record =
        strict_json::Record::open(document, value, std::move(path), endpoint_shape, endpoint_fields);
    if (!record) return std::unexpected(record.error());
    auto id = record->text(0);
    if (!id) return std::unexpected(id.error());
    auto name = record->text(1);
    if (!name) return std::unexpected(name.error());
    return voice_audio::Endpoint{std::move(*id), std::move(*name)};
}

// Any integer outside 0 to 100 is a bad volume; anything else that is not an integer is a
// parse error with the reader's own text.
error::Result<std::uint8_t> volume_of(const strict_json::Record& record, std::size_t field) {
    const auto& value = record.value(field);
    if (!value.is_number_integer()) {
        // Called only for its error, which is read without a test: this relies on unsigned64
        // refusing every value that is not an integer.
        auto refused = record.unsigned64(field);
        return std::unexpected(refused.error());
    }
    // An unsigned value is compared with the maximum and a signed one passes only as 0. So 70 is
    // accepted, while 101 and -5 are both refused as a bad volume.
    const bool in_range = value.is_number_unsigned() ? value.get<std::uint64_t>() <= max_volume
                                                     : value.get<std::int64_t>() == 0;
    if (!in_range) return error::fail(std::string(invalid_ringtone_volume));
    return static_cast<std::uint8_t>(value.is_number_unsigned() ? value.get<std::uint64_t>() : 0);
}

// Drops the old output before starting the new one, so the two never sound together, and clears
// the last failure from the view. At volume 0 no output is made, and the next decide sees
// has_output as false.
void start_ringing(std::optional<voice_audio::RingOutput>& output, voice_call::SharedView& view,
                   const Settings& settings, const audio_device::Connect& connect) {
    output.reset();
    view.update([](voice_call::View& v) { v.ring_error.clear(); });
    if (settings.volume > 0)
        output.emplace(voice_audio::RingOutput::start(settings.output, settings.volume, connect));
}

// A failed output stays silent until a new call or a new test starts ringing.
void check(std::optional<voice_audio::RingOutput>& output, voice_call::SharedView& view) {
    if (!output) return;
    auto failed = output->error();
    if (!failed) return;
    // The message stays in the view until start_ringing clears it. With the output gone, later
    // ticks return early and do not report it again.
    view.update([&failed](voice_call::View& v) { v.ring_error = std::move(*failed); });
    output.reset();
}

// The thread's loop. The output is a local, so leaving the loop also ends whatever is ringing.
void run(std::stop_token stop, const std::shared_ptr<voice_call::SharedView>& view, std::mutex& mutex,
         Control& control, const audio_device::Connect& connect) {
    ThreadState state;
    std::optional<voice_audio::RingOutput> output;
    while (!stop.stop_requested()) {
        // One copy serves both take and decide, so they judge the same call state even if the view
        // changes in between.
        const voice_call::View copy = view->copy();
        Snapshot snapshot;
        {
            // Held only for the snapshot. Starting an output happens outside it, so test, silence
            // and settings need not wait for the audio device.
            std::lock_guard lock(mutex);
            snapshot = take(control, copy);
        }
        switch (decide(state, copy, snapshot, Clock::now(), output.has_value())) {
            case Action::keep:
                break;
            case Action::drop:
                output.reset();
                break;
            case Action::ring:
                start_ringing(output, *view, snapshot.settings, connect);
                break;
        }
        // Runs after every action, so a failure already known for an output started on this tick
        // is reported at once.
        check(output, *view);
        task::sleep_for(stop, tick_ms);
    }
}

}  // namespace

error::Result<std::filesystem::path> path() {
    auto beta = beta_authority::authority_directory();
    if (!beta) return std::unexpected(beta.error());
    // Without a relative part, as with a bare root, there is no parent folder to go up to.
    // Otherwise data/Beta gives data/Voice/ring.json.
    if (!beta->has_relative_path()) return error::fail(std::string(settings_directory_missing));
    return beta->parent_path() / "Voice" / "ring.json";
}

bool has_saved_settings() {
    auto file = path();
    return file && files::exists(*file);
}

error::Result<std::string> settings_json(const Settings& settings) {
    // The ordered type keeps output before volume; the plain json type would sort the keys.
    nlohmann::ordered_json document;
    if (settings.output)
        document["output"] = {{"id", settings.output->id}, {"name", settings.output->name}};
    else
        document["output"] = nullptr;
    document["volume"] = settings.volume;
    // dump throws when a string is not valid UTF-8, which an endpoint's id or name could cause;
    // the caller gets an error instead.
    try {
        std::string bytes;
        bytes.reserve(json_room_bytes);
        bytes += document.dump(2);
        return bytes;
    } catch (const nlohmann::json::exception& e) {
        return error::fail(error::Error::json(e.what()));
    }
}

error::Result<Settings> parse(std::string_view text) {
    auto document = strict_json::parse(text);
    if (!document) return std::unexpected(document.error());
    const auto& root = document->root;
    // False only for an object without the key. An array counts as having an output, because its
    // elements are read by position against both fields.
    const bool has_output = !root.is_object() || root.contains("output");
    auto record = has_output ? strict_json::Record::open(*document, root, {}, settings_shape, settings_fields)
                             : strict_json::Record::open(*document, root, {}, settings_shape, volume_only);
    if (!record) return std::unexpected(record.error());

    Settings settings;
    if (has_output) {
        auto output = output_of(*document, record->value(0), record->path(0));
        if (!output) return std::unexpected(output.error());
        settings.output = std::move(*output);
    }
    // Volume moves to field 0 when the record was opened with volume_only.
    auto volume = volume_of(*record, has_output ? 1 : 0);
    if (!volume) return std::unexpected(volume.error());
    settings.volume = *volume;
    return settings;
}

error::Result<Settings> load() {
    auto file = path();
    if (!file) return std::unexpected(file.error());
    auto text = files::read(*file);
    if (!text) {
        // Only a missing file means defaults. Other read errors are passed on, so an unreadable
        // file is not mistaken for a first start.
        if (text.error().kind() == error::Kind::not_found) return Settings{};
        return std::unexpected(text.error());
    }
    return parse(*text);
}

error::Status save(const Settings& settings) {
    auto file = path();
    if (!file) return std::unexpected(file.error());
    // The bytes are complete before the file is touched, so a failure here leaves the saved
    // settings alone.
    auto bytes = settings_json(settings);
    if (!bytes) return std::unexpected(bytes.error());
    return local_settings::write(*file, *bytes);
}

Snapshot take(Control& control, const voice_call::View& view) {
    // Cleared in the control itself, not just in the snapshot, so a test ring cut off by a call
    // does not resume after it.
    if (view.incoming || view.busy) control.test_started.reset();
    Snapshot snapshot{control.settings, control.settings_generation, control.test_started,
                      std::move(control.pending_silence)};
    // A moved-from optional still holds a value, so without this reset the next tick would take a
    // silence again with an unspecified id.
    control.pending_silence.reset();
    return snapshot;
}

Action decide(ThreadState& state, const voice_call::View& view, const Snapshot& snapshot,
              Clock::time_point now, bool has_output) {
    // Must precede the gate's update, so that a call silenced while ringing gives a stop on this
    // same tick.
    if (snapshot.silence) state.gate.silence(snapshot.silence);
    std::optional<std::string> incoming;
    // A waiting call with an empty id is treated as no call, since the gate tells calls apart by
    // id alone.
    if (view.incoming && !view.call_id.empty()) incoming = view.call_id;
    const auto change = state.gate.update(incoming);
    // A test started at 10 s still rings at 14.98 s and is over at 15 s. A waiting call ends it
    // even when that call is silenced.
    const bool test_over =
        !snapshot.test_started || view.incoming || view.busy || now - *snapshot.test_started >= test_ring_s;

    // Starting a ring and checking an output both acknowledge the generation they used.
    auto ring = [&] {
        state.acknowledged = snapshot.generation;
        return Action::ring;
    };
    auto keep = [&] {
        if (has_output) state.acknowledged = snapshot.generation;
        return Action::keep;
    };

    switch (change) {
        case ring_state::Change::ring:
            // The output now belongs to the call, so the end of a test must not drop it.
            state.test_ringing = false;
            return ring();
        case ring_state::Change::stop:
            // If a test was requested just as the call went away, the ring passes to the test
            // instead of stopping.
            state.test_ringing = !test_over;
            return test_over ? Action::drop : ring();
        case ring_state::Change::unchanged:
            break;
    }
    if (test_over) {
        // Without a test ring, any output belongs to a ringing call and is kept; new settings are
        // acknowledged but do not restart it.
        if (!state.test_ringing) return keep();
        state.test_ringing = false;
        return Action::drop;
    }
    // Compares generations, not outputs, so a test that is silent at volume 0 or has failed is not
    // restarted every tick. If generation 1 is acknowledged and test() is called again, 2 differs
    // from 1 and the ring restarts.
    if (state.test_ringing && snapshot.generation == state.acknowledged) return keep();
    state.test_ringing = true;
    return ring();
}

Ringer Ringer::start(std::shared_ptr<voice_call::SharedView> view, Settings settings,
                     audio_device::Connect connect) {
    auto shared = std::make_shared<Shared>();
    // Set before the thread exists, so no lock is needed and the first tick already sees these
    // settings.
    shared->control.settings = std::move(settings);
    task::Task thread([view = std::move(view), shared, connect = std::move(connect)](std::stop_token stop) {
        run(stop, view, shared->mutex, shared->control, connect);
    });
    return Ringer(std::move(shared), std::move(thread));
}

void Ringer::test() {
    std::lock_guard lock(shared_->mutex);
    shared_->control.test_started = Clock::now();
    // Counted up although the settings are the same, so that a second test during the first one
    // restarts the sound.
    ++shared_->control.settings_generation;
}

void Ringer::silence(std::string call_id) {
    std::lock_guard lock(shared_->mutex);
    // A second call before the thread's next tick replaces the id left by the first.
    shared_->control.pending_silence = std::move(call_id);
    shared_->control.test_started.reset();
}

void Ringer::settings(Settings settings) {
    std::lock_guard lock(shared_->mutex);
    shared_->control.settings = std::move(settings);
    // The start time of a running test is left alone, so the restarted ring still ends 5 seconds
    // after test() was called.
    ++shared_->control.settings_generation;
}

}  // namespace ringtone
