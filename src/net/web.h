// Web front end: one small page (embedded in the binary) that any phone's browser opens, and a
// WebSocket endpoint that carries the protocol's own frames, one frame per binary message.
//
// The WebSocket library (libwebsockets) runs on a libuv loop of its own that is embedded in the
// server's event loop: the loop's backend descriptor and its next timeout are events on the
// server's base, so every callback runs on the main thread. An accepted WebSocket becomes a
// session connection through a bufferevent pair (zu_session_adopt): the session server cuts,
// bounds, authorizes and dispatches its frames exactly as those of a TCP session, and what it
// writes back leaves as binary messages.
//
// Requests are refused unless their Host is an IP address or "localhost" (no DNS-rebinding page
// reaches the page or the WebSocket), and the WebSocket unless its Origin is the page's own and
// the browser is approved (access/pairing.h): GET /state gives a browser on an approved host its
// secret, or raises the host's approval request; GET /pair/CODE gives it for a pairing code.
#pragma once

#include <string>

struct zu_pairing_t;
struct zu_server_context_t;
struct zu_web_t;

// Listens on `[web] listener` when it is set (a listener without a port gets a free one); nothing
// when it is not. Its state is the server's (server->web) until zu_web_stop. 0, or -1 when the
// listener cannot be set up (logged).
int zu_web_start(zu_server_context_t *server);
// Closes every web connection and the listener.
void zu_web_stop(zu_server_context_t *server);
// A new one-time pairing code (access/pairing.h) as the URL that opens it on this server's page:
// "http://ADDRESS:PORT/pair/CODE", with the listener's address, or for a listener on every
// interface the first one that is up and not loopback. Empty when the page is off (`web` null) or
// no code could be made.
std::string zu_web_new_pairing_url(zu_web_t *web);
// The approved browsers of a running front end; null for none.
zu_pairing_t *zu_web_pairing(zu_web_t *web);
