/*
 * Holds back typing while clients of the display server are slow to read their events, judged by
 * the unread bytes the kernel reports for the server's sockets. ni_pace_begin records a baseline
 * per connection, and later waits compare fresh figures with it, so it has to run before the first
 * step. The baselines and the usable flag live in the caller's ni_pace_t. Where the kernel gives
 * no figures, waiting ends at once with success, so pacing is a help and not a condition for
 * typing.
 */
#include "pace.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {
// One server-side connection in one snapshot; the inode number links it to its baseline in later
// snapshots.
struct conn_t {
    uint32_t ino;
    uint32_t charged; // bytes of the display server's end not yet read by its client
    uint32_t sndbuf;
};
} // namespace

// The socket addresses the display servers of this session listen on, as the kernel names them
// (an abstract name starts with a NUL).
static std::vector<std::string> display_sockets() {
    std::vector<std::string> names;
    const char *wayland = getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) {
        const char *runtime = getenv("XDG_RUNTIME_DIR");
        // An absolute WAYLAND_DISPLAY is the path itself; a plain name such as wayland-0 needs
        // XDG_RUNTIME_DIR in front and is left out without it.
        if (wayland[0] == '/')
            names.emplace_back(wayland);
        else if (runtime && *runtime)
            names.push_back(std::string(runtime) + "/" + wayland);
    }
    const char *x = getenv("DISPLAY");
    // Only local displays have a Unix socket to look up; host:0 is skipped. Both accepted forms
    // contain a colon, so the strchr below cannot return null.
    if (x && (x[0] == ':' || strncmp(x, "unix:", 5) == 0)) {
        const char *number = strchr(x, ':') + 1;
        // Stops at the screen suffix: ":1.0" leaves "1" and the path /tmp/.X11-unix/X1.
        size_t digits = strspn(number, "0123456789");
        if (digits > 0) {
            std::string path = "/tmp/.X11-unix/X" + std::string(number, digits);
            names.push_back(path);
            names.push_back(std::string(1, '\0') + path);
        }
    }
    return names;
}

// The established connections of those listeners, with what each end carries; false when the
// kernel does not answer.
static bool display_connections(const std::vector<std::string> &names, std::vector<conn_t> *out) {
    // Callers reuse the vector between polls, so old figures must go first. After a false return
    // it may hold part of a dump and must not be used.
    out->clear();
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_UNIX;
    // Unix sockets share TCP's state numbers, so this mask leaves out the listeners themselves.
    message.request.udiag_states = 1u << TCP_ESTABLISHED;
    message.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_MEMINFO;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool ok = sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel),
                     sizeof kernel) == static_cast<ssize_t>(sizeof message);
    alignas(nlmsghdr) char buffer[32768];
    bool done = !ok;
    while (!done) {
        pollfd p = {fd, POLLIN, 0};
        // The timeout keeps an unanswered request from blocking the typing thread for good.
        if (poll(&p, 1, 1000) <= 0) {
            ok = false;
            break;
        }
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        auto *h = reinterpret_cast<nlmsghdr *>(buffer);
        // One datagram can carry many messages and a dump can span several datagrams; only a DONE
        // or ERROR message ends the outer loop.
        for (auto left = static_cast<unsigned>(n); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                ok = h->nlmsg_type == NLMSG_DONE;
                done = true;
                break;
            }
            auto *msg = static_cast<unix_diag_msg *>(NLMSG_DATA(h));
            auto *attr = reinterpret_cast<rtattr *>(msg + 1);
            int attr_left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
            std::string name;
            const uint32_t *meminfo = nullptr;
            for (; RTA_OK(attr, attr_left); attr = RTA_NEXT(attr, attr_left)) {
                const char *data = static_cast<const char *>(RTA_DATA(attr));
                size_t size = RTA_PAYLOAD(attr);
                if (attr->rta_type == UNIX_DIAG_NAME) {
                    name.assign(data, size);
                    // A path may come with its closing NUL, which would spoil the comparison with
                    // the wanted name. An abstract name starts with NUL and keeps its full length.
                    if (!name.empty() && name[0] != '\0') name.resize(strnlen(data, size));
                } else if (attr->rta_type == UNIX_DIAG_MEMINFO &&
                           size >= sizeof(uint32_t) * (SK_MEMINFO_SNDBUF + 1)) {
                    // Points into the receive buffer, so the values must be copied out before the
                    // next recv.
                    meminfo = reinterpret_cast<const uint32_t *>(data);
                }
            }
            // An accepted socket carries its listener's address while a client's end is normally
            // unnamed, so this keeps the server's ends.
            if (!meminfo || name.empty()) continue;
            for (const std::string &want : names)
                if (name == want)
                    out->push_back({msg->udiag_ino, meminfo[SK_MEMINFO_WMEM_ALLOC],
                                    meminfo[SK_MEMINFO_SNDBUF]});
        }
    }
    close(fd);
    return ok;
}

