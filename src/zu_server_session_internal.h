// What tests of the session read loop reach inside it.
#pragma once

struct zu_server_context_t;

// Sets the server whose registry, worker and configuration the connections use, for a test that
// drives connections without a listener; run_session_server does it for the server.
void zu_session_set_server(zu_server_context_t *server);
