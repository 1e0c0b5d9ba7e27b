// Who may control this computer: the hosts the user has approved (kept in the trusted_clients
// file beside the configuration), the hosts that asked and wait for a decision, the hosts the user
// denied, and the limit on the AUTHORIZE attempts of hosts that are not trusted. Event-loop
// thread only. Front ends (sessions, a web page) ask here and hear the decision through a watch.
//
// A loopback peer is a host like any other here: the session trusts a connection of the server's
// own user before asking approval, and other local users go through it. A trusted entry with a
// hardware address matches the host with that address in the kernel's neighbour table, whatever its
// IPv4 address is now; one without matches its IPv4 address. Its state is a record the server
// owns (server->approval); without one (null), approval is off and every host is trusted.
//
// Requests wait in the order they came; the list is bounded and a full list refuses new ones,
// so a flood of asking addresses never pushes out an honest request that came before it, and
// denied hosts are kept apart, so a flood never makes them pending again. A request that nobody
// decides expires. The desktop shows one notification at a time, for the newest request, with the
// count of the others waiting, and changes it at most every few seconds.
#pragma once

#include <cstdint>

struct event_base;
struct zu_authorize_request_t;
struct zu_client_manager_t;
struct zu_approval_t;
struct zu_client_t;
struct zu_mp_writer_t;

// Where a host stands.
enum zu_approval_state_t {
    ZU_APPROVAL_TRUSTED,
    ZU_APPROVAL_PENDING, // asked, waiting for the user
    ZU_APPROVAL_DENIED,
    ZU_APPROVAL_FULL,    // not recorded: too many requests are waiting
    ZU_APPROVAL_EXPIRED, // the request was not decided in time
};

// The text a client can show for a host that is not (yet) trusted; "" for TRUSTED.
const char *zu_approval_reason(zu_approval_state_t state);

// Sets approval on or off and reads the trusted hosts from `trusted_path` (a missing file is an
// empty list). With approval on and an event loop, the newest request is shown as a desktop
// notification whose Allow and Deny approve or deny, and requests expire after `expiry_s`
// seconds. A revocation closes the session connections of `clients` (may be null) with `close`
// (the session front end's; null: none is closed). The new record, or null when memory runs out.
zu_approval_t *zu_approval_start(bool enabled, const char *trusted_path, event_base *base,
                                 zu_client_manager_t *clients, int expiry_s = 300,
                                 void (*close)(zu_client_t *client) = nullptr);
// Withdraws the notification and forgets everything (the record too).
void zu_approval_stop(zu_approval_t *approval);

// Whether one more AUTHORIZE from this peer (network order) is handled: always for a trusted
// host, about five a second for one that is not (and twenty from its network); the rest are
// dropped without an answer.
bool zu_approval_admit(zu_approval_t *approval, uint32_t peer);
// Whether the host is on the trusted list (approved), whether approval is on or not.
bool zu_approval_listed(zu_approval_t *approval, uint32_t peer);
// Where the peer stands. A host that is neither trusted nor denied becomes (or stays) a pending
// request, with the client type and version it asked with, unless the list is full.
zu_approval_state_t zu_approval_ask(zu_approval_t *approval, uint32_t peer, uint32_t client_type,
                                    uint32_t client_version);
// Whether the peer may authorize (zu_approval_ask is TRUSTED).
bool zu_approval_trusts(zu_approval_t *approval, uint32_t peer,
                        const zu_authorize_request_t *request);

// Called on the loop with `arg` when the request of `peer` ends: TRUSTED, DENIED or EXPIRED. One
// watcher per front end.
typedef void (*zu_approval_watch_fn)(void *arg, uint32_t peer, zu_approval_state_t state);
void zu_approval_watch(zu_approval_t *approval, zu_approval_watch_fn watch, void *arg);
void zu_approval_unwatch(zu_approval_t *approval, zu_approval_watch_fn watch, void *arg);

// Decisions on a dotted IPv4 address. 0, or -1 with a message for the caller in *error.
// approve trusts the host (also one that has not asked yet) and saves the file; deny drops its
// pending request and ignores its requests for a while; revoke removes its trust, saves the
// file and closes its session connections at once.
int zu_approval_approve(zu_approval_t *approval, const char *address, const char **error);
int zu_approval_deny(zu_approval_t *approval, const char *address, const char **error);
int zu_approval_revoke(zu_approval_t *approval, const char *address, const char **error);

// {"trusted": [{"address", "mac", "approved_at"}...], "pending": [PENDING...]} with times in
// seconds since the epoch and "" for an unknown hardware address.
void zu_approval_write_list(zu_approval_t *approval, zu_mp_writer_t *writer);
// The pending requests alone, oldest first: [{"address", "mac", "client_type", "client_version",
// "asked_at", "expires_at"}...].
void zu_approval_write_pending(zu_approval_t *approval, zu_mp_writer_t *writer);
