// Event dispatcher and the handlers of every message type.
//
// The session and command front ends hand each decoded request to zu_handler_dispatch, which
// reads the row of its type in the message table (wire/protocol.h): its handler, drops requests of
// unauthorized clients and stale command indexes, answers the session types (AUTHORIZE, HEARTBEAT,
// DISCOVER) at once and hands every other type to the input worker, which performs it on its own
// thread and has its answer sent when it is done.
#pragma once

#include "wire/protocol.h"
#include "core/server_context.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

// Routes a request. `client` is the record it acts for (see zu_event_handler_t), whatever uid
// the header names; it is checked for authorization and command-index order. `connection` is the
// session connection, or null for a datagram from `source`. Returns the answer of a session type,
// for the caller to send; the other types go to the server's input worker (their body moves
// there: the caller frees the event as usual) and null is returned; their answers go to `reply`
// (none: dropped). A server without a worker runs every handler here. A datagram for a client
// with too much work waiting is dropped.
zu_event_t *zu_handler_dispatch(zu_server_context_t *server, bufferevent *connection,
                                zu_event_t *event, zu_client_t *client, const sockaddr_in *source,
                                const zu_reply_sink_t *reply = nullptr);
// The refused answer to an AUTHORIZE: uid and ports 0, display scale 1.0, and the reason in the
// text that an accepted answer fills with the MAC list, for the client to show. Null when memory
// runs out.
zu_event_t *zu_handler_authorize_refusal(const zu_event_t *request, const char *reason);
// Whether a client that has not authorized may still send this type.
bool zu_handler_allowed_before_authorize(uint32_t type);
