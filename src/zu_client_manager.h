// Client registry: the records of the session clients, their identifiers, reference counts and
// deferred freeing. Event-loop thread only; no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct bufferevent;
struct zu_mouse_filter_t;

constexpr int32_t ZU_CLIENT_STATE_CONNECTED = 0;
constexpr int32_t ZU_CLIENT_STATE_DISCONNECTED = 2;
constexpr uint32_t ZU_CLIENT_BUCKET_COUNT = 251;

struct zu_client_t {
    int32_t fd;                      // socket of the session connection
    uint32_t uid;                    // random, never 0, unique among the records held
    uint32_t last_index;             // highest accepted command index; written by the dispatcher
    int32_t ref_count;               // 1 at creation: the connection's own reference
    int32_t state;                   // ZU_CLIENT_STATE_CONNECTED or ZU_CLIENT_STATE_DISCONNECTED
    bufferevent *bev;                // owned: freed with the record
    zu_client_t *next;               // next record in the same bucket
    zu_mouse_filter_t *mouse_filter; // owned: destroyed with the record
    int64_t connected_at;            // creation time, seconds since the epoch
    bool authorized;                 // false until the client has authorized itself
    // The front end established the client's trust already (an approved browser's secret), so
    // its AUTHORIZE does not ask the host's approval.
    bool vouched;
    uint32_t peer_ipv4;              // session peer address, network order; 0 when not IPv4
    bool own_user; // the peer is a process of the server's own user on this machine
    int64_t authorize_wait_until_ms; // monotonic; its AUTHORIZE waits for approval until then
    // Work handed to the input worker and not yet taken back: requests, the slow ones among them,
    // and text bytes. While `paused`, the session reads no frames; paused_next links the worker's
    // list of such clients.
    uint32_t queued_requests;
    uint32_t queued_slow;
    size_t queued_text;
    bool paused;
    zu_client_t *paused_next;
};

// The registry's own; others reach records by uid or with zu_client_for_each.
struct zu_client_manager_t {
    zu_client_t *buckets[ZU_CLIENT_BUCKET_COUNT]; // by uid modulo 251, newest first
    uint32_t count;                               // records held, connected or not
};

void zu_client_manager_init(zu_client_manager_t *manager);
// Frees every record, referenced or not, and resets the registry. Only once the loop has ended.
void zu_client_manager_cleanup(zu_client_manager_t *manager);
// A new connected record with one reference that owns `bev`, or null. Its uid is drawn at random
// from 1 to 2^31 - 1, so that a datagram naming it must come from someone who was told it.
zu_client_t *zu_client_create(zu_client_manager_t *manager, int fd, bufferevent *bev);
zu_client_t *zu_client_find_by_uid(zu_client_manager_t *manager, uint32_t uid);
// Calls `visit` with every record, connected or not, in no set order. `visit` may end the
// connection of the record it is given (and so free it), but must not create records.
void zu_client_for_each(zu_client_manager_t *manager, void (*visit)(zu_client_t *client, void *arg),
                        void *arg);
// The same with any callable taking a zu_client_t *.
template <typename Visit> void zu_client_for_each(zu_client_manager_t *manager, Visit &&visit) {
    using visit_t = std::remove_reference_t<Visit>;
    zu_client_for_each(
        manager, [](zu_client_t *client, void *arg) { (*static_cast<visit_t *>(arg))(client); },
        static_cast<void *>(&visit));
}
void zu_client_ref(zu_client_t *client);
// Drops a reference; the last one of a disconnected record frees it.
void zu_client_unref(zu_client_manager_t *manager, zu_client_t *client);
// Number of connected records.
uint32_t zu_client_get_count(zu_client_manager_t *manager);
