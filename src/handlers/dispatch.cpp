#include "handlers/dispatch.h"
#include "handlers/dispatch_internal.h"

#include "access/approval.h"
#include "core/clients.h"
#include "core/host.h"
#include "input/worker.h"
#include "core/logger.h"
#include "handlers/mouse_filter.h"
#include "core/server_context.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <event2/bufferevent.h>

// The dispatcher's columns of the message table, in type order.
struct zu_route_t {
    uint32_t type;
    bool ordered;
    bool before_authorize;
    zu_event_handler_t handler;
};

#define ZU_ROUTE_ROW(type, number, decode, encode, release, ordered, before_authorize, handler)    \
    {type, ordered, before_authorize, handler},
static constexpr zu_route_t ROUTES[] = {ZU_MESSAGE_TYPES(ZU_ROUTE_ROW)};
#undef ZU_ROUTE_ROW

static const zu_route_t *route_of(uint32_t type) {
    return type >= 1 && type <= ZU_MESSAGE_TYPE_COUNT ? &ROUTES[type - 1] : nullptr;
}

bool zu_handler_allowed_before_authorize(uint32_t type) {
    const zu_route_t *route = route_of(type);
    return route && route->before_authorize;
}

// A command index is accepted when it is newer than the client's last one, and less than 2^31
// ahead of it: a single request must not make every later index of its client look stale (an
// index exactly 2^31 ahead would leave the next 2^31 indexes, the client's own included, behind).
static bool accept_index(zu_client_t *client, const zu_event_t *event) {
    if (event->index <= client->last_index) {
        LOG_TRACE("Discarding old command with index %d (current index: %d)", event->index,
                  client->last_index);
        return false;
    }
    if (event->index - client->last_index >= 0x80000000u) {
        LOG_TRACE("Discarding command with index %u: 2^31 or more beyond the current index %u",
                  event->index, client->last_index);
        return false;
    }
    client->last_index = event->index;
    return true;
}

zu_event_t *zu_handler_dispatch(zu_server_context_t *server, bufferevent *connection,
                                zu_event_t *event, zu_client_t *client, const sockaddr_in *source,
                                const zu_reply_sink_t *reply) {
    if (!event) return nullptr;
    const zu_route_t *route = route_of(event->type);
    if (!route) {
        LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Unknown event type: %d", event->type);
        return nullptr;
    }
    if (client && !zu_client_is_authorized(client) && !route->before_authorize) {
        LOG_LIMITED(ZU_LOG_DEBUG, zu_logger_peer(),
                    "Dropping event type %u from client %u: not authorized", event->type,
                    client->uid);
        return nullptr;
    }
    zu_worker_t *worker = server ? server->worker : nullptr;
    // Ordered requests are input: the worker performs them in order; the others are answered here.
    bool queued = worker && client && route->ordered;
    // A session is held back before its frames are cut; a datagram has no such brake.
    if (queued && !connection && !zu_worker_has_room(worker, client, event->type)) {
        zu_worker_note_dropped(worker, client);
        return nullptr;
    }
    if (client && event->kind == KIND_REQUEST && route->ordered && !accept_index(client, event))
        return nullptr;
    if (event->type != HEARTBEAT)
        LOG_TRACE("Processing event type: %d, index: %d", event->type, event->index);
    if (!queued) return route->handler(server, client, connection, event);
    zu_worker_submit(worker, route->handler, client, event, connection ? nullptr : source, reply);
    return nullptr;
}

zu_event_t *zu_handler_response(const zu_event_t *request) {
    auto *response = static_cast<zu_event_t *>(calloc(1, sizeof(zu_event_t)));
    if (!response) {
        LOG_ERROR("Failed to allocate response event");
        return nullptr;
    }
    response->type = request->type;
    response->index = request->index;
    response->uid = request->uid;
    response->kind = KIND_RESPONSE;
    return response;
}

zu_event_t *zu_handler_heartbeat(zu_server_context_t *, zu_client_t *, bufferevent *,
                                 const zu_event_t *event) {
    if (!event) {
        LOG_ERROR("Invalid heartbeat event");
        return nullptr;
    }
    zu_event_t *response = zu_handler_response(event);
    if (!response) LOG_ERROR("Failed to allocate response event");
    return response;
}

int zu_handler_check_client(const zu_authorize_request_t *request, const char **reason) {
    *reason = nullptr;
    if (!request)
        *reason = "Unknown error";
    else if (request->client_version == 0)
        *reason = "Client version too low, upgrade please.";
    else if (request->client_type != 1 && request->client_type != 2)
        *reason = "Invalid client type";
    return *reason ? -1 : 0;
}

zu_event_t *zu_handler_authorize_refusal(const zu_event_t *request, const char *reason) {
    zu_event_t *response = zu_handler_response(request);
    if (!response) return nullptr;
    response->tag = ZU_BODY_AUTHORIZE_ANSWER;
    zu_authorize_response_t *answer = &response->body.authorize_answer;
    answer->authorized = false;
    answer->server_type = 2;
    answer->client_version =
        request->tag == ZU_BODY_AUTHORIZE ? request->body.authorize.client_version : 0;
    answer->macs = strdup(reason ? reason : "");
    answer->display_scale = 1.0f;
    return response;
}

