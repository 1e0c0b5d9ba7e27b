// Who may control this computer: the hosts the user has approved (kept in the trusted_clients
// file beside the configuration), the hosts that asked and wait for a decision, and the limit
// on the AUTHORIZE attempts of hosts that are not trusted. Event-loop thread only.
//
// A loopback peer is a host like any other here: the session trusts a connection of the server's
// own user before asking approval, and other local users go through it. A trusted entry with a
// hardware address matches the host with that address in the kernel's neighbour table, whatever its
// IPv4 address is now; one without matches its IPv4 address. Until zu_approval_start has run,
// approval is off and every host is trusted.
#pragma once

#include <cstdint>

struct event_base;
struct zu_authorize_request_t;
struct zu_client_manager_t;
struct zu_mp_writer_t;

// Sets approval on or off and reads the trusted hosts from `trusted_path` (a missing file is an
// empty list). With approval on and an event loop, new requests are also shown as desktop
// notifications whose Allow and Deny approve or deny. A revocation closes the session
// connections of `clients` (may be null). 0.
int zu_approval_start(bool enabled, const char *trusted_path, event_base *base,
                      zu_client_manager_t *clients);
void zu_approval_stop();

// Whether one more AUTHORIZE from this peer (network order) is handled: always for a trusted
// host, about five a second for one that is not (and twenty from its network); the rest are
// dropped without an answer.
bool zu_approval_admit(uint32_t peer);
// Whether the host is on the trusted list (approved), whether approval is on or not.
bool zu_approval_listed(uint32_t peer);
// Whether the peer may authorize. A host that is not trusted becomes (or stays) a pending
// request, with the client type and version it asked with, and is refused.
bool zu_approval_trusts(uint32_t peer, const zu_authorize_request_t *request);

// Decisions on a dotted IPv4 address. 0, or -1 with a message for the caller in *error.
// approve trusts the host (also one that has not asked yet) and saves the file; deny drops its
// pending request and ignores its requests for a while; revoke removes its trust, saves the
// file and closes its session connections at once.
int zu_approval_approve(const char *address, const char **error);
int zu_approval_deny(const char *address, const char **error);
int zu_approval_revoke(const char *address, const char **error);

// {"trusted": [{"address", "mac", "approved_at"}...],
//  "pending": [{"address", "mac", "client_type", "client_version", "asked_at"}...]}
// with times in seconds since the epoch and "" for an unknown hardware address.
void zu_approval_write_list(zu_mp_writer_t *writer);
