#include "wl_common.h"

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
    wl_display_roundtrip(dpy);
    wl_registry_destroy(registry);
    return globals;
}

const ni_wl_global_t *ni_wl_find(const std::vector<ni_wl_global_t> &globals,
                                 const char *interface) {
    for (const ni_wl_global_t &g : globals)
        if (g.interface == interface) return &g;
    return nullptr;
}

void *ni_wl_bind(wl_registry *registry, const ni_wl_global_t &global, const wl_interface *interface,
                 uint32_t max_version) {
    return wl_registry_bind(registry, global.name, interface,
                            global.version < max_version ? global.version : max_version);
}

uint32_t ni_wl_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}
