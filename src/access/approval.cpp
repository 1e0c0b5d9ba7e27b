#include "access/approval.h"

#include "access/access.h"
#include "core/clients.h"
#include "core/host.h"
#include "core/logger.h"
#include "wire/msgpack.h"
#include "access/notify.h"
#include "wire/protocol.h"
#include "core/unique.h"

#include <algorithm>
#include <arpa/inet.h>
#include <event2/event.h>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <unistd.h>
#include <vector>

struct zu_trusted_host_t {
    uint32_t address; // network order
    char mac[18];     // "" when the neighbour table did not know it
    int64_t approved_at;
};

struct zu_pending_host_t {
    uint32_t address;
    char mac[18];
    uint32_t client_type;
    uint32_t client_version;
    int64_t asked_at;   // seconds since the epoch, of the first request
    int64_t expires_ms; // monotonic
};

struct zu_denied_host_t {
    uint32_t address;
    char mac[18];
    int64_t until_ms; // monotonic
};

// Requests waiting, oldest first; when the list is full new ones are refused until one is
// decided or expires, so that those who asked first keep their place.
static constexpr size_t MAX_PENDING = 64;
// Denials are kept apart and outlive a flood; when full, the one that ends first goes.
static constexpr size_t MAX_DENIED = 1024;
static constexpr int64_t DENIAL_MS = 10 * 60 * 1000;

namespace {
struct watcher_t {
    zu_approval_watch_fn watch;
    void *arg;
    bool operator==(const watcher_t &) const = default;
};
} // namespace

// Approval's state, owned by the server (server->approval) from its start to its stop.
struct zu_approval_t {
    bool enabled = false;
    zu_notify_t *notify = nullptr; // the desktop notification; null without a session bus
    std::string path;
    std::vector<zu_trusted_host_t> trusted;
    std::vector<zu_pending_host_t> pending;
    std::vector<zu_denied_host_t> denied;
    int64_t expiry_ms = 300 * 1000;
    std::vector<watcher_t> watchers;
    zu_event_ptr expiry_timer;
    // The registry whose session connections a revocation closes, and how.
    zu_client_manager_t *clients = nullptr;
    void (*close)(zu_client_t *client) = nullptr;
    // Attempts of hosts that are not trusted: five a second each, fifty a second in all, and
    // twenty a second from one network (a /24; loopback's /8 is one), so that a host with many
    // addresses, a local user above all, cannot spend the budget of all the others.
    zu_rate_table_t attempts = zu_rate_table(1000, 5, 50);
    zu_rate_table_t network_attempts = zu_rate_table(1000, 20, UINT32_MAX);
    // Log lines a host that is not trusted can cause: one a minute each, twenty a minute in all.
    zu_rate_table_t asked_log = zu_rate_table(60000, 1, 20);
    zu_rate_table_t dropped_log = zu_rate_table(60000, 1, 20);
    zu_rate_table_t full_log = zu_rate_table(60000, 1, 1);
    // The neighbour table's last answer (peer_mac), kept for a second.
    uint32_t last_peer = 0;
    char last_mac[18] = "";
    int64_t last_ms = 0;
};

static std::string address_text(uint32_t address) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

static bool parse_address(const char *text, uint32_t *address) {
    in_addr parsed{};
    if (!text || inet_pton(AF_INET, text, &parsed) != 1) return false;
    *address = parsed.s_addr;
    return true;
}

static std::string utc_text(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    tm parts{};
    char text[32] = "";
    if (gmtime_r(&t, &parts)) strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

static bool valid_mac(const char *text) {
    unsigned int b[6];
    return strlen(text) == 17 &&
           sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) == 6;
}

