// The calling window's procedure: what the window does with each of its messages (paint,
// size, close, scrolling, DPI changes, control notifications).
#pragma once

#include <memory>

#include "desktop/brand.h"

namespace voice_desktop {

struct State;

// The procedure of the window that `state` belongs to; it lives as long as the state.
std::unique_ptr<brand::Procedure> make_procedure(State& state);

}  // namespace voice_desktop
