// Inside the handler unit: the handler of every message type (the files of handlers/
// define them, the dispatcher reaches them through the message table) and what they share.
// Tests call them directly.
#pragma once

#include "handlers/dispatch.h"

// One declaration per row of the message table, from its handler column.
#define ZU_HANDLER_DECLARATION(type, number, decode, encode, release, ordered, before_authorize,   \
                               handler)                                                            \
    zu_event_t *handler(zu_server_context_t *server, zu_client_t *client, bufferevent *connection, \
                        const zu_event_t *event);
ZU_MESSAGE_TYPES(ZU_HANDLER_DECLARATION)
#undef ZU_HANDLER_DECLARATION

// A new response to `request` (same type, index, uid; kind 2) without a body, or null when memory
// runs out.
zu_event_t *zu_handler_response(const zu_event_t *request);

// 0 when a client of this type and version is accepted, -1 when refused, with the reason in
// *reason (a static text; null after an acceptance).
int zu_handler_check_client(const zu_authorize_request_t *request, const char **reason);

// Holds `event`, an AUTHORIZE of the session client `client`, until the user decides on its host
// (authorize_wait.cpp); false when it is not held (the wait is 0 or the server holds its most)
// and the caller answers it now.
// `wait` null: nothing is held.
bool zu_authorize_wait_hold(zu_authorize_wait_t *wait, zu_client_t *client,
                            const zu_event_t *event);
