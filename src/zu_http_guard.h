// Bounds on the admin interface's connections, whatever a caller sends and whether it holds the
// token or not: at most ZU_HTTP_MAX_CONNECTIONS open at once (a connection beyond them is closed
// at once), and each one closed ZU_HTTP_DEADLINE_SECONDS after it was accepted, so that a peer
// dripping a request head a byte at a time holds nothing for long. Every answer closes its
// connection, so the deadline covers one whole request. Event-loop thread only.
#pragma once

#include <event2/http.h>

constexpr int ZU_HTTP_MAX_CONNECTIONS = 32;
constexpr int ZU_HTTP_DEADLINE_SECONDS = 10;

// Makes the connections of `http` go through the guard. 0, or -1 when its timer cannot be made.
int zu_http_guard_start(evhttp *http, event_base *base);
// After the evhttp is freed: lets go of the connections it held.
void zu_http_guard_stop();
// Marks the answer to `request` as the last on its connection.
void zu_http_guard_answer(evhttp_request *request);
// Connections open now (for tests and the log).
int zu_http_guard_open();
