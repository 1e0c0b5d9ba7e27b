#include "zu_http_guard.h"

#include "zu_logger.h"
#include "zu_access.h"
#include "zu_unique.h"

#include <algorithm>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <sys/socket.h>
#include <vector>

namespace {
// A connection evhttp holds. The guard keeps a reference to its bufferevent, so that it can tell
// when evhttp has let it go (its callbacks are cleared then) and reach its socket until then.
struct guarded_t {
    bufferevent *bev;
    int64_t accepted_ms;
    bool closing; // shut down by the guard; evhttp frees it when it reads the end
};
} // namespace

static std::vector<guarded_t> g_open;
static zu_event_ptr g_sweep;

// Drops the connections evhttp has freed.
static void forget_freed() {
    std::erase_if(g_open, [](const guarded_t &c) {
        bufferevent_event_cb events = nullptr;
        bufferevent_getcb(c.bev, nullptr, nullptr, &events, nullptr);
        if (events) return false;
        bufferevent_decref(c.bev);
        return true;
    });
}

// Ends a connection from outside evhttp: its socket reads the end, and evhttp closes it.
static void shut(guarded_t *c) {
    if (c->closing) return;
    evutil_socket_t fd = bufferevent_getfd(c->bev);
    if (fd < 0) return;
    shutdown(fd, SHUT_RDWR);
    c->closing = true;
}

static void sweep_cb(evutil_socket_t, short, void *) {
    forget_freed();
    int64_t now = zu_now_ms();
    for (guarded_t &c : g_open)
        if (now - c.accepted_ms >= ZU_HTTP_DEADLINE_SECONDS * 1000) shut(&c);
}

// A connection over the cap is shut as soon as evhttp has given it its socket.
static void over_cap_cb(evutil_socket_t, short, void *arg) {
    for (guarded_t &c : g_open)
        if (c.bev == arg) shut(&c);
}

static bufferevent *new_connection(event_base *base, void *) {
    bufferevent *bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    if (!bev) return nullptr;
    forget_freed();
    bufferevent_incref(bev);
    g_open.push_back({bev, zu_now_ms(), false});
    if (static_cast<int>(g_open.size()) > ZU_HTTP_MAX_CONNECTIONS) {
        LOG_LIMITED(ZU_LOG_WARN, "http-cap",
                    "Refused an HTTP connection: %d are open, the most there may be",
                    ZU_HTTP_MAX_CONNECTIONS);
        timeval now = {0, 0};
        event_base_once(base, -1, EV_TIMEOUT, over_cap_cb, bev, &now);
    }
    return bev;
}

int zu_http_guard_start(evhttp *http, event_base *base) {
    g_sweep.reset(event_new(base, -1, EV_PERSIST, sweep_cb, nullptr));
    timeval second = {1, 0};
    if (!g_sweep || event_add(g_sweep.get(), &second) != 0) return -1;
    evhttp_set_bevcb(http, new_connection, nullptr);
    return 0;
}

void zu_http_guard_stop() {
    g_sweep.reset();
    for (const guarded_t &c : g_open)
        bufferevent_decref(c.bev);
    g_open.clear();
}

void zu_http_guard_answer(evhttp_request *request) {
    evhttp_add_header(evhttp_request_get_output_headers(request), "Connection", "close");
}

int zu_http_guard_open() {
    forget_freed();
    return static_cast<int>(g_open.size());
}
