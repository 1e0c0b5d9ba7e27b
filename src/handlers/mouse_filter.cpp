#include "handlers/mouse_filter.h"
#include "handlers/mouse_filter_internal.h"

#include "core/logger.h"

#include <cmath>
#include <cstdlib>

static constexpr float VELOCITY_KEEP = 0.7f;
static constexpr float VELOCITY_NEW = 0.3f;
static constexpr float GAIN_SPEED_FLOOR = 2.0f;
static constexpr float GAIN_PER_SPEED = 0.02f;
static constexpr float GAIN_MAX = 3.0f;
static constexpr float SCALE_MIN = 0.1f;
static constexpr float EMIT_THRESHOLD = 1.0f;

zu_mouse_filter_t *zu_mouse_filter_create(void) {
    auto *filter = static_cast<zu_mouse_filter_t *>(malloc(sizeof(zu_mouse_filter_t)));
    if (!filter) return nullptr;
    filter->pointer_scale = 1.0f;
    filter->algorithms_enabled = true;
    filter->velocity_x = 0.0f;
    filter->velocity_y = 0.0f;
    filter->subpixel_x = 0.0f;
    filter->subpixel_y = 0.0f;
    return filter;
}

void zu_mouse_filter_destroy(zu_mouse_filter_t *filter) {
    free(filter);
}

void zu_mouse_filter_reset_state(zu_mouse_filter_t *filter) {
    if (!filter) return;
    filter->velocity_x = 0.0f;
    filter->velocity_y = 0.0f;
    filter->subpixel_x = 0.0f;
    filter->subpixel_y = 0.0f;
    LOG_TRACE("[mf] Filter state reset: velocity and subpixel accumulation cleared");
}

void zu_mouse_filter_set_pointer_scale(zu_mouse_filter_t *filter, float scale) {
    if (!filter) return;
    // Written so that NaN, which compares false, also ends at the floor.
    filter->pointer_scale = scale >= SCALE_MIN ? scale : SCALE_MIN;
}

void zu_mouse_filter_set_algorithms_enabled(zu_mouse_filter_t *filter, bool enabled) {
    if (filter) filter->algorithms_enabled = enabled;
}

// Splits an accumulated sum into the whole pixels to emit and the remainder to keep. A sum
// beyond ZU_MOUSE_MAX_STEP is emitted at the bound and its excess dropped rather than carried,
// so a runaway step cannot replay itself over the following batches.
static int32_t quantise(float sum, float *remainder) {
    if (std::fabs(sum) < EMIT_THRESHOLD) {
        *remainder = sum;
        return 0;
    }
    float whole = std::trunc(sum);
    *remainder = sum - whole;
    if (whole > static_cast<float>(ZU_MOUSE_MAX_STEP)) return ZU_MOUSE_MAX_STEP;
    if (whole < -static_cast<float>(ZU_MOUSE_MAX_STEP)) return -ZU_MOUSE_MAX_STEP;
    return static_cast<int32_t>(whole);
}

bool zu_mouse_filter_process(zu_mouse_filter_t *filter, int32_t dx, int32_t dy,
                             zu_mouse_delta_t *out, size_t capacity, size_t *count) {
    if (!filter || !out || !count || capacity == 0) return false;

    if (!filter->algorithms_enabled) {
        if (dx == 0 && dy == 0) {
            *count = 0;
        } else {
            out[0] = {zu_mouse_clamp_step(dx), zu_mouse_clamp_step(dy)};
            *count = 1;
        }
        return true;
    }

    float fdx = static_cast<float>(dx);
    float fdy = static_cast<float>(dy);
    filter->velocity_x = VELOCITY_KEEP * filter->velocity_x + VELOCITY_NEW * fdx;
    filter->velocity_y = VELOCITY_KEEP * filter->velocity_y + VELOCITY_NEW * fdy;

    float speed = std::sqrt(filter->velocity_x * filter->velocity_x +
                            filter->velocity_y * filter->velocity_y);
    float over = speed - GAIN_SPEED_FLOOR;
    if (over < 0.0f) over = 0.0f;
    float gain = 1.0f + GAIN_PER_SPEED * over;
    if (gain > GAIN_MAX) gain = GAIN_MAX;

    // An infinite scale (or a product that overflows) gives an infinite or NaN step; such a
    // step carries no usable direction or size, so it moves nothing and poisons no remainder.
    float k = filter->pointer_scale * gain;
    float sx = k * fdx;
    float sy = k * fdy;
    if (!std::isfinite(sx)) sx = 0.0f;
    if (!std::isfinite(sy)) sy = 0.0f;
    LOG_TRACE("[mf] speed=%.3f gain=%.3f after-gain dxdy=(%.3f,%.3f)", speed, gain, sx, sy);

    float sum_x = filter->subpixel_x + sx;
    float sum_y = filter->subpixel_y + sy;
    LOG_TRACE("[mf] accum pre-quant frac=(%.3f,%.3f)", sum_x, sum_y);

    int32_t qx = quantise(sum_x, &filter->subpixel_x);
    int32_t qy = quantise(sum_y, &filter->subpixel_y);
    LOG_TRACE("[mf] quant q=(%d,%d) frac-after=(%.3f,%.3f)", qx, qy, filter->subpixel_x,
              filter->subpixel_y);

    if (qx == 0 && qy == 0) {
        *count = 0;
    } else {
        out[0] = {qx, qy};
        *count = 1;
    }
    return true;
}
