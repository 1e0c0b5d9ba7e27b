// Network access: which IPv4 networks may open a session or send command datagrams, and a small
// per-address budget table for things a peer may cause only so often (log lines, attempts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct sockaddr;

// At most `limit` events per `window_ms` for each address, and `total_limit` per window for all
// addresses together (so that many addresses cannot multiply the budget). A fixed number of
// addresses is tracked; a new one takes the slot used longest ago.
constexpr size_t ZU_RATE_SLOTS = 64;

struct zu_rate_slot_t {
    uint32_t address; // network order
    uint32_t count;
    int64_t window_start_ms; // 0: free slot
};

struct zu_rate_table_t {
    int64_t window_ms;
    uint32_t limit;
    uint32_t total_limit;
    uint32_t total_count;
    int64_t total_window_start_ms;
    zu_rate_slot_t slots[ZU_RATE_SLOTS];
};

// A table with no event counted yet.
zu_rate_table_t zu_rate_table(int64_t window_ms, uint32_t limit, uint32_t total_limit);
// Whether one more event of `address` (network order) fits at time now_ms; counts it when so.
bool zu_rate_take(zu_rate_table_t *table, uint32_t address, int64_t now_ms);
// Milliseconds of a monotonic clock.
int64_t zu_now_ms();

struct zu_access_block_t {
    uint32_t network; // host order
    uint32_t mask;    // host order
};

// The allowed networks and the budget of refusal log lines; one per server (server->access).
// Made with the default list ("private"). Event-loop thread only.
struct zu_access_t {
    std::vector<zu_access_block_t> blocks;
    bool any = false;
    // Refusals are logged once a minute per address, and at most 20 times a minute in all.
    zu_rate_table_t refusal_log = zu_rate_table(60000, 1, 20);
    zu_access_t();
};

// Sets the allowed networks from the text of `[security] allow`: null or "private" (loopback,
// the private ranges, link-local and shared address space), "any", or a comma-separated list of
// IPv4 CIDR blocks ("10.1.0.0/16, 192.0.2.7"). 0, or -1 when the text does not parse (the list
// is then left as it was).
int zu_access_configure(zu_access_t *access, const char *text);
// Whether the text of `[security] allow` parses, as zu_access_configure reads it.
bool zu_access_parses(const char *text);
// Whether a peer may talk to the server: an allowed IPv4 address. Anything else is refused with
// a WARN line naming `what` and the address, at most once a minute per address.
bool zu_access_check_peer(zu_access_t *access, const sockaddr *peer, const char *what);
// Whether the address (network order) is in 127.0.0.0/8.
bool zu_is_loopback(uint32_t address);
// The network of an address (network order) for per-network bounds: its /24, or 127.0.0.0 for
// every loopback address (one machine, whatever address it binds).
uint32_t zu_network_of(uint32_t address);
