// UDP command server: one frame per datagram on the command address, handed to the dispatcher;
// answers go back to the datagram's sender.
//
// A datagram names its client only by the uid in its header, which anyone on the network can
// write. So a datagram of any type but DISCOVER, HEARTBEAT and AUTHORIZE acts for a client only
// when that client is connected, has authorized, and its session connection comes from the
// datagram's source address; any other such datagram is dropped.
#pragma once

struct zu_server_context_t;

// Makes the command server's state (server->command, the server's until zu_cmd_stop), binds
// the command socket and adds its read event to the loop; with `[command] enabled` off it
// opens nothing and every datagram goes unheard. 0, or -1 (the failure logged).
int zu_cmd_start(zu_server_context_t *server);
// Releases the read event and closes the command socket (server->command).
void zu_cmd_stop(zu_server_context_t *server);
