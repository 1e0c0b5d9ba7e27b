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
// Whether the compositor is KWin: it offers KDE's own interfaces.
bool ni_wl_is_kwin(const std::vector<ni_wl_global_t> &globals);
// Binds it at the lower of its version and max_version, through any registry of the connection
// (one without a listener will do).
void *ni_wl_bind(wl_registry *registry, const ni_wl_global_t &global, const wl_interface *interface,
                 uint32_t max_version);
// Binds the compositor's first seat (version 5 at most) and keeps *capabilities
// (WL_SEAT_CAPABILITY_*) current from its events, which the owner's connection dispatches; null
// without a seat. A seat that never had a keyboard must not be asked for one.
wl_seat *ni_wl_bind_seat(wl_display *dpy, const std::vector<ni_wl_global_t> &globals,
                         uint32_t *capabilities);
// wl_seat_destroy with a linkage of its own (the protocol header's is static inline), for the
// owners of a seat that headers declare.
void ni_wl_seat_destroy(wl_seat *seat);
// Whether the compositor of WAYLAND_DISPLAY offers every interface of `needs` (null-ended): 0,
// or -1 with *reason naming what is missing. Connects, lists the globals and disconnects: no
// object of the compositor's is made.
int ni_wl_probe(const char *const *needs, std::string *reason);
// For a backend's `offered` op: appends " NAME" of every interface of `needs` (null-ended) to
// *has when the globals list it, else to *lacks; true when none is lacking.
bool ni_wl_offers(const char *const *needs, const std::vector<ni_wl_global_t> &globals,
                  std::string *has, std::string *lacks);
// Why the connection is gone (after a round trip, so that a closed socket shows), or null.
const char *ni_wl_lost(wl_display *dpy);
// Linux input codes of the library's buttons 0..4: left, middle, right, back, forward.
extern const uint32_t NI_WL_BUTTONS[5];
// A wheel code of the library (5..8: up, down, left, right) as a wl_pointer axis
// (WL_POINTER_AXIS_VERTICAL_SCROLL or _HORIZONTAL_SCROLL) and a direction: -1 up or left, 1 down
// or right.
struct ni_wl_wheel_t {
    uint32_t axis;
    int sign;
};
ni_wl_wheel_t ni_wl_wheel(int button);
// Milliseconds of the monotonic clock, for event timestamps.
uint32_t ni_wl_now_ms();
