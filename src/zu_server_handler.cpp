#include "zu_server_handler.h"

#include "zu_client_manager.h"
#include "zu_logger.h"

#include <cstdlib>

// Found by type, never by position; each type once.
static const zu_event_handler_entry_t event_handlers[] = {
    {HEARTBEAT, handle_heartbeat},
    {CONTROL, handle_control},
};

static zu_event_handler_t find_handler(uint32_t type) {
    for (const zu_event_handler_entry_t &entry : event_handlers)
        if (entry.type == type) return entry.handler;
    return nullptr;
}

bool zu_handler_allowed_before_authorize(uint32_t type) {
    return type == AUTHORIZE || type == HEARTBEAT || type == DISCOVER;
}

static bool is_ordered(uint32_t type) {
    return type != DISCOVER && type != AUTHORIZE && type != HEARTBEAT;
}

zu_event_t *process_server_event(bufferevent *connection, const zu_event_t *event,
                                 zu_client_t *client) {
    if (!event) return nullptr;
    zu_event_handler_t handler = find_handler(event->type);
    if (!handler) {
        LOG_ERROR("Unknown event type: %d", event->type);
        return nullptr;
    }
    if (client && !client->authorized && !zu_handler_allowed_before_authorize(event->type)) {
        LOG_DEBUG("Dropping event type %u from client %u: not authorized", event->type,
                  client->uid);
        return nullptr;
    }
    if (client && event->kind == KIND_REQUEST && is_ordered(event->type)) {
        if (event->index <= client->last_index) {
            LOG_TRACE("Discarding old command with index %d (current index: %d)", event->index,
                      client->last_index);
            return nullptr;
        }
        client->last_index = event->index;
    }
    if (event->type != HEARTBEAT)
        LOG_TRACE("Processing event type: %d, index: %d", event->type, event->index);
    return handler(connection, event);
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

zu_event_t *handle_heartbeat(bufferevent *, const zu_event_t *event) {
    if (!event) {
        LOG_ERROR("Invalid heartbeat event");
        return nullptr;
    }
    zu_event_t *response = assign_response(event, 0);
    if (!response) LOG_ERROR("Failed to allocate response event");
    return response;
}
