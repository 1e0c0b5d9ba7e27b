// Pointer-motion throttle: collects relative steps and lets their sum out once enough time has
// passed since the last emission (8 ms for short, 32 ms for longer pending motion). One per
// server, used only by the thread that performs pointer input.
#pragma once

#include <cstdint>
#include <ctime>

struct zu_mouse_throttle_t {
    struct timespec last_emit; // monotonic
    bool has_last_emit;
    int32_t pending_dx;
    int32_t pending_dy;
};

// Drops pending motion and forgets the last emission; the next collected step goes out at once.
void zu_mouse_throttle_reset(zu_mouse_throttle_t *throttle);
// Adds the step; true when the pending sum was let out into *out_dx, *out_dy.
bool zu_mouse_throttle_collect(zu_mouse_throttle_t *throttle, int32_t dx, int32_t dy, bool force,
                               int32_t *out_dx, int32_t *out_dy);
// Lets out whatever is pending; false when nothing is.
bool zu_mouse_throttle_flush(zu_mouse_throttle_t *throttle, int32_t *out_dx, int32_t *out_dy);
