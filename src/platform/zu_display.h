// The main display's width in pixels and in points, from the X display named by DISPLAY.
#pragma once

#include <cstdint>

struct zu_display_widths_t {
    uint32_t pixels;
    uint32_t points;
};

// Fills both widths of the default screen; points = pixels * 96 / Xft.dpi when that resource is
// set, else the same as pixels. Returns false when there is no display.
bool zu_display_main_widths(zu_display_widths_t *out);