zu_event_t *zu_handler_authorize(zu_server_context_t *server, zu_client_t *client,
                                 bufferevent *connection, const zu_event_t *event) {
    if (!event || event->tag != ZU_BODY_AUTHORIZE) {
        LOG_ERROR("Invalid authorize event or parameters");
        return nullptr;
    }
    const zu_authorize_request_t *request = &event->body.authorize;
    // Only a session connection authorizes its own client; a datagram, whatever uid it names,
    // authorizes nobody.
    zu_client_t *own = connection ? client : nullptr;
    // A process of the server's own user could drive the desktop anyway, and a browser the user
    // paired was approved already; everyone else, other local users included, is a host that must
    // be approved.
    bool own_user = own && (own->own_user || own->vouched);
    // Hosts that are not trusted may try only so often; the rest is dropped without an answer.
    if (own && !own_user && !zu_approval_admit(server->approval, own->peer_ipv4)) return nullptr;
    const char *reason = nullptr;
    if (zu_handler_check_client(request, &reason) != 0) {
        LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Authorization failed: %s", reason);
        return zu_handler_authorize_refusal(event, reason);
    }
    if (own && !own_user) {
        zu_approval_state_t state = zu_approval_ask(server->approval, own->peer_ipv4,
                                                    request->client_type, request->client_version);
        // The answer waits for the user's decision, so that the client need not ask again.
        if (state == ZU_APPROVAL_PENDING &&
            zu_authorize_wait_hold(server->authorize_wait, own, event))
            return nullptr;
        if (state != ZU_APPROVAL_TRUSTED)
            return zu_handler_authorize_refusal(event, zu_approval_reason(state));
    }

    if (!own) {
        int fd = connection ? static_cast<int>(bufferevent_getfd(connection)) : -1;
        LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(),
                    "Authorize failed: no client bound to fd=%d, closing connection", fd);
        // Only the session hands a connection, always with its record: a connection without one
        // is not answered.
        return nullptr;
    }
    zu_event_t *response = zu_handler_response(event);
    if (!response) return nullptr;
    response->tag = ZU_BODY_AUTHORIZE_ANSWER;
    zu_authorize_response_t *answer = &response->body.authorize_answer;
    answer->authorized = true;
    answer->server_type = 2;
    answer->client_version = request->client_version;
    if (own->state == ZU_CONNECTION_AWAITING_AUTHORIZATION) {
        char address[INET_ADDRSTRLEN] = "unknown";
        if (own->peer_ipv4) inet_ntop(AF_INET, &own->peer_ipv4, address, sizeof address);
        LOG_INFO("Client %u connected from %s (type %d, version %d)", own->uid, address,
                 static_cast<int>(request->client_type), static_cast<int>(request->client_version));
    }
    if (own->state == ZU_CONNECTION_AWAITING_AUTHORIZATION)
        zu_client_set_state(own, ZU_CONNECTION_READY);
    own->authorize_wait_until_ms = 0;
    answer->uid = own->uid;
    answer->session_port = ntohs(server->session_addr.sin_port);
    answer->command_port = ntohs(server->command_addr.sin_port);
    answer->macs = strdup(server->macs ? server->macs : "");
    answer->display_scale = zu_primary_scale();
    return response;
}

zu_event_t *zu_handler_session_option(zu_server_context_t *, zu_client_t *client, bufferevent *,
                                      const zu_event_t *event) {
    if (!event || event->tag != ZU_BODY_OPTION) {
        LOG_WARN("SESSION_OPTION event missing parameters");
        return nullptr;
    }
    if (!client) {
        LOG_WARN("SESSION_OPTION: client not found for uid=%u", event->uid);
        return nullptr;
    }
    if (!client->mouse_filter) return nullptr;
    float scale = event->body.option.pointer_scale;
    if (!(scale > 0)) scale = 1.0f;
    zu_mouse_filter_set_pointer_scale(client->mouse_filter, scale);
    LOG_DEBUG("SESSION_OPTION set pointer_scale=%.3f for client %u", scale, client->uid);
    return nullptr;
}

zu_event_t *zu_handler_discover(zu_server_context_t *server, zu_client_t *, bufferevent *,
                                const zu_event_t *event) {
    if (!event || event->tag != ZU_BODY_DISCOVER || event->body.discover.magic != ZU_DISCOVER_MAGIC)
        return nullptr;
    zu_event_t *response = zu_handler_response(event);
    if (!response) return nullptr;
    response->tag = ZU_BODY_DISCOVER_ANSWER;
    response->body.discover_answer = {ZU_DISCOVER_MAGIC, ntohs(server->session_addr.sin_port)};
    return response;
}
