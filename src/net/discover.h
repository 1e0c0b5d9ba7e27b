// Discovery responder: a thread of its own with a blocking UDP socket on ZU_DISCOVERY_PORT that
// answers every probe carrying ZU_DISCOVER_MAGIC with the magic and the session port. It touches
// neither the event loop nor the client registry.
#pragma once

#include <cstdint>

struct zu_discovery_t;
struct zu_server_context_t;

// Makes the responder's state (server->discovery, kept until zu_discover_stop even when the
// start fails, for its status), binds its socket and starts its thread, which answers with
// `session_port`. 0, or -1 when the port cannot be bound or the thread cannot start (logged); the
// server then runs without discovery.
int zu_discover_start(zu_server_context_t *server, uint16_t session_port);
// Ends the responder's thread, closes its socket and forgets its state; nothing when it never
// started. It must end before the logger it writes to.
void zu_discover_stop(zu_server_context_t *server);
// "available" while the responder runs, else "unavailable: " and why (null: not started).
const char *zu_discover_status(const zu_discovery_t *discovery);
