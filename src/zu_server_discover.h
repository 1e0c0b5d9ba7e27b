// Discovery responder: a thread of its own with a blocking UDP socket on ZU_DISCOVERY_PORT that
// answers every probe carrying ZU_DISCOVER_MAGIC with the magic and the session port. It touches
// neither the event loop nor the client registry.
#pragma once

#include <cstdint>

// Binds the responder's socket and starts its thread, which answers with `session_port`. 0, or -1
// when the port cannot be bound or the thread cannot start (logged); the server then runs without
// discovery.
int zu_discover_start(uint16_t session_port);
// Ends the responder's thread and closes its socket; nothing when it is not running. It must
// end before the logger it writes to.
void zu_discover_stop();
// "available" while the responder runs, else "unavailable: " and why.
const char *zu_discover_status();
