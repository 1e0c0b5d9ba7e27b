// TCP session server: one buffered connection and one client record per accepted socket,
// frames cut from the byte stream and handed to the dispatcher, answers written back in order.
#pragma once

#include <event2/util.h>

struct bufferevent;
struct evconnlistener;
struct sockaddr;

// Listens on the session address of the server context, with at most `[session]
// max_connections` (default 512) connections open. 0, or -1 when the listener cannot be created
// (not logged here).
int run_session_server();
// Releases the listener and the timers of the session server.
void stop_session_server();
void accept_cb(evconnlistener *listener, evutil_socket_t fd, sockaddr *address, int socklen,
               void *arg);
void conn_readcb(bufferevent *bev, void *arg);
void conn_eventcb(bufferevent *bev, short events, void *arg);
// Closes a session connection from inside a handler, as if the peer had closed it: its client is
// marked disconnected and loses the connection's reference. The read loop then stops touching it.
void zu_session_close(bufferevent *bev);