// One line "ADDRESS MAC|- YYYY-MM-DDTHH:MM:SSZ"; false when it is not one.
static bool parse_trusted_line(const char *line, zu_trusted_host_t *host) {
    char address[64], mac[64], when[64];
    if (sscanf(line, "%63s %63s %63s", address, mac, when) != 3) return false;
    *host = {};
    if (!parse_address(address, &host->address)) return false;
    if (strcmp(mac, "-") != 0) {
        if (!valid_mac(mac)) return false;
        for (char *c = mac; *c; ++c)
            *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
        memcpy(host->mac, mac, 18);
    }
    tm parts{};
    const char *end = strptime(when, "%Y-%m-%dT%H:%M:%SZ", &parts);
    if (!end || *end != '\0') return false;
    host->approved_at = static_cast<int64_t>(timegm(&parts));
    return true;
}

static void load_trusted(zu_approval_t *approval) {
    approval->trusted.clear();
    zu_file_ptr file(fopen(approval->path.c_str(), "re"));
    if (!file) return;
    char line[512];
    int number = 0;
    while (fgets(line, sizeof line, file.get())) {
        ++number;
        const char *first = line + strspn(line, " \t");
        if (*first == '#' || *first == '\n' || *first == '\0') continue;
        zu_trusted_host_t host;
        if (parse_trusted_line(first, &host))
            approval->trusted.push_back(host);
        else
            LOG_WARN("Ignoring line %d of %s: not \"ADDRESS MAC|- APPROVED_AT\"", number,
                     approval->path.c_str());
    }
    LOG_INFO("Trusted clients: %zu from %s", approval->trusted.size(), approval->path.c_str());
}

// Writes the list into a temporary file beside the target and renames it over the target.
static int save_trusted(zu_approval_t *approval) {
    // Named like the configuration's saves, so that a start removes what a killed save left.
    std::string tmp = approval->path + ".tmpXXXXXX";
    int fd = mkstemp(tmp.data()); // mode 0600
    if (fd < 0) return -1;
    FILE *fp = fdopen(fd, "w");
    if (!fp) {
        close(fd);
        unlink(tmp.c_str());
        return -1;
    }
    bool ok = fputs("# Hosts allowed to control this computer: address, hardware address (- when "
                    "unknown), approval time (UTC).\n",
                    fp) >= 0;
    for (const zu_trusted_host_t &h : approval->trusted)
        ok = fprintf(fp, "%s %s %s\n", address_text(h.address).c_str(), h.mac[0] ? h.mac : "-",
                     utc_text(h.approved_at).c_str()) > 0 &&
             ok;
    ok = fflush(fp) == 0 && fsync(fileno(fp)) == 0 && ok;
    ok = fclose(fp) == 0 && ok;
    if (!ok || rename(tmp.c_str(), approval->path.c_str()) != 0) {
        unlink(tmp.c_str());
        LOG_ERROR("Failed to save the trusted clients file %s", approval->path.c_str());
        return -1;
    }
    return 0;
}

const char *zu_approval_reason(zu_approval_state_t state) {
    switch (state) {
    case ZU_APPROVAL_TRUSTED:
        return "";
    case ZU_APPROVAL_PENDING:
        return "waiting for approval on the desktop";
    case ZU_APPROVAL_DENIED:
        return "denied";
    case ZU_APPROVAL_FULL:
        return "too many requests waiting";
    case ZU_APPROVAL_EXPIRED:
        return "not approved in time";
    }
    return "";
}

static void desktop_answer(void *arg, const char *address, bool allow) {
    auto *approval = static_cast<zu_approval_t *>(arg);
    const char *error = nullptr;
    int result = allow ? zu_approval_approve(approval, address, &error)
                       : zu_approval_deny(approval, address, &error);
    if (result != 0) LOG_WARN("Desktop answer for client %s: %s", address, error);
}

void zu_approval_watch(zu_approval_t *approval, zu_approval_watch_fn watch, void *arg) {
    watcher_t watcher = {watch, arg};
    if (approval && watch &&
        std::find(approval->watchers.begin(), approval->watchers.end(), watcher) ==
            approval->watchers.end())
        approval->watchers.push_back(watcher);
}

void zu_approval_unwatch(zu_approval_t *approval, zu_approval_watch_fn watch, void *arg) {
    if (approval) std::erase(approval->watchers, watcher_t{watch, arg});
}

