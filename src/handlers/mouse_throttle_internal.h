// The throttle's clock, for tests and benchmarks that drive the time themselves.
#pragma once

#include <ctime>

using zu_mouse_throttle_clock_fn = void (*)(struct timespec *now);

// Makes `clock` the throttles' only way to read the time (null: CLOCK_MONOTONIC, the default);
// returns the clock it replaces.
zu_mouse_throttle_clock_fn zu_mouse_throttle_set_clock(zu_mouse_throttle_clock_fn clock);
// Reads the time through the current clock.
void zu_mouse_throttle_now(struct timespec *now);
