// Visual review: the calling window on fixed sample data, with every live action blocked,
// so each page can be looked at without a service, devices, contacts or settings files.
#pragma once

#include <string_view>

#include "desktop/voice_desktop_layout.h"

namespace voice_desktop {

struct State;

inline constexpr std::string_view review_status = "Visual review · sample data. No live actions.";
inline constexpr std::string_view review_only =
    "Visual review only. No call, audio test, installation, or settings change was performed.";

enum class Scene { main, audio, incoming };
// "audio" and "incoming" exactly; any other name is the Main scene.
Scene scene_of(std::string_view name);

// Puts the sample contacts, names, devices and view of `scene` into the state, in start-up
// order, and chooses the scene's page. Reads and writes no file.
void load_sample(State& state, std::string_view scene);

// The controls whose action review mode refuses with `review_only` (buttons) or ignores
// (combo boxes).
bool blocked_in_review(int control);

}  // namespace voice_desktop
