// AUTHORIZE requests of session clients whose host waits for approval, held unanswered until the
// user decides and then answered as the decision says, so that the client connects without
// asking again; a request not decided within the wait is refused ("waiting for approval on the
// desktop"), and the client may ask again on the same connection. One held request per
// connection: a later AUTHORIZE replaces the earlier one. Event-loop thread only.
#pragma once

#include <cstdint>

struct zu_client_t;
struct zu_event_t;
struct zu_server_context_t;

// Starts holding for at most `wait_s` seconds (0: never, every such request is refused at once).
// Decisions come from approval (zu_approval_watch). 0, or -1 when the timer cannot be made.
int zu_authorize_wait_start(zu_server_context_t *server, int wait_s);
// Forgets what is held; the connections themselves close with the server.
void zu_authorize_wait_stop();
// Holds `event`, an AUTHORIZE of the session client `client`; false when it is not held (the wait
// is 0 or the server holds its most) and the caller answers it now.
bool zu_authorize_wait_hold(zu_client_t *client, const zu_event_t *event);