// False leaves usable unset, which makes each later wait return 0 immediately.
bool ni_pace_begin(ni_pace_t *pace) {
    pace->base.clear();
    pace->usable = false;
    std::vector<std::string> names = display_sockets();
    std::vector<conn_t> conns;
    if (names.empty() || !display_connections(names, &conns)) return false;
    for (const conn_t &c : conns)
        pace->base[c.ino] = c.charged;
    pace->usable = true;
    return true;
}

// How far the most behind connection is over its allowance; 0 when none is.
static uint32_t most_behind(ni_pace_t *pace, const std::vector<conn_t> &conns) {
    uint32_t worst = 0;
    for (const conn_t &c : conns) {
        auto it = pace->base.find(c.ino);
        // A client that connects during typing starts from its present backlog, so it counts as
        // not behind.
        if (it == pace->base.end()) it = pace->base.emplace(c.ino, c.charged).first; // new client
        // The baseline only ever sinks, which also keeps the unsigned subtraction below from
        // wrapping.
        if (c.charged < it->second) it->second = c.charged;
        // With a baseline of 4096, 40000 bytes charged and a send buffer of 212992, growth is
        // 35904 and the allowance 26624, so the connection is 9280 over.
        uint32_t grown = c.charged - it->second, allowance = c.sndbuf / 8;
        if (grown > allowance && grown - allowance > worst) worst = grown - allowance;
    }
    return worst;
}

// Returns 0 once no connection is over its allowance, or -1 when the backlog stops shrinking for
// stall_ms. The limit is on time without progress, so a slow but steady client may take longer in
// total.
int ni_pace_wait(ni_pace_t *pace, int stall_ms) {
    if (!pace->usable) return 0;
    std::vector<std::string> names = display_sockets();
    std::vector<conn_t> conns;
    using clock = std::chrono::steady_clock;
    // The highest value makes the first measurement count as progress.
    uint32_t last = UINT32_MAX;
    clock::time_point progress = clock::now();
    while (true) {
        if (!display_connections(names, &conns)) return 0; // nothing to go by: do not hold up
        uint32_t behind = most_behind(pace, conns);
        if (behind == 0) return 0;
        // Compared with the previous poll, not the lowest so far: 9000, 9500, 9200 restarts the
        // clock at the last one.
        if (behind < last) progress = clock::now();
        last = behind;
        if (clock::now() - progress > std::chrono::milliseconds(stall_ms)) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Acts only when typed is a multiple of NI_TEXT_RUN, zero included. A failed sync gives -1 and a
// stalled client NI_TEXT_STALLED, so callers can tell the two apart.
int ni_pace_step(ni_pace_t *pace, size_t typed, bool (*sync)(void *), void *context) {
    if (typed % NI_TEXT_RUN != 0) return 0;
    // Sync comes before measuring, so that input still on its way to the server is not missed; a
    // null sync skips this.
    if (sync && !sync(context)) return -1;
    return ni_pace_wait(pace, NI_TEXT_STALL_MS) == 0 ? 0 : NI_TEXT_STALLED;
}
