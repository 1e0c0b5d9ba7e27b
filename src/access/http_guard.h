// Bounds on the admin interface's connections, whatever a caller sends and whether it holds the
// token or not: at most ZU_HTTP_MAX_CONNECTIONS open at once (a connection beyond them is closed
// at once), and each one closed ZU_HTTP_DEADLINE_SECONDS after it was accepted, so that a peer
// dripping a request head a byte at a time holds nothing for long. Every answer closes its
// connection, so the deadline covers one whole request. Event-loop thread only.
#pragma once

#include "core/unique.h"

#include <cstdint>
#include <event2/http.h>
#include <vector>

constexpr int ZU_HTTP_MAX_CONNECTIONS = 32;
constexpr int ZU_HTTP_DEADLINE_SECONDS = 10;

// A connection evhttp holds. The guard keeps a reference to its bufferevent, so that it can tell
// when evhttp has let it go (its callbacks are cleared then) and reach its socket until then.
struct zu_http_guarded_t {
    bufferevent *bev;
    int64_t accepted_ms;
    bool over_cap; // to be shut as soon as evhttp has given it its socket
    bool closing;  // shut down by the guard; evhttp frees it when it reads the end
};

// The guard of one HTTP interface, part of its state.
struct zu_http_guard_t {
    std::vector<zu_http_guarded_t> open;
    zu_event_ptr sweep;
    zu_event_ptr shut_over_cap; // shuts the connections marked over_cap, on the next pass
};

// Makes the connections of `http` go through the guard. 0, or -1 when its timer cannot be made.
int zu_http_guard_start(zu_http_guard_t *guard, evhttp *http, event_base *base);
// After the evhttp is freed: lets go of the connections it held.
void zu_http_guard_stop(zu_http_guard_t *guard);
// Marks the answer to `request` as the last on its connection.
void zu_http_guard_answer(evhttp_request *request);
// Connections open now (for tests and the log).
int zu_http_guard_open(zu_http_guard_t *guard);
