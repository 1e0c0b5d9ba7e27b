#include "x11_common.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

// Xlib's error handlers are process-wide, while the library must not change how the host
// program's own connections fail. Our connections are listed in a fixed table; the handler
// records errors for them and hands every other display to the handler it replaced.
namespace {
struct connection_t {
    std::atomic<Display *> dpy{nullptr};
    std::atomic<int> error{0};
    std::atomic<bool> lost{false};
};
} // namespace

static constexpr int MAX_CONNECTIONS = 128;
static connection_t g_connections[MAX_CONNECTIONS];
static std::once_flag g_handler_once;
static XErrorHandler g_previous_handler = nullptr;

static connection_t *find_connection(Display *dpy) {
    for (connection_t &c : g_connections)
        if (c.dpy.load(std::memory_order_acquire) == dpy) return &c;
    return nullptr;
}

static int error_handler(Display *dpy, XErrorEvent *event) {
    if (connection_t *c = find_connection(dpy)) {
        c->error.store(event->error_code ? event->error_code : 1);
        return 0;
    }
    return g_previous_handler ? g_previous_handler(dpy, event) : 0;
}

// A lost connection marks the record instead of exiting; later calls on it return at once.
static void io_exit_handler(Display *dpy, void *) {
    if (connection_t *c = find_connection(dpy)) c->lost.store(true);
}

// Xlib calls the process-wide I/O error handler before the connection's exit handler, and the
// default one prints and exits: for our connections it only marks them lost.
static XIOErrorHandler g_previous_io_handler = nullptr;
static int io_handler(Display *dpy) {
    if (connection_t *c = find_connection(dpy)) {
        c->lost.store(true);
        return 0;
    }
    return g_previous_io_handler ? g_previous_io_handler(dpy) : 0;
}

Display *x11_open(const char **error) {
    const char *name = getenv("DISPLAY");
    if (!name || !*name) {
        *error = "NoDisplay";
        return nullptr;
    }
    std::call_once(g_handler_once, [] {
        g_previous_handler = XSetErrorHandler(error_handler);
        g_previous_io_handler = XSetIOErrorHandler(io_handler);
    });
    Display *dpy = XOpenDisplay(name);
    if (!dpy) {
        *error = "DisplayUnreachable";
        return nullptr;
    }
    for (connection_t &c : g_connections) {
        Display *expected = nullptr;
        if (c.dpy.compare_exchange_strong(expected, dpy)) {
            c.error.store(0);
            c.lost.store(false);
            XSetIOErrorExitHandler(dpy, io_exit_handler, nullptr);
            return dpy;
        }
    }
    XCloseDisplay(dpy);
    *error = "TooManyConnections";
    return nullptr;
}

void x11_close(Display *dpy) {
    if (!dpy) return;
    XCloseDisplay(dpy);
    if (connection_t *c = find_connection(dpy)) c->dpy.store(nullptr, std::memory_order_release);
}

int x11_take_error(Display *dpy) {
    connection_t *c = find_connection(dpy);
    return c ? c->error.exchange(0) : 0;
}

bool x11_lost(Display *dpy) {
    connection_t *c = find_connection(dpy);
    return c && c->lost.load();
}

void x11_pause_ms(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}
