/*
 * Decides whether an IPv4 peer may connect, from a list of networks parsed out of a setting, and
 * limits how often something happens per address. zu_access_configure replaces the list only once
 * the whole text has parsed; zu_access_check_peer then tests each peer against it and logs
 * refusals through the rate table kept in the same object. Peer addresses come in network byte
 * order, while blocks are held and compared in host order.
 */
#include "access/access.h"
#include "access/access_internal.h"

#include "core/logger.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

// Network and mask in host byte order; the network must have no bits outside its mask, or
// zu_access_allows could not match it.
static constexpr zu_access_block_t private_blocks[] = {
    {0x7f000000, 0xff000000}, // 127.0.0.0/8 loopback
    {0x0a000000, 0xff000000}, // 10.0.0.0/8
    {0xac100000, 0xfff00000}, // 172.16.0.0/12
    {0xc0a80000, 0xffff0000}, // 192.168.0.0/16
    {0xa9fe0000, 0xffff0000}, // 169.254.0.0/16 link-local
    {0x64400000, 0xffc00000}, // 100.64.0.0/10 shared address space
};

zu_access_t::zu_access_t() : blocks(std::begin(private_blocks), std::end(private_blocks)) {}

// At most limit takes per address and total_limit over all addresses within window_ms.
zu_rate_table_t zu_rate_table(int64_t window_ms, uint32_t limit, uint32_t total_limit) {
    zu_rate_table_t table = {};
    table.window_ms = window_ms;
    table.limit = limit;
    table.total_limit = total_limit;
    return table;
}

// Counts one event for the address and tells whether it fits both limits. Refused events are not
// counted, so a busy address regains its allowance as soon as its window ends.
bool zu_rate_take(zu_rate_table_t *table, uint32_t address, int64_t now_ms) {
    if (now_ms <= 0) now_ms = 1; // 0 marks a free slot
    zu_rate_slot_t *slot = nullptr;
    zu_rate_slot_t *oldest = &table->slots[0];
    for (zu_rate_slot_t &s : table->slots) {
        if (s.window_start_ms != 0 && s.address == address) {
            slot = &s;
            break;
        }
        // Free slots have start 0 and used ones at least 1, so a used slot is given up only when
        // the table is full.
        if (s.window_start_ms < oldest->window_start_ms) oldest = &s;
    }
    // Windows are fixed, not sliding: with window_ms 1000, one begun at 5000 is replaced by the
    // call at 6000. A known address keeps its slot, a new one takes the oldest.
    if (!slot || now_ms - slot->window_start_ms >= table->window_ms) {
        if (!slot) slot = oldest;
        *slot = {address, 0, now_ms};
    }
    if (now_ms - table->total_window_start_ms >= table->window_ms) {
        table->total_window_start_ms = now_ms;
        table->total_count = 0;
    }
    if (slot->count >= table->limit || table->total_count >= table->total_limit) return false;
    slot->count++;
    table->total_count++;
    return true;
}

// The monotonic clock keeps windows right when the wall clock is set; its values serve only for
// differences.
int64_t zu_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// "A.B.C.D" or "A.B.C.D/N" with N in 0..32; the address is cut to its network.
static bool parse_block(std::string_view text, zu_access_block_t *block) {
    size_t slash = text.find('/');
    std::string address(text.substr(0, slash));
    int bits = 32;
    if (slash != std::string_view::npos) {
        std::string length(text.substr(slash + 1));
        char *end = nullptr;
        long n = strtol(length.c_str(), &end, 10);
        // "-0" would pass the range test as 0, hence the separate look at the sign. The end check
        // refuses trailing text such as "8x".
        if (length.empty() || *end != '\0' || n < 0 || n > 32 || length[0] == '-') return false;
        bits = static_cast<int>(n);
    }
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
    // Shifting 32 bits by 32 is undefined, so /0 gets its mask directly; /12 gives 0xffffffff <<
    // 20 = 0xfff00000.
    block->mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
    block->network = ntohl(parsed.s_addr) & block->mask;
    return true;
}

// Reads the text of `[security] allow` into blocks, or *any; false when it does not parse.
static bool parse_allow(const char *text, std::vector<zu_access_block_t> *blocks, bool *any) {
    // Null means "private", but an empty text is a list with one empty entry and fails, as does a
    // trailing comma. "any" and "private" count only as the whole value, not as list entries. On
    // failure blocks may already hold the entries before the bad one.
    std::string_view value = trimmed(text ? text : "private");
    *any = value == "any";
    if (*any) return true;
    if (value == "private") {
        blocks->assign(std::begin(private_blocks), std::end(private_blocks));
        return true;
    }
    while (true) {
        size_t comma = value.find(',');
        zu_access_block_t block{};
        if (!parse_block(trimmed(value.substr(0, comma)), &block)) return false;
        blocks->push_back(block);
        if (comma == std::string_view::npos) return true;
        value.remove_prefix(comma + 1);
    }
}

bool zu_access_parses(const char *text) {
    std::vector<zu_access_block_t> blocks;
    bool any = false;
    return parse_allow(text, &blocks, &any);
}

int zu_access_configure(zu_access_t *access, const char *text) {
    std::vector<zu_access_block_t> blocks;
    bool any = false;
    // Parsing into locals leaves the access rules as they were when the text is bad.
    if (!parse_allow(text, &blocks, &any)) return -1;
    access->any = any;
    if (!any) access->blocks = std::move(blocks);
    return 0;
}

bool zu_access_allows(const zu_access_t *access, uint32_t address) {
    if (access->any) return true;
    uint32_t host = ntohl(address);
    for (const zu_access_block_t &b : access->blocks)
        if ((host & b.mask) == b.network) return true;
    return false;
}

bool zu_is_loopback(uint32_t address) {
    return (ntohl(address) & 0xff000000u) == 0x7f000000u;
}

uint32_t zu_network_of(uint32_t address) {
    return htonl(ntohl(address) & (zu_is_loopback(address) ? 0xff000000u : 0xffffff00u));
}

bool zu_access_check_peer(zu_access_t *access, const sockaddr *peer, const char *what) {
    if (peer && peer->sa_family == AF_INET) {
        uint32_t address = reinterpret_cast<const sockaddr_in *>(peer)->sin_addr.s_addr;
        if (zu_access_allows(access, address)) return true;
        // The rate limit governs only the log line; the peer is refused either way.
        if (zu_rate_take(&access->refusal_log, address, zu_now_ms())) {
            char text[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &address, text, sizeof text);
            LOG_WARN("Refused %s from %s: not in the allowed networks ([security] allow)", what,
                     text);
        }
        return false;
    }
    // Null and non-IPv4 peers share the entry for address 0, which is a usable key because free
    // slots are told by their start time.
    if (zu_rate_take(&access->refusal_log, 0, zu_now_ms()))
        LOG_WARN("Refused %s from a peer that is not IPv4", what);
    return false;
}
