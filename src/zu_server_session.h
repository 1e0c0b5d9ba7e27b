// TCP session server: one buffered connection and one client record per accepted socket,
// frames cut from the byte stream and handed to the dispatcher, answers written back in order.
#pragma once

#include <event2/util.h>

struct bufferevent;
struct zu_client_t;
struct zu_event_t;
struct evconnlistener;
struct sockaddr;
struct zu_server_context_t;

// Listens on the session address of the server context, with at most `[session]
// max_connections` (default 512) connections open. 0, or -1 when the listener cannot be created
// (not logged here).
int run_session_server(zu_server_context_t *server);
// Releases the listener and the timers of the session server.
void stop_session_server();
void accept_cb(evconnlistener *listener, evutil_socket_t fd, sockaddr *address, int socklen,
               void *arg);
void conn_readcb(bufferevent *bev, void *arg);
void conn_eventcb(bufferevent *bev, short events, void *arg);
// Closes a session connection from inside a handler, as if the peer had closed it: its client is
// marked disconnected and loses the connection's reference. The read loop then stops touching it.
void zu_session_close(bufferevent *bev);
// Writes the response as a frame on the connection and releases it.
void zu_session_send(bufferevent *bev, zu_event_t *response);
// Reads the client's session again after a pause for input waiting: handles the frames it has
// buffered and enables reading. Nothing for a client whose connection is gone.
void zu_session_resume(zu_client_t *client);
