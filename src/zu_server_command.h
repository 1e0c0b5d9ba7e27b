// UDP command server: one frame per datagram on the command address, handed to the dispatcher;
// answers go back to the datagram's sender.
//
// A datagram names its client only by the uid in its header, which anyone on the network can
// write. So a datagram of any type but DISCOVER, HEARTBEAT and AUTHORIZE acts for a client only
// when that client is connected, has authorized, and its session connection comes from the
// datagram's source address; any other such datagram is dropped.
#pragma once

#include <event2/util.h>
#include <netinet/in.h>

struct zu_event_t;
struct zu_server_context_t;

// Binds the command socket and adds its read event to the loop. 0, or the step that failed:
// 2 no socket, 3 not non-blocking, 4 not bound, 5 no read event.
int run_command_server(zu_server_context_t *server);
// Releases the read event; the socket itself (the server's command_sock) is closed by the
// server's stop.
void stop_command_server();
void udp_readcb(evutil_socket_t fd, short events, void *arg);
// Sends the response as one datagram from the command socket `fd` and releases it.
void zu_command_send(evutil_socket_t fd, zu_event_t *response, const sockaddr_in *to);
