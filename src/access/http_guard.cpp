/*
 * Makes an evhttp's bufferevents itself, so that connections can be counted, timed and shut from
 * outside. new_connection records each one with its start time; a timer shuts those past the
 * deadline, once a second, and a one-shot event shuts those over the cap. A shut only ends the
 * socket: evhttp then frees its side, and forget_freed drops the entry when it next runs.
 */
#include "access/http_guard.h"

#include "core/logger.h"
#include "access/access.h"
#include "core/unique.h"

#include <algorithm>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <sys/socket.h>
#include <vector>

// Drops the connections evhttp has freed.
static void forget_freed(zu_http_guard_t *guard) {
    std::erase_if(guard->open, [](const zu_http_guarded_t &c) {
        bufferevent_event_cb events = nullptr;
        bufferevent_getcb(c.bev, nullptr, nullptr, &events, nullptr);
        if (events) return false;
        bufferevent_decref(c.bev);
        return true;
    });
}

// Ends a connection from outside evhttp: its socket reads the end, and evhttp closes it.
static void shut(zu_http_guarded_t *c) {
    if (c->closing) return;
    evutil_socket_t fd = bufferevent_getfd(c->bev);
    // No socket yet: closing stays false, so a later sweep can try again.
    if (fd < 0) return;
    // Not close(): the descriptor still belongs to the bufferevent, and its number could be reused
    // under it.
    shutdown(fd, SHUT_RDWR);
    c->closing = true;
}

static void sweep_cb(evutil_socket_t, short, void *arg) {
    auto *guard = static_cast<zu_http_guard_t *>(arg);
    forget_freed(guard);
    int64_t now = zu_now_ms();
    // A connection 9.5 s old at one sweep is left alone, and shut at 10.5 s by the next.
    for (zu_http_guarded_t &c : guard->open)
        if (now - c.accepted_ms >= ZU_HTTP_DEADLINE_SECONDS * 1000) shut(&c);
}

// A connection over the cap is shut as soon as evhttp has given it its socket.
static void over_cap_cb(evutil_socket_t, short, void *arg) {
    for (zu_http_guarded_t &c : static_cast<zu_http_guard_t *>(arg)->open)
        if (c.over_cap) {
            c.over_cap = false;
            shut(&c);
        }
}

static bufferevent *new_connection(event_base *base, void *arg) {
    auto *guard = static_cast<zu_http_guard_t *>(arg);
    bufferevent *bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    if (!bev) return nullptr;
    // Must come before the new entry is added: a bufferevent that has no callbacks yet would be
    // taken for a freed one.
    forget_freed(guard);
    bufferevent_incref(bev);
    bool over_cap = static_cast<int>(guard->open.size()) >= ZU_HTTP_MAX_CONNECTIONS;
    guard->open.push_back({bev, zu_now_ms(), over_cap, false});
    if (over_cap) {
        LOG_LIMITED(ZU_LOG_WARN, "http-cap",
                    "Refused an HTTP connection: %d are open, the most there may be",
                    ZU_HTTP_MAX_CONNECTIONS);
        // evhttp sets the socket after this function returns, so the shut waits for a zero
        // timeout.
        timeval now = {0, 0};
        event_add(guard->shut_over_cap.get(), &now);
    }
    return bev;
}

int zu_http_guard_start(zu_http_guard_t *guard, evhttp *http, event_base *base) {
    guard->sweep.reset(event_new(base, -1, EV_PERSIST, sweep_cb, guard));
    guard->shut_over_cap.reset(event_new(base, -1, 0, over_cap_cb, guard));
    timeval second = {1, 0};
    if (!guard->sweep || !guard->shut_over_cap || event_add(guard->sweep.get(), &second) != 0)
        return -1;
    // Last, because new_connection needs shut_over_cap to exist.
    evhttp_set_bevcb(http, new_connection, guard);
    return 0;
}

void zu_http_guard_stop(zu_http_guard_t *guard) {
    guard->sweep.reset();
    guard->shut_over_cap.reset();
    for (const zu_http_guarded_t &c : guard->open)
        bufferevent_decref(c.bev);
    guard->open.clear();
}

void zu_http_guard_answer(evhttp_request *request) {
    evhttp_add_header(evhttp_request_get_output_headers(request), "Connection", "close");
}

int zu_http_guard_open(zu_http_guard_t *guard) {
    forget_freed(guard);
    return static_cast<int>(guard->open.size());
}
