/*
 * Sums relative pointer steps and decides when the sum may leave. Collect adds its step first,
 * then holds the sum until the wait since the last emission is over; flush skips that wait. Both
 * zero the sum as they hand it over, so no motion goes out twice. Sums and emission time live in
 * the caller's struct, but the clock is one unlocked pointer shared by all throttles.
 */
#include "handlers/mouse_throttle.h"

#include "core/logger.h"
#include "handlers/mouse_throttle_internal.h"

#include <cstdlib>
#include <limits>

static void monotonic_now(struct timespec *now) {
    clock_gettime(CLOCK_MONOTONIC, now);
}

// Set once by a test or benchmark before the throttle runs; the server never changes it.
static zu_mouse_throttle_clock_fn g_clock = monotonic_now;

zu_mouse_throttle_clock_fn zu_mouse_throttle_set_clock(zu_mouse_throttle_clock_fn clock) {
    zu_mouse_throttle_clock_fn previous = g_clock;
    // Never null, so calls through g_clock need no check.
    g_clock = clock ? clock : monotonic_now;
    return previous;
}

void zu_mouse_throttle_now(struct timespec *now) {
    g_clock(now);
}

static constexpr int64_t SHORT_DISTANCE_MAX = 4;
static constexpr double SHORT_HOLD_MS = 8.0;
static constexpr double LONG_HOLD_MS = 32.0;

// Adds a step to a pending sum, saturating at ±INT32_MAX. Motion from all clients is summed
// here, and a wrapped sum would send the pointer the opposite way by billions of pixels.
static int32_t add_saturating(int32_t sum, int32_t step) {
    constexpr int64_t limit = std::numeric_limits<int32_t>::max();
    int64_t wide = static_cast<int64_t>(sum) + step;
    if (wide > limit) return static_cast<int32_t>(limit);
    if (wide < -limit) return static_cast<int32_t>(-limit);
    return static_cast<int32_t>(wide);
}

static double elapsed_ms(const struct timespec &then, const struct timespec &now) {
    // The nanosecond part may be negative: from 1.9 s to 2.1 s gives 1000 - 800 = 200 ms.
    return static_cast<double>(now.tv_sec - then.tv_sec) * 1000.0 +
           static_cast<double>(now.tv_nsec - then.tv_nsec) / 1e6;
}

void zu_mouse_throttle_reset(zu_mouse_throttle_t *throttle) {
    throttle->pending_dx = 0;
    throttle->pending_dy = 0;
    // Enough to make last_emit ignored, so its old value can stay.
    throttle->has_last_emit = false;
}

bool zu_mouse_throttle_collect(zu_mouse_throttle_t *throttle, int32_t dx, int32_t dy, bool force,
                               int32_t *out_dx, int32_t *out_dy) {
    if (!out_dx || !out_dy) return false;
    zu_mouse_throttle_t &t = *throttle;
    t.pending_dx = add_saturating(t.pending_dx, dx);
    t.pending_dy = add_saturating(t.pending_dy, dy);

    struct timespec now;
    g_clock(&now);

    if (!force && t.has_last_emit) {
        // Net motion, so opposite steps cancel. Pending (3,1) gives 4 and waits 8 ms; (3,2) gives
        // 5 and waits 32 ms.
        int64_t distance = std::llabs(t.pending_dx) + std::llabs(t.pending_dy);
        double hold = distance <= SHORT_DISTANCE_MAX ? SHORT_HOLD_MS : LONG_HOLD_MS;
        double elapsed = elapsed_ms(t.last_emit, now);
        // Two saturated axes add up to twice INT32_MAX, too much for %d.
        int logged = distance > std::numeric_limits<int32_t>::max()
                         ? std::numeric_limits<int32_t>::max()
                         : static_cast<int>(distance);
        LOG_TRACE("[throttle] distance=%d, threshold=%.1fms, elapsed=%.1fms", logged, hold,
                  elapsed);
        // The step stays pending; no timer releases it, only a later collect or flush.
        if (elapsed < hold) return false;
    }

    bool emitted = false;
    if (t.pending_dx != 0 || t.pending_dy != 0) {
        *out_dx = t.pending_dx;
        *out_dy = t.pending_dy;
        t.pending_dx = 0;
        t.pending_dy = 0;
        emitted = true;
    }
    // Runs even when the sum is zero, so an empty pass also restarts the wait.
    t.last_emit = now;
    t.has_last_emit = true;
    return emitted;
}

bool zu_mouse_throttle_flush(zu_mouse_throttle_t *throttle, int32_t *out_dx, int32_t *out_dy) {
    if (!out_dx || !out_dy) return false;
    zu_mouse_throttle_t &t = *throttle;
    if (t.pending_dx == 0 && t.pending_dy == 0) return false;
    *out_dx = t.pending_dx;
    *out_dy = t.pending_dy;
    t.pending_dx = 0;
    t.pending_dy = 0;
    g_clock(&t.last_emit);
    t.has_last_emit = true;
    return true;
}