static void tell_watchers(zu_approval_t *approval, uint32_t peer, zu_approval_state_t state) {
    // A watcher may watch or unwatch while it is told.
    std::vector<watcher_t> watchers = approval->watchers;
    for (const watcher_t &watcher : watchers)
        watcher.watch(watcher.arg, peer, state);
}

// The notification shows the newest request and how many others wait; nothing when none does.
static void update_notification(zu_approval_t *approval) {
    if (approval->pending.empty()) {
        zu_notify_show(approval->notify, nullptr);
        return;
    }
    const zu_pending_host_t &newest = approval->pending.back();
    std::string address = address_text(newest.address);
    zu_notify_request_t request = {address.c_str(), newest.mac, newest.client_type,
                                   newest.client_version,
                                   static_cast<uint32_t>(approval->pending.size() - 1)};
    zu_notify_show(approval->notify, &request);
}

static void arm_expiry(zu_approval_t *approval);

// Drops the requests whose time is over, tells the front ends and shows what is left.
static void expire_cb(evutil_socket_t, short, void *arg) {
    auto *approval = static_cast<zu_approval_t *>(arg);
    int64_t now = zu_now_ms();
    std::vector<uint32_t> expired;
    std::erase_if(approval->pending, [&](const zu_pending_host_t &p) {
        if (p.expires_ms > now) return false;
        expired.push_back(p.address);
        return true;
    });
    for (uint32_t address : expired)
        LOG_INFO("The request of client %s expired without a decision",
                 address_text(address).c_str());
    if (!expired.empty()) update_notification(approval);
    for (uint32_t address : expired)
        tell_watchers(approval, address, ZU_APPROVAL_EXPIRED);
    arm_expiry(approval);
}

static void arm_expiry(zu_approval_t *approval) {
    if (!approval->expiry_timer || approval->pending.empty()) return;
    int64_t first = approval->pending.front().expires_ms;
    for (const zu_pending_host_t &p : approval->pending)
        first = std::min(first, p.expires_ms);
    int64_t wait = std::max<int64_t>(0, first - zu_now_ms()) + 1;
    timeval delay = {static_cast<time_t>(wait / 1000), static_cast<suseconds_t>(wait % 1000 * 1000)};
    evtimer_add(approval->expiry_timer.get(), &delay);
}

zu_approval_t *zu_approval_start(bool enabled, const char *trusted_path, event_base *base,
                                 zu_client_manager_t *clients, int expiry_s,
                                 void (*close)(zu_client_t *)) {
    auto *approval = new (std::nothrow) zu_approval_t();
    if (!approval) return nullptr;
    approval->enabled = enabled;
    approval->clients = clients;
    approval->close = close;
    approval->path = trusted_path ? trusted_path : "";
    approval->expiry_ms = static_cast<int64_t>(expiry_s > 0 ? expiry_s : 300) * 1000;
    if (!approval->path.empty()) load_trusted(approval);
    LOG_INFO("Approval of new clients is %s", enabled ? "on" : "off");
    if (enabled && base) {
        approval->expiry_timer.reset(evtimer_new(base, expire_cb, approval));
        approval->notify = zu_notify_start(base, desktop_answer, approval);
    }
    return approval;
}

void zu_approval_stop(zu_approval_t *approval) {
    if (!approval) return;
    zu_notify_stop(approval->notify);
    delete approval;
}

// The neighbour table's hardware address of the peer, "" when unknown. The last answer is kept
// for a second, so that a burst of attempts from one host reads the table once.
static void peer_mac(zu_approval_t *approval, uint32_t peer, char mac[18]) {
    int64_t now = zu_now_ms();
    if (approval->last_ms == 0 || peer != approval->last_peer || now - approval->last_ms >= 1000) {
        if (zu_neighbour_mac(peer, approval->last_mac) != 0) approval->last_mac[0] = '\0';
        approval->last_peer = peer;
        approval->last_ms = now;
    }
    memcpy(mac, approval->last_mac, 18);
}

