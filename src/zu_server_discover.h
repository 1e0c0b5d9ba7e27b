// Discovery responder: a thread of its own with a blocking UDP socket on ZU_DISCOVERY_PORT that
// answers every probe carrying ZU_DISCOVER_MAGIC with the magic and the session port. It touches
// neither the event loop nor the client registry.
#pragma once

#include <cstdint>
#include <netinet/in.h>

struct zu_discovery_server_t {
    int32_t sock; // 0 while there is none
    sockaddr_in addr;
};

// Binds the responder's socket and starts its thread, which answers with `session_port`. 0, or -1
// when the port cannot be bound or the thread cannot start (logged); the server then runs without
// discovery.
int run_discovery_server(uint16_t session_port);
// Creates a broadcast-enabled socket bound to `port` on every local IPv4 address and fills
// `state` with it. 0, or -1 (state untouched).
int create_broadcast_server(uint16_t port, zu_discovery_server_t *state);
// Ends the responder's thread and closes its socket; nothing when it is not running. It must
// end before the logger it writes to.
void stop_discovery_server();
