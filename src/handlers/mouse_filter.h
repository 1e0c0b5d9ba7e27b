// Per-client pointer filter: smooths, accelerates, scales and quantises relative motion,
// carrying fractions of a pixel from one step to the next.
#pragma once

#include <cstddef>
#include <cstdint>

struct zu_mouse_filter_t {
    float pointer_scale; // never below 0.1
    bool algorithms_enabled;
    float velocity_x; // moving average of the input steps, pixels per step
    float velocity_y;
    float subpixel_x; // fraction not yet emitted, magnitude below 1 between calls
    float subpixel_y;
};

struct zu_mouse_delta_t {
    int32_t dx;
    int32_t dy;
};

// Largest magnitude of one emitted step on each axis, in pixels. A real batch stays far below
// it (a fast flick reaches a few hundred pixels per batch even at the largest gain), it lets a
// single batch cross a 4K display, and it keeps pointer position plus step well inside the
// 16-bit coordinate space of the X server. Anything beyond it comes from a runaway scale or a
// bogus client and is cut here instead of throwing the pointer across the desktop.
constexpr int32_t ZU_MOUSE_MAX_STEP = 4096;

// A step cut to ±ZU_MOUSE_MAX_STEP: every step the server injects, filtered or not, obeys it.
constexpr int32_t zu_mouse_clamp_step(int32_t step) {
    return step > ZU_MOUSE_MAX_STEP ? ZU_MOUSE_MAX_STEP
                                    : (step < -ZU_MOUSE_MAX_STEP ? -ZU_MOUSE_MAX_STEP : step);
}

zu_mouse_filter_t *zu_mouse_filter_create(void);
void zu_mouse_filter_destroy(zu_mouse_filter_t *filter);
// Clears velocity and remainders; keeps the scale and the switch.
void zu_mouse_filter_reset_state(zu_mouse_filter_t *filter);
void zu_mouse_filter_set_pointer_scale(zu_mouse_filter_t *filter, float scale);
// Turns one input step into at most one output step: writes *count (0 or 1) and, for 1, out[0].
// False, with nothing written, when an argument is missing or capacity is 0.
bool zu_mouse_filter_process(zu_mouse_filter_t *filter, int32_t dx, int32_t dy,
                             zu_mouse_delta_t *out, size_t capacity, size_t *count);