// Whether the host is on the trusted list, approval on or not.
static bool on_list(zu_approval_t *approval, uint32_t peer) {
    char mac[18] = "";
    bool looked_up = false;
    for (const zu_trusted_host_t &h : approval->trusted) {
        if (h.mac[0] == '\0') {
            if (h.address == peer) return true;
            continue;
        }
        if (!looked_up) {
            peer_mac(approval, peer, mac);
            looked_up = true;
        }
        if (mac[0] && strcmp(mac, h.mac) == 0) return true;
    }
    return false;
}

static bool is_trusted(zu_approval_t *approval, uint32_t peer) {
    return !approval || !approval->enabled || on_list(approval, peer);
}

bool zu_approval_listed(zu_approval_t *approval, uint32_t peer) {
    if (!approval) return false;
    return on_list(approval, peer);
}

static zu_pending_host_t *find_pending(zu_approval_t *approval, uint32_t address) {
    for (zu_pending_host_t &p : approval->pending)
        if (p.address == address) return &p;
    return nullptr;
}

// Whether the host, by its address or its hardware address, is denied now; forgets denials that
// ran out.
static bool is_denied(zu_approval_t *approval, uint32_t peer, const char *mac) {
    int64_t now = zu_now_ms();
    std::erase_if(approval->denied, [&](const zu_denied_host_t &d) { return d.until_ms <= now; });
    for (const zu_denied_host_t &d : approval->denied)
        if (d.address == peer || (mac[0] && strcmp(d.mac, mac) == 0)) return true;
    return false;
}

bool zu_approval_admit(zu_approval_t *approval, uint32_t peer) {
    if (is_trusted(approval, peer)) return true;
    int64_t now = zu_now_ms();
    if (zu_rate_take(&approval->network_attempts, zu_network_of(peer), now) &&
        zu_rate_take(&approval->attempts, peer, now))
        return true;
    if (zu_rate_take(&approval->dropped_log, peer, zu_now_ms()))
        LOG_WARN("Too many AUTHORIZE attempts from %s; dropping them", address_text(peer).c_str());
    return false;
}

zu_approval_state_t zu_approval_ask(zu_approval_t *approval, uint32_t peer, uint32_t client_type,
                                    uint32_t client_version) {
    if (is_trusted(approval, peer)) return ZU_APPROVAL_TRUSTED;
    std::string text = address_text(peer);
    int64_t now_ms = zu_now_ms();
    // A full list refuses a new host before anything about it is looked up: a flood of addresses
    // costs a scan of the short lists and no more.
    if (approval->pending.size() >= MAX_PENDING && !find_pending(approval, peer) &&
        !is_denied(approval, peer, "")) {
        if (zu_rate_take(&approval->full_log, 0, now_ms))
            LOG_WARN("Refused client %s: %zu requests are waiting for a decision (zuctl clients)",
                     text.c_str(), approval->pending.size());
        return ZU_APPROVAL_FULL;
    }
    char mac[18] = "";
    peer_mac(approval, peer, mac);
    if (is_denied(approval, peer, mac)) {
        LOG_LIMITED(ZU_LOG_DEBUG, text.c_str(), "Refused client %s: denied", text.c_str());
        return ZU_APPROVAL_DENIED;
    }
    zu_pending_host_t *pending = find_pending(approval, peer);
    // A device that asked from another address before (a phone whose address changed): its
    // request moves to the new address and keeps its place.
    if (!pending && mac[0])
        for (zu_pending_host_t &p : approval->pending)
            if (strcmp(p.mac, mac) == 0) {
                LOG_INFO("The request of client %s now comes from %s", address_text(p.address).c_str(),
                         text.c_str());
                p.address = peer;
                pending = &p;
                break;
            }
    bool first = !pending;
    if (!pending) {
        if (approval->pending.size() >= MAX_PENDING) return ZU_APPROVAL_FULL;
        approval->pending.push_back({});
        pending = &approval->pending.back();
        pending->address = peer;
        pending->asked_at = static_cast<int64_t>(time(nullptr));
        pending->expires_ms = now_ms + approval->expiry_ms;
    }
    memcpy(pending->mac, mac, sizeof mac);
    bool changed = pending->client_type != client_type || pending->client_version != client_version;
    pending->client_type = client_type;
    pending->client_version = client_version;
    if (zu_rate_take(&approval->asked_log, peer, now_ms))
        LOG_WARN("Client %s%s%s%s asks to control this computer; approve it with: zuctl clients "
                 "approve %s",
                 text.c_str(), mac[0] ? " (" : "", mac, mac[0] ? ")" : "", text.c_str());
    else
        LOG_LIMITED(ZU_LOG_DEBUG, text.c_str(), "Refused client %s: not approved", text.c_str());
    if (first || changed) update_notification(approval);
    if (first) arm_expiry(approval);
    return ZU_APPROVAL_PENDING;
}

