// TCP session server: one buffered connection and one client record per accepted socket,
// frames cut from the byte stream and handed to the dispatcher, answers written back in order.
#pragma once

#include "core/server_context.h"

#include <cstdint>

// Makes the session front end's state (server->session, the server's until zu_session_stop) and
// listens on the session address of the server context, with at most `[session]
// max_connections` (default 512) connections open. 0, or -1 when the listener cannot be created
// (not logged here).
int zu_session_start(zu_server_context_t *server);
// Releases the listener, the timers and the waiting lists (server->session).
void zu_session_stop(zu_server_context_t *server);
// Serves a connection that another front end accepted (the web front end's WebSocket, through
// one end of a bufferevent pair) exactly as an accepted session connection: the same limits,
// deadline, frames and answers. Takes `bev` in any case; `fd` is the peer's socket (-1: none) and
// `ipv4` its address in network order. The connection's client record, or null when the session
// limits refuse it (then `bev` is already freed).
zu_client_t *zu_session_adopt(zu_session_t *session, bufferevent *bev, int fd, uint32_t ipv4);
// Closes a session connection from inside a handler, as if the peer had closed it: its client is
// marked disconnected and loses the connection's reference. The read loop then stops touching it.
void zu_session_close(bufferevent *bev);
// Writes the response as a frame on the connection and releases it.
void zu_session_send(bufferevent *bev, zu_event_t *response);
// Where the answers of a session's requests go when they are performed later: written on the
// client's connection while it is open, released otherwise.
extern const zu_reply_sink_t zu_session_reply;
