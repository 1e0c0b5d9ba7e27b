/*
 * Takes a decoded request through to its answer, and holds the handlers for heartbeat,
 * authorization, discovery and session options. A request passes the handler lookup, the
 * authorization gate, a room check for queued datagrams and the index check, in that order. Its
 * handler then either runs at once, with its answer returned to the caller, or is handed to the
 * input worker while the caller gets null. Authorization sets a flag in the client's record, which
 * the gate reads for that client's later requests.
 */
#include "zu_server_handler.h"

#include "zu_approval.h"
#include "zu_client_manager.h"
#include "zu_host.h"
#include "zu_input_worker.h"
#include "zu_logger.h"
#include "zu_mouse_filter.h"
#include "zu_server.h"
#include "zu_server_session.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <event2/bufferevent.h>

// Found by type, never by position; each type once.
static const zu_event_handler_entry_t event_handlers[] = {
    {MOUSE_MOVE, handle_mouse_move},     {MOUSE_CLICK, handle_mouse_click},
    {MOUSE_SCROLL, handle_mouse_scroll}, {KEYBOARD, handle_keyboard},
    {INPUT_TEXT, handle_input_text},     {INPUT_GET, handle_input_get},
    {DISCOVER, handle_discover},         {MOUSE_STOP, handle_mouse_stop},
    {AUTHORIZE, handle_authorize},       {HEARTBEAT, handle_heartbeat},
    {CONTROL, handle_control},           {SESSION_OPTION, handle_session_option},
};

// Reason of this thread's latest refusal by authorize(), or null after an acceptance.
static thread_local char *AUTHORIZE_ERROR = nullptr;

static zu_event_handler_t find_handler(uint32_t type) {
    for (const zu_event_handler_entry_t &entry : event_handlers)
        if (entry.type == type) return entry.handler;
    return nullptr;
}

// A type added to the handler table but not here is refused until the client has authorized. The
// two predicates below list the same three types, so by default a new type is also index-checked
// and queued.
bool zu_handler_allowed_before_authorize(uint32_t type) {
    return type == AUTHORIZE || type == HEARTBEAT || type == DISCOVER;
}

// Unordered types neither fail the index check nor advance the client's last index, so a heartbeat
// cannot make a waiting command stale.
static bool is_ordered(uint32_t type) {
    return type != DISCOVER && type != AUTHORIZE && type != HEARTBEAT;
}

// The session types are answered on the loop at once; everything else waits for the worker.
static bool performed_by_worker(uint32_t type) {
    return type != DISCOVER && type != AUTHORIZE && type != HEARTBEAT;
}

// A command index is accepted when it is newer than the client's last one, and not more than
// 2^31 ahead of it: a single request must not make every later index of its client look stale.
static bool accept_index(zu_client_t *client, const zu_event_t *event) {
    // An index equal to the last one is stale too, so a request that arrives twice is performed
    // once.
    if (event->index <= client->last_index) {
        LOG_TRACE("Discarding old command with index %d (current index: %d)", event->index,
                  client->last_index);
        return false;
    }
    // The subtraction cannot wrap, since the index is known to be larger here. With a last index
    // of 10, 0x8000000A is still accepted (exactly 2^31 ahead) and 0x8000000B is not.
    if (event->index - client->last_index > 0x80000000u) {
        LOG_TRACE("Discarding command with index %u: more than 2^31 beyond the current index %u",
                  event->index, client->last_index);
        return false;
    }
    client->last_index = event->index;
    return true;
}

