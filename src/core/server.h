// The server: its context (what its parts share while it runs), the start of every part in order,
// its state and its stop.
#pragma once

#include "core/server_context.h"

// Starts every part, runs the event loop until SIGINT and stops them again, in the reverse order
// of their start. 0 after the loop ended; -1 when the start failed (what had started is stopped).
int zu_server_run(zu_server_context_t *server);
