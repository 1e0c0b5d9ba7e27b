// HTTP admin interface: server status, connected clients and the configuration file, with
// MessagePack bodies, on the server's event loop.
//
// Every POST must carry the admin token (access/admin_token.h) or is answered 401. The interface
// also refuses with 403 every request that a browser could have been tricked into sending: an
// Origin header other than the interface's own origin, and a Host that is neither an IP
// literal, nor "localhost", nor the listener's host (DNS rebinding).
//
// Paths: GET /status; GET /config, and POST /config with an array of {section, key, value} maps
// that are applied to the server's configuration and saved to its file (an element that would
// not read back from the file as itself, zu_config_entry_round_trips, stops the walk: nothing of
// it or after it is applied and the file is not written); GET /clients, the trusted and pending
// hosts, and POST /clients with {"address": A, "action": "approve"|"deny"|"revoke"}; POST
// /command; POST /pair (a pairing code of the web page); GET /browsers and POST /browsers with
// {"id": ID, "action": "revoke"} (the web page's approved browsers).
#pragma once

struct zu_server_context_t;

// Binds the interface to the server's http listener. 0 (also when no listener is configured: the
// interface is then off), or -1.
// Its state is the server's (server->http) until zu_http_stop.
int zu_http_start(zu_server_context_t *server);
void zu_http_stop(zu_server_context_t *server);
