// The server's pointer path as a client sees it, for tests that check where the pointer lands:
// hundredths of a pixel to whole pixels, then the motion filter in 32-bit floats (a moving
// average of the input steps gives the speed, the gain grows by 0.02 per unit of speed above 2
// up to 3, scale and gain multiply the step, the fraction of a pixel is carried to the next
// step). It holds for steps that the throttle lets out one by one.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>

struct Point {
    int x = 0, y = 0;
    bool operator==(const Point &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Point &p) {
    return os << "(" << p.x << "," << p.y << ")";
}

// Hundredths of a pixel to whole pixels, halves away from zero.
inline int to_pixels(int raw) {
    int whole = (std::abs(raw) + 50) / 100;
    return raw < 0 ? -whole : whole;
}

struct FilterModel {
    float scale = 1.0f;
    float vx = 0, vy = 0, rx = 0, ry = 0;

    static int quantise(float *carry) {
        if (std::fabs(*carry) < 1.0f) return 0;
        float whole = std::trunc(*carry);
        *carry -= whole;
        return static_cast<int>(whole);
    }

    // The whole pixels the pointer moves for a step of (dx, dy) pixels.
    Point step(int dx, int dy) {
        vx = 0.7f * vx + 0.3f * static_cast<float>(dx);
        vy = 0.7f * vy + 0.3f * static_cast<float>(dy);
        float speed = std::sqrt(vx * vx + vy * vy);
        float gain = 1.0f + 0.02f * std::max(speed - 2.0f, 0.0f);
        gain = std::min(gain, 3.0f);
        rx += scale * gain * static_cast<float>(dx);
        ry += scale * gain * static_cast<float>(dy);
        int qx = quantise(&rx);
        int qy = quantise(&ry);
        return {qx, qy};
    }
    // What a MOUSE_STOP does to the filter.
    void reset() { vx = vy = rx = ry = 0; }
};
