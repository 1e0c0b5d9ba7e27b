// Client registry: the records of the session clients, their identifiers, reference counts and
// deferred freeing. Event-loop thread only; no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct bufferevent;
struct zu_mouse_filter_t;
struct zu_session_t;

constexpr uint32_t ZU_CLIENT_BUCKET_COUNT = 251;

// Where a client's connection stands, changed only through zu_client_set_state:
// awaiting authorization -> ready <-> paused, and from any of them -> closed.
enum zu_connection_state_t : uint8_t {
    ZU_CONNECTION_AWAITING_AUTHORIZATION = 0, // open; only AUTHORIZE, HEARTBEAT, DISCOVER count
    ZU_CONNECTION_READY,                      // authorized: its frames are read and handled
    ZU_CONNECTION_PAUSED, // authorized, read no further until the input worker has room for it
    ZU_CONNECTION_CLOSED, // gone; the record lives on while something still holds a reference
};

struct zu_client_t {
    int32_t fd;                      // socket of the session connection
    uint32_t uid;                    // random, never 0, unique among the records held
    uint32_t last_index;             // highest accepted command index; written by the dispatcher
    int32_t ref_count;               // 1 at creation: the connection's own reference
    zu_connection_state_t state;     // see zu_connection_state_t
    bufferevent *bev;                // owned: freed with the record
    zu_session_t *session;           // the session front end serving the connection
    zu_client_t *next;               // next record in the same bucket
    zu_mouse_filter_t *mouse_filter; // owned: destroyed with the record
    int64_t connected_at;            // creation time, seconds since the epoch
    // The front end established the client's trust already (an approved browser's secret), so
    // its AUTHORIZE does not ask the host's approval.
    bool vouched;
    uint32_t peer_ipv4;              // session peer address, network order; 0 when not IPv4
    bool own_user; // the peer is a process of the server's own user on this machine
    int64_t authorize_wait_until_ms; // monotonic; its AUTHORIZE waits for approval until then
    // Work handed to the input worker and not yet taken back: requests, the slow ones among them,
    // and text bytes.
    uint32_t queued_requests;
    uint32_t queued_slow;
    size_t queued_text;
};

// Moves the connection to `state`, logging the change at DEBUG; nothing when it is there already.
void zu_client_set_state(zu_client_t *client, zu_connection_state_t state);
const char *zu_connection_state_name(zu_connection_state_t state);
// The connection is open (any state but closed).
inline bool zu_client_is_open(const zu_client_t *client) {
    return client->state != ZU_CONNECTION_CLOSED;
}
// The client has authorized on a connection that is still open (ready or paused).
inline bool zu_client_is_authorized(const zu_client_t *client) {
    return client->state == ZU_CONNECTION_READY || client->state == ZU_CONNECTION_PAUSED;
}

// The registry's own; others reach records by uid or with zu_client_for_each.
struct zu_client_manager_t {
    zu_client_t *buckets[ZU_CLIENT_BUCKET_COUNT]; // by uid modulo 251, newest first
    uint32_t count;                               // records held, connected or not
};

void zu_client_manager_init(zu_client_manager_t *manager);
// Frees every record, referenced or not, and resets the registry. Only once the loop has ended.
void zu_client_manager_cleanup(zu_client_manager_t *manager);
// A new record, awaiting authorization, with one reference that owns `bev`, or null. Its uid is
// drawn at random from 1 to 2^31 - 1, so that a datagram naming it must come from someone who was
// told it.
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
