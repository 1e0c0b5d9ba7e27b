#include "core/clients.h"
#include "core/clients_internal.h"

#include "core/logger.h"
#include "handlers/mouse_filter.h"

#include <arpa/inet.h>
#include <event2/bufferevent.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <sys/random.h>

static uint32_t bucket_of(uint32_t uid) {
    return uid % ZU_CLIENT_BUCKET_COUNT;
}

// Releases what the record owns, then the record.
static void release_client(zu_client_t *client) {
    if (client->bev) bufferevent_free(client->bev);
    zu_mouse_filter_destroy(client->mouse_filter);
    free(client);
}

void zu_client_manager_init(zu_client_manager_t *manager) {
    if (!manager) return;
    memset(manager, 0, sizeof *manager);
}

void zu_client_manager_cleanup(zu_client_manager_t *manager) {
    if (!manager) return;
    for (uint32_t i = 0; i < ZU_CLIENT_BUCKET_COUNT; ++i) {
        zu_client_t *client = manager->buckets[i];
        while (client) {
            zu_client_t *next = client->next;
            release_client(client);
            client = next;
        }
        manager->buckets[i] = nullptr;
    }
    manager->count = 0;
}

// Whether a record, connected or not, holds this uid: a disconnected one may still have requests
// or answers in flight under it.
static bool uid_held(const zu_client_manager_t *manager, uint32_t uid) {
    for (const zu_client_t *client = manager->buckets[bucket_of(uid)]; client;
         client = client->next)
        if (client->uid == uid) return true;
    return false;
}

static uint32_t kernel_random() {
    uint32_t value = 0;
    if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
    // getrandom fails only where it does not exist or is interrupted.
    static std::random_device device;
    return device();
}

static uint32_t (*g_uid_source)() = kernel_random;

void zu_client_set_uid_source(uint32_t (*source)()) {
    g_uid_source = source ? source : kernel_random;
}

// A uid nobody can guess: from the kernel's random source, never 0 and never one held. 31 bits:
// the frame header's uid is read as a signed 32-bit integer, and clients may hold it as one, so a
// uid of 2^31 or more would not come back as it was handed out.
static uint32_t fresh_uid(const zu_client_manager_t *manager) {
    for (;;) {
        uint32_t uid = g_uid_source() & 0x7fffffffu;
        if (uid != 0 && !uid_held(manager, uid)) return uid;
    }
}

zu_client_t *zu_client_create(zu_client_manager_t *manager, int fd, bufferevent *bev) {
    if (fd < 0 || !manager || !bev) {
        LOG_ERROR("Invalid parameters for client creation");
        return nullptr;
    }
    auto *client = static_cast<zu_client_t *>(calloc(1, sizeof(zu_client_t)));
    if (!client) {
        LOG_ERROR("Failed to allocate memory for client");
        return nullptr;
    }
    client->fd = fd;
    client->uid = fresh_uid(manager);
    client->ref_count = 1;
    client->state = ZU_CONNECTION_AWAITING_AUTHORIZATION;
    client->bev = bev;
    client->mouse_filter = zu_mouse_filter_create();
    client->connected_at = static_cast<int64_t>(time(nullptr));
    if (!client->mouse_filter)
        LOG_ERROR("Failed to create mouse filter for client %u", client->uid);

    uint32_t bucket = bucket_of(client->uid);
    client->next = manager->buckets[bucket];
    manager->buckets[bucket] = client;
    manager->count++;
    LOG_TRACE("Created new client with UID: %u", client->uid);
    return client;
}

const char *zu_connection_state_name(zu_connection_state_t state) {
    switch (state) {
    case ZU_CONNECTION_AWAITING_AUTHORIZATION:
        return "awaiting authorization";
    case ZU_CONNECTION_READY:
        return "ready";
    case ZU_CONNECTION_PAUSED:
        return "paused";
    case ZU_CONNECTION_CLOSED:
        return "closed";
    }
    return "unknown";
}

void zu_client_set_state(zu_client_t *client, zu_connection_state_t state) {
    if (!client || client->state == state) return;
    // Under the peer's log budget: a host that opens connections by the thousand must not fill
    // the log with their changes.
    char peer[INET_ADDRSTRLEN] = "";
    if (client->peer_ipv4) inet_ntop(AF_INET, &client->peer_ipv4, peer, sizeof peer);
    LOG_LIMITED(ZU_LOG_DEBUG, peer, "Client %u: %s -> %s", client->uid,
                zu_connection_state_name(client->state), zu_connection_state_name(state));
    client->state = state;
}

zu_client_t *zu_client_find_by_uid(zu_client_manager_t *manager, uint32_t uid) {
    if (!manager || uid == 0) return nullptr;
    for (zu_client_t *client = manager->buckets[bucket_of(uid)]; client; client = client->next)
        if (client->uid == uid && zu_client_is_open(client)) return client;
    return nullptr;
}

void zu_client_for_each(zu_client_manager_t *manager, void (*visit)(zu_client_t *client, void *arg),
                        void *arg) {
    if (!manager) return;
    for (zu_client_t *bucket : manager->buckets) {
        zu_client_t *next = nullptr;
        for (zu_client_t *client = bucket; client; client = next) {
            next = client->next; // `visit` may free the record
            visit(client, arg);
        }
    }
}

void zu_client_ref(zu_client_t *client) {
    if (client) client->ref_count++;
}

void zu_client_unref(zu_client_manager_t *manager, zu_client_t *client) {
    if (!manager || !client) return;
    if (client->ref_count <= 0) {
        LOG_WARN("Attempted to unref client %u with ref_count already at 0", client->uid);
        return;
    }
    client->ref_count--;
    if (client->ref_count > 0 || client->state != ZU_CONNECTION_CLOSED) return;

    uint32_t uid = client->uid;
    for (zu_client_t **link = &manager->buckets[bucket_of(uid)]; *link; link = &(*link)->next) {
        if (*link == client) {
            *link = client->next;
            manager->count--;
            break;
        }
    }
    release_client(client);
    LOG_TRACE("Client %u freed", uid);
}

uint32_t zu_client_get_count(zu_client_manager_t *manager) {
    uint32_t connected = 0;
    zu_client_for_each(manager, [&](zu_client_t *client) {
        if (zu_client_is_open(client)) connected++;
    });
    return connected;
}
