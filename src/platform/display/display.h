// Whether this process can reach a display: windows, the clipboard and message boxes need
// one, and without it the console roles report on standard error instead.
#pragma once

namespace display {

// True when an X11 or Wayland display is named in the environment.
bool available();

}  // namespace display
