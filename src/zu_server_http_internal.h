// What the HTTP interface's fuzz target and tests reach inside it: the handlers of the bodies
// clients POST, without the HTTP layer, acting on the server zu_http_set_server was given.
#pragma once

#include <cstddef>

struct zu_mp_writer_t;
struct zu_server_context_t;

// Sets the server whose configuration and file the handlers use; zu_http_start does it.
void zu_http_set_server(zu_server_context_t *server);
// POST /config and POST /clients: the answer's map is written to `writer`.
void zu_http_post_config(const char *body, size_t length, zu_mp_writer_t *writer);
void zu_http_post_clients(const char *body, size_t length, zu_mp_writer_t *writer);
