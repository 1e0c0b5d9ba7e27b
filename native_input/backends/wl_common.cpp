/*
 * Connects to the compositor, takes its globals as a snapshot and binds objects out of that list.
 * A caller connects first, fetches the list, then searches it by interface name; the entry found
 * carries the name and version that a bind needs. The probe and the offers check run the same
 * search over a list of wanted interfaces, but the probe opens and closes a connection of its own
 * while the offers check works on a list already fetched.
 */
#include "wl_common.h"

#include "native_input.h"

#include <linux/input-event-codes.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

wl_display *ni_wl_connect(const char **error) {
    const char *name = getenv("WAYLAND_DISPLAY");
    if (!name || !*name) {
        *error = "NoWaylandDisplay";
        return nullptr;
    }
    wl_display *dpy = wl_display_connect(name);
    if (!dpy) *error = "WaylandUnreachable";
    return dpy;
}

int ni_wl_probe(const char *const *needs, std::string *reason) {
    const char *error = nullptr;
    wl_display *dpy = ni_wl_connect(&error);
    if (!dpy) {
        *reason = error;
        return -1;
    }
    std::vector<ni_wl_global_t> globals = ni_wl_globals(dpy);
    // Read before the disconnect frees the display. A connection that broke during the listing
    // leaves the list short, which would otherwise be reported as missing interfaces.
    int failed = wl_display_get_error(dpy);
    wl_display_disconnect(dpy);
    if (failed) {
        *reason = "WaylandUnreachable";
        return -1;
    }
    std::string lacks;
    for (; *needs; needs++)
        if (!ni_wl_find(globals, *needs)) lacks += std::string(lacks.empty() ? "" : ", ") + *needs;
    if (lacks.empty()) return 0;
    *reason = "the compositor offers no " + lacks;
    return -1;
}

bool ni_wl_offers(const char *const *needs, const std::vector<ni_wl_global_t> &globals,
                  std::string *has, std::string *lacks) {
    bool all = true;
    for (; *needs; needs++) {
        // No early exit on a missing interface: both strings must cover the whole list.
        bool found = ni_wl_find(globals, *needs) != nullptr;
        (found ? *has : *lacks) += std::string(" ") + *needs;
        all = all && found;
    }
    return all;
}

const char *ni_wl_lost(wl_display *dpy) {
    if (!dpy) return "no Wayland connection";
    if (wl_display_roundtrip(dpy) >= 0 && wl_display_get_error(dpy) == 0) return nullptr;
    // The compositor's own word where it gave one: a protocol error names the interface.
    static thread_local char why[160];
    const wl_interface *interface = nullptr;
    uint32_t code = wl_display_get_protocol_error(dpy, &interface, nullptr);
    if (wl_display_get_error(dpy) == EPROTO && interface)
        snprintf(why, sizeof why,
                 "the Wayland compositor ended the connection (protocol error %u on %s)", code,
                 interface->name);
    else
        snprintf(why, sizeof why, "the connection to the Wayland compositor broke (%s)",
                 strerror(wl_display_get_error(dpy)));
    // The text stays valid until the next failing call on the same thread overwrites it.
    return why;
}

const uint32_t NI_WL_BUTTONS[5] = {BTN_LEFT, BTN_MIDDLE, BTN_RIGHT, BTN_SIDE, BTN_EXTRA};

static void on_global(void *data, wl_registry *, uint32_t name, const char *interface,
                      uint32_t version) {
    static_cast<std::vector<ni_wl_global_t> *>(data)->push_back({name, interface, version});
}
static void on_global_remove(void *, wl_registry *, uint32_t) {}
static const wl_registry_listener REGISTRY = {on_global, on_global_remove};

std::vector<ni_wl_global_t> ni_wl_globals(wl_display *dpy) {
    std::vector<ni_wl_global_t> globals;
    wl_registry *registry = wl_display_get_registry(dpy);
    wl_registry_add_listener(registry, &REGISTRY, &globals);
    // The listener must be attached before this round trip, which delivers the globals into the
    // local vector; the registry goes before the function returns because its listener data points
    // there.
    wl_display_roundtrip(dpy);
    wl_registry_destroy(registry);
    return globals;
}

const ni_wl_global_t *ni_wl_find(const std::vector<ni_wl_global_t> &globals,
                                 const char *interface) {
    // The result points into the caller's vector, so it lasts only as long as that vector is left
    // unchanged.
    for (const ni_wl_global_t &g : globals)
        if (g.interface == interface) return &g;
    return nullptr;
}

bool ni_wl_is_kwin(const std::vector<ni_wl_global_t> &globals) {
    for (const ni_wl_global_t &g : globals)
        if (g.interface.rfind("org_kde_", 0) == 0) return true;
    return false;
}

void *ni_wl_bind(wl_registry *registry, const ni_wl_global_t &global, const wl_interface *interface,
                 uint32_t max_version) {
    // Asking for more than the advertised version is a protocol error that ends the connection:
    // offered 7 with a maximum of 5 binds 5, offered 3 binds 3.
    return wl_registry_bind(registry, global.name, interface,
                            global.version < max_version ? global.version : max_version);
}

static void on_capabilities(void *data, wl_seat *, uint32_t capabilities) {
    *static_cast<uint32_t *>(data) = capabilities;
}
static void on_seat_name(void *, wl_seat *, const char *) {}
static const wl_seat_listener SEAT = {on_capabilities, on_seat_name};

wl_seat *ni_wl_bind_seat(wl_display *dpy, const std::vector<ni_wl_global_t> &globals,
                         uint32_t *capabilities) {
    const ni_wl_global_t *g = ni_wl_find(globals, wl_seat_interface.name);
    if (!g) return nullptr;
    wl_registry *registry = wl_display_get_registry(dpy);
    auto *seat = static_cast<wl_seat *>(ni_wl_bind(registry, *g, &wl_seat_interface, 5));
    wl_registry_destroy(registry);
    // No round trip follows, so *capabilities keeps the caller's value until events are
    // dispatched, and it must outlive the seat.
    wl_seat_add_listener(seat, &SEAT, capabilities);
    return seat;
}

void ni_wl_seat_destroy(wl_seat *seat) {
    wl_seat_destroy(seat);
}

uint32_t ni_wl_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast keeps the low 32 bits, so the value wraps after about 49.7 days; compare two stamps
    // by unsigned difference.
    return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

ni_wl_wheel_t ni_wl_wheel(int button) {
    // Code 7 (left) gives 2, so horizontal and -1; code 6 (down) gives 1, so vertical and 1. The
    // range is not checked here.
    int wheel = button - NI_BUTTON_WHEEL_UP; // up, down, left, right
    return {wheel < 2 ? WL_POINTER_AXIS_VERTICAL_SCROLL : WL_POINTER_AXIS_HORIZONTAL_SCROLL,
            wheel % 2 == 0 ? -1 : 1};
}
