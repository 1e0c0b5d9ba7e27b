// UDP command server: one frame per datagram on the command address, handed to the dispatcher;
// answers go back to the datagram's sender.
//
// A datagram names its client only by the uid in its header, which anyone on the network can
// write. So a datagram of any type but DISCOVER, HEARTBEAT and AUTHORIZE acts for a client only
// when that client is connected, has authorized, and its session connection comes from the
// datagram's source address; any other such datagram is dropped.
#pragma once

#include <netinet/in.h>

struct zu_event_t;
struct zu_server_context_t;

// Binds the command socket and adds its read event to the loop; with `[command] enabled` off it
// opens nothing and every datagram goes unheard. 0, or -1 (the failure logged).
int zu_cmd_start(zu_server_context_t *server);
// Releases the read event and closes the command socket.
void zu_cmd_stop();
// Sends the response as one datagram from the command socket and releases it; only releases it
// when the server has no command socket (any more).
void zu_cmd_send(zu_event_t *response, const sockaddr_in *to);
