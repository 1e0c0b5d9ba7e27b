// What the server's tests reach inside it: the state changes of its start and stop.
#pragma once

#include "core/server.h"

// Sets and logs the state.
void zu_server_set_state(zu_server_context_t *server, zu_server_state_t state);
// Stores the flag of "session", "command", "http" or "discovery"; the first three ready (with
// discovery or without) means RUNNING.
void zu_server_set_component_ready(zu_server_context_t *server, const char *name, bool ready);
