// What the HTTP interface's fuzz target and tests reach inside it: the handlers of the bodies
// clients POST, without the HTTP layer, acting on the server they are given.
#pragma once

#include <cstddef>

struct zu_mp_writer_t;
struct zu_server_context_t;

// POST /config and POST /clients: the answer's map is written to `writer`.
void zu_http_post_config(zu_server_context_t *server, const char *body, size_t length,
                         zu_mp_writer_t *writer);
void zu_http_post_clients(zu_server_context_t *server, const char *body, size_t length,
                          zu_mp_writer_t *writer);
