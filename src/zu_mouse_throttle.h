// Global pointer-motion throttle: collects relative steps and lets their sum out once enough
// time has passed since the last emission (8 ms for short, 32 ms for longer pending motion).
#pragma once

#include <cstdint>
#include <ctime>

struct zu_mouse_throttle_t {
    struct timespec last_emit; // monotonic
    bool has_last_emit;
    int32_t pending_dx;
    int32_t pending_dy;
};

extern zu_mouse_throttle_t g_mouse_throttle;

// The throttle's only way to read the time; defaults to CLOCK_MONOTONIC. Tests replace it.
using zu_mouse_throttle_clock_fn = void (*)(struct timespec *now);
extern zu_mouse_throttle_clock_fn zu_mouse_throttle_clock;

// Drops pending motion and forgets the last emission; the next collected step goes out at once.
void zu_mouse_throttle_reset(void);
// Adds the step; true when the pending sum was let out into *out_dx, *out_dy.
bool zu_mouse_throttle_collect(int32_t dx, int32_t dy, bool force, int32_t *out_dx,
                               int32_t *out_dy);
// Lets out whatever is pending; false when nothing is.
bool zu_mouse_throttle_flush(int32_t *out_dx, int32_t *out_dy);
