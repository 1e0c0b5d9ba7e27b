// Event dispatcher and the handlers of every message type.
//
// The session and command front ends hand each decoded request to process_server_event, which
// finds the handler of its type, drops stale command indexes and returns the handler's answer.
#pragma once

#include "zu_protocol.h"

#include <cstddef>
#include <cstdint>

struct bufferevent;
struct zu_client_t;

// (connection the event came on, or null for a command datagram; the request, owned by the
// caller) -> a new response event, or null.
typedef zu_event_t *(*zu_event_handler_t)(bufferevent *connection, const zu_event_t *event);

struct zu_event_handler_entry_t {
    uint32_t type;
    zu_event_handler_t handler;
};

// Routes a request to its handler. `client` is the sender's record when known: it is then
// checked for authorization and command-index order. Returns the handler's response or null.
zu_event_t *process_server_event(bufferevent *connection, const zu_event_t *event,
                                 zu_client_t *client);
// A new response to `request` (same type, index, uid; kind 2) with a zeroed params block of
// params_size bytes, or none when params_size is 0. Null when memory runs out.
zu_event_t *assign_response(const zu_event_t *request, size_t params_size);

// 1 when a client of this type and version is accepted, 0 when refused; a refusal leaves its
// reason for get_authorize_error().
int authorize(const zu_authorize_request_t *request);
// This thread's reason of the latest refusal, or null after an acceptance. Owned by the handler
// unit: neither kept nor freed by the caller.
const char *get_authorize_error();

// The uid of the client an input request acts for: the client of the session connection it came
// on, else (a datagram, already matched to its client) the uid in its header.
uint32_t zu_handler_client_uid(bufferevent *connection, const zu_event_t *event);

// Whether a client that has not authorized may still send this type.
bool zu_handler_allowed_before_authorize(uint32_t type);

zu_event_t *handle_mouse_move(bufferevent *connection, const zu_event_t *event);
zu_event_t *handle_mouse_stop(bufferevent *connection, const zu_event_t *event);
zu_event_t *handle_mouse_click(bufferevent *connection, const zu_event_t *event);
zu_event_t *handle_mouse_scroll(bufferevent *connection, const zu_event_t *event);
zu_event_t *handle_keyboard(bufferevent *connection, const zu_event_t *event);
zu_event_t *handle_input_text(bufferevent *connection, const zu_event_t *event);
zu_event_t *handle_input_get(bufferevent *connection, const zu_event_t *event);
zu_event_t *handle_discover(bufferevent *connection, const zu_event_t *event);
zu_event_t *handle_authorize(bufferevent *connection, const zu_event_t *event);
zu_event_t *handle_heartbeat(bufferevent *connection, const zu_event_t *event);
zu_event_t *handle_session_option(bufferevent *connection, const zu_event_t *event);
zu_event_t *handle_control(bufferevent *connection, const zu_event_t *event);
