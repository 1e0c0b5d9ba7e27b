// HTTP admin interface: server status, connected clients and the configuration file, with
// MessagePack bodies, on the server's event loop.
//
// Every POST must carry the admin token (zu_admin_token.h) or is answered 401. The interface
// also refuses with 403 every request that a browser could have been tricked into sending: an
// Origin header other than the interface's own origin, and a Host that is neither an IP
// literal, nor "localhost", nor the listener's host (DNS rebinding).
#pragma once

#include "zu_msgpack.h"

#include <cstddef>

struct evhttp;
struct evhttp_request;

// The running HTTP server, or null.
extern evhttp *g_http_server;

// Binds the interface to the http listener of the server context. 0 (also when no listener is
// configured: the interface is then off), or -1.
int run_http_server();
void stop_http_server();

// Path callbacks of "/command", "/status", "/config" and "/clients".
void handle_command_request(evhttp_request *request, void *arg);
void handle_status_request(evhttp_request *request, void *arg);
void handle_config_request(evhttp_request *request, void *arg);
void handle_clients_request(evhttp_request *request, void *arg);

// Writes the whole answer of a request with the given body (null and 0 when there is none).
typedef void (*zu_http_handler_t)(const char *body, size_t length, zu_mp_writer_t *writer);

// Runs `handler` on the request's body and replies with its answer (200) or a 500; a POST
// without the admin token gets 401 and the handler does not run.
void process_request(evhttp_request *request, zu_http_handler_t handler);

void handle_command(const char *body, size_t length, zu_mp_writer_t *writer);
void handle_status(const char *body, size_t length, zu_mp_writer_t *writer);
void handle_get_config(const char *body, size_t length, zu_mp_writer_t *writer);
// Applies an array of {section, key, value} maps to the store and saves it to the file the
// server was started with. An element with a malformed or over-long text, or one that would not
// read back from the file as itself (zu_config_entry_round_trips), stops the walk: nothing of it
// or after it is applied and the file is not written.
void handle_post_config(const char *body, size_t length, zu_mp_writer_t *writer);
// Trusted and pending hosts (zu_approval_write_list).
void handle_get_clients(const char *body, size_t length, zu_mp_writer_t *writer);
// {"address": A, "action": "approve"|"deny"|"revoke"}: the decision on that host.
void handle_post_clients(const char *body, size_t length, zu_mp_writer_t *writer);
