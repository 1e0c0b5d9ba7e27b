// AUTHORIZE requests of session clients whose host waits for approval, held unanswered until the
// user decides and then answered as the decision says, so that the client connects without
// asking again; a request not decided within the wait is refused ("waiting for approval on the
// desktop"), and the client may ask again on the same connection. One held request per
// connection: a later AUTHORIZE replaces the earlier one. Event-loop thread only. Part of the
// dispatcher: the AUTHORIZE handler holds through zu_authorize_wait_hold
// (handlers/dispatch_internal.h), and a request the user decided is taken again from the top.
#pragma once

#include "core/server_context.h"

// Starts holding for at most `wait_s` seconds (0: never, every such request is refused at once).
// Decisions come from approval (zu_approval_watch); the answers go to `reply`, the sink of the
// session front end. 0, or -1 when the timer cannot be made or `reply` has no function.
// Its state is the server's (server->authorize_wait) until zu_authorize_wait_stop.
int zu_authorize_wait_start(zu_server_context_t *server, int wait_s, zu_reply_sink_t reply);
// Forgets what is held; the connections themselves close with the server.
void zu_authorize_wait_stop(zu_server_context_t *server);