zu_event_t *process_server_event(zu_server_context_t *server, bufferevent *connection,
                                 zu_event_t *event, zu_client_t *client,
                                 const sockaddr_in *source) {
    if (!event) return nullptr;
    zu_event_handler_t handler = find_handler(event->type);
    if (!handler) {
        LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Unknown event type: %d", event->type);
        return nullptr;
    }
    if (client && !client->authorized && !zu_handler_allowed_before_authorize(event->type)) {
        LOG_LIMITED(ZU_LOG_DEBUG, zu_logger_peer(),
                    "Dropping event type %u from client %u: not authorized", event->type,
                    client->uid);
        return nullptr;
    }
    zu_input_worker_t *worker = server ? server->worker : nullptr;
    // Without a worker or a client record the handler runs inside this call instead, and its
    // answer is returned directly.
    bool queued = worker && client && performed_by_worker(event->type);
    // A session is held back before its frames are cut; a datagram has no such brake.
    if (queued && !connection && !zu_input_worker_has_room(worker, client)) {
        // This drop comes before accept_index, so the last index stays where it was and the same
        // command can still be accepted if it is sent again.
        zu_input_worker_note_dropped(worker, client);
        return nullptr;
    }
    // accept_index must stay last in this condition because it moves the client's last index; the
    // tests before it keep responses and unordered types from doing so.
    if (client && event->kind == KIND_REQUEST && is_ordered(event->type) &&
        !accept_index(client, event))
        return nullptr;
    if (event->type != HEARTBEAT)
        LOG_TRACE("Processing event type: %d, index: %d", event->type, event->index);
    if (!queued) return handler(server, client, connection, event);
    // The source address goes along only for a datagram. Null is returned for a queued request as
    // well as for a dropped one, so the caller cannot tell them apart.
    zu_input_worker_submit(worker, handler, client, event, connection ? nullptr : source);
    return nullptr;
}

zu_event_t *assign_response(const zu_event_t *request, size_t params_size) {
    auto *response = static_cast<zu_event_t *>(calloc(1, sizeof(zu_event_t)));
    if (!response) {
        LOG_ERROR("Failed to allocate response event");
        return nullptr;
    }
    response->type = request->type;
    response->index = request->index;
    response->uid = request->uid;
    response->kind = KIND_RESPONSE;
    // calloc has already left params null and params_size 0, which is the form of a response
    // without a body.
    if (params_size == 0) return response;
    response->params_size = params_size;
    response->params = calloc(1, params_size);
    if (!response->params) {
        LOG_ERROR("Failed to allocate response parameters");
        free(response);
        return nullptr;
    }
    return response;
}

zu_event_t *handle_heartbeat(zu_server_context_t *, zu_client_t *, bufferevent *,
                             const zu_event_t *event) {
    if (!event) {
        LOG_ERROR("Invalid heartbeat event");
        return nullptr;
    }
    zu_event_t *response = assign_response(event, 0);
    if (!response) LOG_ERROR("Failed to allocate response event");
    return response;
}

// Keeps a heap copy because authorize() frees the stored reason on its next call. Returning 0 lets
// a caller refuse in one statement.
static int refuse(const char *reason) {
    AUTHORIZE_ERROR = strdup(reason);
    return 0;
}

// Frees the previous reason first, so a pointer from get_authorize_error() lasts only until this
// thread's next call. The version is tested before the type: version 0 with type 3 is reported as
// a version problem.
int authorize(const zu_authorize_request_t *request) {
    free(AUTHORIZE_ERROR);
    AUTHORIZE_ERROR = nullptr;
    if (!request) return refuse("Unknown error");
    if (request->client_version == 0) return refuse("Client version too low, upgrade please.");
    if (request->client_type == 1 || request->client_type == 2) return 1;
    return refuse("Invalid client type");
}

const char *get_authorize_error() {
    return AUTHORIZE_ERROR;
}

