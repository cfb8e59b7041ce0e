// The time of the user's last keyboard or mouse input, from the X server's
// screen-saver extension (libXss). The libraries are loaded when first
// asked for, so the program runs where there is no X server or no libXss
// (Wayland without XWayland, offscreen): the time is then unknown.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds the user has been idle, or -1 when it cannot be told.
int64_t IdleMs();

// The monotonic time (ms) of the last input: now minus the idle time; -1
// when unknown. Two readings without input between them differ by a few
// milliseconds, so callers compare them with a margin.
int64_t LastInputMs();

}  // namespace platform
