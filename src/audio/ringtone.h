// When the ring tone sounds, and the ring settings it sounds with. A Ringer owns one thread
// that looks at the shared call view every 20 ms: it rings while a call waits for Answer or
// Decline, stops when the call is answered, declined, silenced or gone, and plays a
// 5-second test ring on request. Ring output failures reach the user through the view's
// `ring_error`. The ring settings (output and volume) live in Voice/ring.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/ring_state.h"
#include "audio/voice_audio.h"
#include "calling/voice_call.h"
#include "platform/error.h"
#include "platform/task.h"

namespace ringtone {

inline constexpr std::string_view invalid_ringtone_volume = "Invalid ringtone volume";
inline constexpr std::string_view settings_directory_missing = "Settings directory missing";

inline constexpr std::uint8_t default_volume = 70;
inline constexpr std::uint8_t max_volume = 100;
inline constexpr std::chrono::milliseconds tick_ms{20};
inline constexpr std::chrono::seconds test_ring_s{5};

using Clock = std::chrono::steady_clock;

struct Settings {
    // None rings on the audio server's default output.
    std::optional<voice_audio::Endpoint> output;
    // Percent, 0 to 100; 0 rings silently.
    std::uint8_t volume = default_volume;

    bool operator==(const Settings&) const = default;
};

// Voice/ring.json beside the data directory's Beta folder.
error::Result<std::filesystem::path> path();
// True when ring.json exists; any error counts as false.
bool has_saved_settings();
// The saved settings; the defaults when there is no file. Read errors keep the system's
// text, parse errors the parser's, and an integer volume above 100 (or below 0) is
// "Invalid ringtone volume".
error::Result<Settings> load();
// Replaces ring.json atomically; a failed write leaves the old file and no temporary file.
error::Status save(const Settings& settings);

// ring.json's bytes: two-space indent, "output" (null or {"id", "name"}) then "volume", no
// final newline.
error::Result<std::string> settings_json(const Settings& settings);
// ring.json's reading rules: an object ("volume" required, "output" optional or null,
// other keys ignored, no key twice) or the array [output, volume].
error::Result<Settings> parse(std::string_view text);

// What the Ringer handle and its thread share under one lock.
struct Control {
    Settings settings;
    std::optional<std::string> pending_silence;  // a call id left by silence(), taken by the thread
    std::optional<Clock::time_point> test_started;
    std::uint64_t settings_generation = 0;  // every test() and settings() counts one up
};

// What the ringer thread copies out of the control on one tick.
struct Snapshot {
    Settings settings;
    std::uint64_t generation = 0;
    std::optional<Clock::time_point> test_started;
    std::optional<std::string> silence;

    bool operator==(const Snapshot&) const = default;
};

// Under the control lock: a call showing in `view` (incoming or busy) cancels any test ring,
// and the pending silence is taken.
Snapshot take(Control& control, const voice_call::View& view);

// The ringer thread's own state, apart from its ring output.
struct ThreadState {
    ring_state::RingGate gate;
    bool test_ringing = false;  // the output (or its silence at volume 0) is a test ring
    std::uint64_t acknowledged = 0;
};

enum class Action {
    keep,  // keep the current output and check its error slot
    drop,  // drop the current output
    ring,  // drop the current output and start ringing with the snapshot's settings
};

// One tick's decision over a copy of the view, the control snapshot and the time. Updates
// the gate, the test-ringing flag and the acknowledged generation; `has_output` tells
// whether a ring output is running now (only a running one is checked).
Action decide(ThreadState& state, const voice_call::View& view, const Snapshot& snapshot,
              Clock::time_point now, bool has_output);

class Ringer {
  public:
    // Starts the ringer thread on `view` with `settings`; reports no errors (ring output
    // failures go to the view's ring_error).
    static Ringer start(std::shared_ptr<voice_call::SharedView> view, Settings settings,
                        audio_device::Connect connect = voice_audio::server());

    Ringer(Ringer&&) noexcept = default;
    Ringer& operator=(Ringer&&) noexcept = default;
    // Stops and joins the thread, which stops its ring output.
    ~Ringer() = default;

    // Rings for 5 seconds with the current settings, unless a call is showing.
    void test();
    // Stops ringing `call_id` within a tick; that call never rings again. Ends a test ring.
    void silence(std::string call_id);
    // New settings for the next ring; a running test ring restarts with them, a ringing call
    // keeps its output. The caller saves them.
    void settings(Settings settings);

  private:
    struct Shared {
        std::mutex mutex;
        Control control;
    };
    Ringer(std::shared_ptr<Shared> shared, task::Task thread)
        : shared_(std::move(shared)), thread_(std::move(thread)) {}

    std::shared_ptr<Shared> shared_;
    task::Task thread_;  // last: joined before the control goes
};

}  // namespace ringtone