bool zu_approval_trusts(zu_approval_t *approval, uint32_t peer,
                        const zu_authorize_request_t *request) {
    return zu_approval_ask(approval, peer, request ? request->client_type : 0,
                           request ? request->client_version : 0) == ZU_APPROVAL_TRUSTED;
}

static void drop_pending(zu_approval_t *approval, uint32_t address) {
    std::erase_if(approval->pending,
                  [&](const zu_pending_host_t &p) { return p.address == address; });
}

// The address a decision of the user names; false, with the error for the caller, when approval
// is not running or the text is not an IPv4 address.
static bool decision_address(const zu_approval_t *approval, const char *text, uint32_t *address,
                             const char **error) {
    if (!approval) {
        *error = "Approval is not running.";
        return false;
    }
    if (!parse_address(text, address)) {
        *error = "Not an IPv4 address.";
        return false;
    }
    return true;
}

int zu_approval_approve(zu_approval_t *approval, const char *text, const char **error) {
    uint32_t address = 0;
    if (!decision_address(approval, text, &address, error)) return -1;
    zu_pending_host_t *pending = find_pending(approval, address);
    zu_trusted_host_t host = {address, "", static_cast<int64_t>(time(nullptr))};
    if (pending && pending->mac[0])
        memcpy(host.mac, pending->mac, 18);
    else
        peer_mac(approval, address, host.mac);
    drop_pending(approval, address);
    std::erase_if(approval->denied, [&](const zu_denied_host_t &d) {
        return d.address == address || (host.mac[0] && strcmp(d.mac, host.mac) == 0);
    });
    update_notification(approval);
    std::erase_if(approval->trusted, [&](const zu_trusted_host_t &h) {
        return h.address == address || (host.mac[0] && strcmp(h.mac, host.mac) == 0);
    });
    approval->trusted.push_back(host);
    LOG_INFO("Client %s approved%s%s", text, host.mac[0] ? " as " : "", host.mac);
    int saved = save_trusted(approval);
    tell_watchers(approval, address, ZU_APPROVAL_TRUSTED);
    if (saved != 0) {
        *error = "Approved until the server stops; the trusted clients file could not be saved.";
        return -1;
    }
    return 0;
}

int zu_approval_deny(zu_approval_t *approval, const char *text, const char **error) {
    uint32_t address = 0;
    if (!decision_address(approval, text, &address, error)) return -1;
    zu_pending_host_t *pending = find_pending(approval, address);
    if (!pending) {
        *error = "No pending request from this address.";
        return -1;
    }
    zu_denied_host_t denied = {address, "", zu_now_ms() + DENIAL_MS};
    memcpy(denied.mac, pending->mac, sizeof denied.mac);
    drop_pending(approval, address);
    if (approval->denied.size() >= MAX_DENIED)
        approval->denied.erase(
            std::min_element(approval->denied.begin(), approval->denied.end(),
                             [](const zu_denied_host_t &a, const zu_denied_host_t &b) {
                                 return a.until_ms < b.until_ms;
                             }));
    approval->denied.push_back(denied);
    LOG_INFO("Client %s denied", text);
    update_notification(approval);
    tell_watchers(approval, address, ZU_APPROVAL_DENIED);
    return 0;
}

