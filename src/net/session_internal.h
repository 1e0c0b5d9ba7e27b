// Inside the session server, for tests that hand it connections of their own (socket pairs)
// instead of ones from the listener.
#pragma once

#include "net/session.h"

// A session front end without a listener, for a test that drives connections of its own: the
// server's registry, worker and configuration, the deadline and trim timers on its loop. Null
// when a timer cannot be made. zu_session_start makes the server's own.
zu_session_t *zu_session_create(zu_server_context_t *server);
void zu_session_destroy(zu_session_t *session);
// Serves the client's connection (its bev) as the session's: frames read, answers written.
void zu_session_serve(zu_session_t *session, zu_client_t *client);
