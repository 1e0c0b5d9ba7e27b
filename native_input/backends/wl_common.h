// Pieces every Wayland backend uses: the connection to the compositor named by WAYLAND_DISPLAY,
// and the globals it offers.
#pragma once

#include <wayland-client.h>

#include <cstdint>
#include <string>
#include <vector>

struct ni_wl_global_t {
    uint32_t name;
    std::string interface;
    uint32_t version;
};

// Connects to the compositor of WAYLAND_DISPLAY; null with *error "NoWaylandDisplay" (unset or
// empty) or "WaylandUnreachable".
wl_display *ni_wl_connect(const char **error);
// The globals the compositor offers, after one round trip on a registry of their own.
std::vector<ni_wl_global_t> ni_wl_globals(wl_display *dpy);
// The global of that interface, or null.
const ni_wl_global_t *ni_wl_find(const std::vector<ni_wl_global_t> &globals, const char *interface);
// Binds it at the lower of its version and max_version, through any registry of the connection
// (one without a listener will do).
void *ni_wl_bind(wl_registry *registry, const ni_wl_global_t &global, const wl_interface *interface,
                 uint32_t max_version);
// Milliseconds of the monotonic clock, for event timestamps.
uint32_t ni_wl_now_ms();
