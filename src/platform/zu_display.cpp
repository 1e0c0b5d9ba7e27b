#include "platform/zu_display.h"

#include "core/unique.h"

#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <cmath>
#include <cstdlib>
#include <memory>

// Xft.dpi from the resource database of the display, or 0 when it is not set.
static double xft_dpi(Display *display) {
    const char *resources = XResourceManagerString(display);
    if (!resources) return 0;
    XrmInitialize();
    XrmDatabase db = XrmGetStringDatabase(resources);
    if (!db) return 0;
    double dpi = 0;
    char *type = nullptr;
    XrmValue value;
    if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr)
        dpi = strtod(value.addr, nullptr);
    XrmDestroyDatabase(db);
    return std::isfinite(dpi) && dpi > 0 ? dpi : 0;
}

bool zu_display_main_widths(zu_display_widths_t *out) {
    std::unique_ptr<Display, zu_release_with<XCloseDisplay>> display(XOpenDisplay(nullptr));
    if (!display) return false;
    int screen = DefaultScreen(display.get());
    uint32_t pixels = static_cast<uint32_t>(DisplayWidth(display.get(), screen));
    double dpi = xft_dpi(display.get());
    uint32_t points = pixels;
    if (dpi > 0) points = static_cast<uint32_t>(std::lround(pixels * 96.0 / dpi));
    out->pixels = pixels;
    out->points = points;
    return true;
}