// Closes every session connection of the address, or of a host with one of these hardware
// addresses, through the session's own close path.
static void close_sessions(zu_approval_t *approval, uint32_t address,
                           const std::vector<std::string> &macs) {
    if (!approval->clients || !approval->close) return;
    zu_client_for_each(approval->clients, [&](zu_client_t *c) {
        if (!zu_client_is_open(c) || !c->bev) return;
        bool match = c->peer_ipv4 == address;
        if (!match && !macs.empty()) {
            char mac[18];
            peer_mac(approval, c->peer_ipv4, mac);
            for (const std::string &m : macs)
                if (mac[0] && m == mac) match = true;
        }
        if (!match) return;
        LOG_INFO("Closing the session of client %u: its host's approval was revoked", c->uid);
        approval->close(c);
    });
}

int zu_approval_revoke(zu_approval_t *approval, const char *text, const char **error) {
    uint32_t address = 0;
    if (!decision_address(approval, text, &address, error)) return -1;
    char mac[18];
    peer_mac(approval, address, mac);
    std::vector<std::string> macs;
    size_t before = approval->trusted.size();
    std::erase_if(approval->trusted, [&](const zu_trusted_host_t &h) {
        bool match = h.address == address || (h.mac[0] && mac[0] && strcmp(h.mac, mac) == 0);
        if (match && h.mac[0]) macs.emplace_back(h.mac);
        return match;
    });
    if (approval->trusted.size() == before) {
        *error = "This address is not trusted.";
        return -1;
    }
    drop_pending(approval, address);
    update_notification(approval);
    LOG_INFO("Client %s revoked", text);
    int saved = save_trusted(approval);
    close_sessions(approval, address, macs);
    if (saved != 0) {
        *error = "Revoked until the server stops; the trusted clients file could not be saved.";
        return -1;
    }
    return 0;
}

void zu_approval_write_list(zu_approval_t *approval, zu_mp_writer_t *writer) {
    const std::vector<zu_trusted_host_t> none;
    const std::vector<zu_trusted_host_t> &trusted = approval ? approval->trusted : none;
    zu_mp_start_map(writer, 2);
    zu_mp_write_cstr(writer, "trusted");
    zu_mp_start_array(writer, static_cast<uint32_t>(trusted.size()));
    for (const zu_trusted_host_t &h : trusted) {
        zu_mp_start_map(writer, 3);
        zu_mp_write_cstr(writer, "address");
        zu_mp_write_cstr(writer, address_text(h.address).c_str());
        zu_mp_write_cstr(writer, "mac");
        zu_mp_write_cstr(writer, h.mac);
        zu_mp_write_cstr(writer, "approved_at");
        zu_mp_write_i64(writer, h.approved_at);
    }
    zu_mp_write_cstr(writer, "pending");
    zu_approval_write_pending(approval, writer);
}

void zu_approval_write_pending(zu_approval_t *approval, zu_mp_writer_t *writer) {
    if (!approval) {
        zu_mp_start_array(writer, 0);
        return;
    }
    int64_t now_ms = zu_now_ms();
    int64_t now_s = static_cast<int64_t>(time(nullptr));
    zu_mp_start_array(writer, static_cast<uint32_t>(approval->pending.size()));
    for (const zu_pending_host_t &p : approval->pending) {
        zu_mp_start_map(writer, 6);
        zu_mp_write_cstr(writer, "address");
        zu_mp_write_cstr(writer, address_text(p.address).c_str());
        zu_mp_write_cstr(writer, "mac");
        zu_mp_write_cstr(writer, p.mac);
        zu_mp_write_cstr(writer, "client_type");
        zu_mp_write_u32(writer, p.client_type);
        zu_mp_write_cstr(writer, "client_version");
        zu_mp_write_u32(writer, p.client_version);
        zu_mp_write_cstr(writer, "asked_at");
        zu_mp_write_i64(writer, p.asked_at);
        zu_mp_write_cstr(writer, "expires_at");
        zu_mp_write_i64(writer, now_s + std::max<int64_t>(0, p.expires_ms - now_ms) / 1000);
    }
}