zu_event_t *handle_authorize(zu_server_context_t *server, zu_client_t *client,
                             bufferevent *connection, const zu_event_t *event) {
    if (!event || !event->params) {
        LOG_ERROR("Invalid authorize event or parameters");
        return nullptr;
    }
    const auto *request = static_cast<const zu_authorize_request_t *>(event->params);
    // Only a session connection authorizes its own client; a datagram, whatever uid it names,
    // authorizes nobody.
    zu_client_t *own = connection ? client : nullptr;
    // Hosts that are not trusted may try only so often; the rest is dropped without an answer.
    if (own && !zu_approval_admit(own->peer_ipv4)) return nullptr;
    zu_event_t *response = assign_response(event, sizeof(zu_authorize_response_t));
    if (!response) {
        LOG_ERROR("Failed to allocate response event");
        return nullptr;
    }
    auto *answer = static_cast<zu_authorize_response_t *>(response->params);
    bool accepted = authorize(request) == 1;
    // Trust is asked about only once type and version have passed. A datagram skips that question,
    // but an acceptable one still ends in the branch for a missing client below.
    answer->authorized = accepted && (!own || zu_approval_trusts(own->peer_ipv4, request));
    answer->server_type = 2;
    answer->client_version = request->client_version;

    if (!answer->authorized) {
        const char *reason = get_authorize_error();
        // A host that merely lacks trust leaves no reason behind, because authorize() accepted it;
        // it gets the refusal without this log line.
        if (!accepted)
            LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Authorization failed: %s",
                        reason ? reason : "Unknown error");
        // The uid and both ports keep the zeros from assign_response, so a refused client learns
        // neither port.
        answer->macs = strdup("");
        answer->display_scale = 1.0f;
        return response;
    }

    if (!own) {
        int fd = connection ? static_cast<int>(bufferevent_getfd(connection)) : -1;
        LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(),
                    "Authorize failed: no client bound to fd=%d, closing connection", fd);
        zu_free_event(response);
        // The session read loop sees that its connection is gone and stops touching it.
        if (connection) zu_session_close(connection);
        return nullptr;
    }
    // A client that authorizes again gets the full answer but no second log line.
    if (!own->authorized) {
        char address[INET_ADDRSTRLEN] = "unknown";
        // The address is zero unless the connection was accepted over IPv4; the text then stays
        // "unknown".
        if (own->peer_ipv4) inet_ntop(AF_INET, &own->peer_ipv4, address, sizeof address);
        LOG_INFO("Client %u connected from %s (type %d, version %d)", own->uid, address,
                 static_cast<int>(request->client_type), static_cast<int>(request->client_version));
    }
    own->authorized = true;
    answer->uid = own->uid;
    // Socket addresses hold ports in network byte order: the bytes 1F 90 become 8080 here, where a
    // little-endian host would otherwise read 36895.
    answer->session_port = ntohs(server->session_addr.sin_port);
    answer->command_port = ntohs(server->command_addr.sin_port);
    answer->macs = strdup(server->macs ? server->macs : "");
    answer->display_scale = zu_primary_scale();
    return response;
}

zu_event_t *handle_session_option(zu_server_context_t *, zu_client_t *client, bufferevent *,
                                  const zu_event_t *event) {
    if (!event || !event->params) {
        LOG_WARN("SESSION_OPTION event missing parameters");
        return nullptr;
    }
    if (!client) {
        LOG_WARN("SESSION_OPTION: client not found for uid=%u", event->uid);
        return nullptr;
    }
    if (!client->mouse_filter) return nullptr;
    float scale = static_cast<const zu_session_option_request_t *>(event->params)->pointer_scale;
    // Written as a negated comparison so that NaN is caught along with zero and negatives: -2 and
    // NaN become 1.0, while 0.5 is kept.
    if (!(scale > 0)) scale = 1.0f;
    zu_mouse_filter_set_pointer_scale(client->mouse_filter, scale);
    LOG_DEBUG("SESSION_OPTION set pointer_scale=%.3f for client %u", scale, client->uid);
    return nullptr;
}

zu_event_t *handle_discover(zu_server_context_t *server, zu_client_t *, bufferevent *,
                            const zu_event_t *event) {
    if (!event || !event->params) return nullptr;
    // A probe with another magic gets no answer at all, not even an error.
    if (static_cast<const zu_discover_request_t *>(event->params)->magic != ZU_DISCOVER_MAGIC)
        return nullptr;
    zu_event_t *response = assign_response(event, sizeof(zu_discover_response_t));
    if (!response) return nullptr;
    auto *answer = static_cast<zu_discover_response_t *>(response->params);
    answer->magic = ZU_DISCOVER_MAGIC;
    answer->port = ntohs(server->session_addr.sin_port);
    return response;
}
