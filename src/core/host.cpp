/*
 * Asks the kernel about network interfaces, the addresses at the ends of a socket and the user
 * behind a local connection, and works out the display scale. The two interface listings walk the
 * same getifaddrs list with different filters, one for link-layer entries and one for IPv4. The
 * own-user check first requires a loopback peer and only then asks the socket table for its owner.
 * Binary addresses and ports stay in network byte order, also when compared, and are converted
 * only for text and for the loopback test.
 */
#include "core/host.h"

#include "platform/zu_display.h"
#include "core/unique.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

char *zu_get_macs_csv() {
    struct ifaddrs *first = nullptr;
    if (getifaddrs(&first) != 0) return nullptr;
    std::unique_ptr<ifaddrs, zu_release_with<freeifaddrs>> list(first);
    std::string text;
    for (struct ifaddrs *ifa = list.get(); ifa; ifa = ifa->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is tested before its
        // family is read. Hardware addresses come in the AF_PACKET entries.
        if (!ifa->ifa_addr || (ifa->ifa_flags & IFF_LOOPBACK) ||
            ifa->ifa_addr->sa_family != AF_PACKET)
            continue;
        const auto *ll = reinterpret_cast<const struct sockaddr_ll *>(ifa->ifa_addr);
        // Other link types have addresses of other lengths; six bytes make 17 characters, which
        // with the terminator fill mac exactly.
        if (ll->sll_halen != 6) continue;
        const unsigned char *a = ll->sll_addr;
        if ((a[0] | a[1] | a[2] | a[3] | a[4] | a[5]) == 0) continue;
        char mac[18];
        snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
                 a[5]);
        if (!text.empty()) text += ',';
        text += mac;
    }
    // The copy comes from strdup, so the caller releases it with free.
    return text.empty() ? nullptr : strdup(text.c_str());
}

float zu_primary_scale() {
    const char *env = getenv("TW_DISPLAY_SCALE");
    if (env && *env) {
        char *end = nullptr;
        double value = strtod(env, &end);
        // Text without a leading number leaves end at env and is refused, while "1.5x" counts as
        // 1.5. The test after the cast refuses a value such as 1e-60, which is positive as a
        // double but 0 as a float.
        if (end != env && std::isfinite(value) && value > 0 && static_cast<float>(value) > 0)
            return static_cast<float>(value);
    }
    zu_display_widths_t widths;
    // Zero points would divide by zero, so this falls back to 1. Otherwise 3840 pixels over 1920
    // points give 2.0.
    if (!zu_display_main_widths(&widths) || widths.points == 0) return 1.0f;
    float scale = static_cast<float>(widths.pixels) / static_cast<float>(widths.points);
    return scale > 0 && std::isfinite(scale) ? scale : 1.0f;
}

void zu_get_peer_addr(int fd, char *buf, size_t size) {
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
        // With a size of 0 there is no room even for a terminator, so the buffer is left alone.
        if (size == 0) return;
        snprintf(buf, size, "%s", "unknown");
        return;
    }
    if (addr.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(&addr);
        inet_ntop(AF_INET, &in->sin_addr, buf, static_cast<socklen_t>(size));
    }
}

int zu_format_local_addr(int fd, char *buf, size_t size) {
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    if (!buf || size == 0 || getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0)
        return -1;
    char host[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(&addr);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        snprintf(buf, size, "%s:%u", host, ntohs(in->sin_port));
    } else if (addr.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        // The brackets keep the colons of the IPv6 address apart from the one before the port.
        snprintf(buf, size, "[%s]:%u", host, ntohs(in6->sin6_port));
    } else {
        return -1;
    }
    return 0;
}

int zu_neighbour_mac(uint32_t address, char mac[18], const char *table) {
    // The "e" in the mode closes the file on exec, so a child process does not inherit it.
    zu_file_ptr file(fopen(table ? table : "/proc/net/arp", "re"));
    if (!file) return -1;
    char line[256];
    int result = -1;
    // "IP address  HW type  Flags  HW address  Mask  Device"; the first line is the heading.
    while (result != 0 && fgets(line, sizeof line, file.get())) {
        char ip[64], type[16], flags[16], hw[64];
        // The heading also yields four words, but its first, "IP", is no address and inet_pton
        // refuses it below. Each width is one less than its array, leaving room for the
        // terminator.
        if (sscanf(line, "%63s %15s %15s %63s", ip, type, flags, hw) != 4) continue;
        in_addr parsed{};
        if (inet_pton(AF_INET, ip, &parsed) != 1 || parsed.s_addr != address) continue;
        unsigned long f = strtoul(flags, nullptr, 16);
        unsigned int b[6];
        // Bit 0x2 is the kernel's mark for a completed entry. The length must be 17, six pairs and
        // five colons, because sscanf alone would accept trailing text. A refused line does not
        // end the search, as a later line may hold the same address on another device.
        if (!(f & 0x2) || strlen(hw) != 17 ||
            sscanf(hw, "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6 ||
            (b[0] | b[1] | b[2] | b[3] | b[4] | b[5]) == 0)
            continue;
        snprintf(mac, 18, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
        result = 0;
    }
    return result;
}

int zu_local_peer_uid(int fd, uint32_t *uid) {
    // An IPv6 address is cut to fit these structures, but its family still arrives and fails the
    // test below.
    sockaddr_in local{}, peer{};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_length) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length) != 0 ||
        local.sin_family != AF_INET || peer.sin_family != AF_INET)
        return -1;
    zu_fd_t diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) return -1;
    timeval patience = {1, 0}; // the kernel answers at once; never hang the loop on it
    setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

    // One exact lookup: the socket whose own end is the peer's and whose other end is ours.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.header.nlmsg_seq = 1;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0u;
    // The ends are swapped on purpose. If fd is the server's end at port 8080 and the client uses
    // port 50000, the wanted entry is the client's own socket, with source 50000 and destination
    // 8080. Asking the other way round would find this server's socket and its own user.
    ask.request.id.idiag_sport = peer.sin_port;
    ask.request.id.idiag_dport = local.sin_port;
    ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    ask.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    // No cookie is known beforehand, so the kernel is told to match on addresses and ports alone.
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The port id stays 0, which addresses the message to the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diag.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof ask))
        return -1;
    // The reply is read in place as netlink headers, so the buffer needs their alignment.
    alignas(nlmsghdr) char answer[8192];
    ssize_t got = recv(diag.get(), answer, sizeof answer, 0);
    // A timeout also ends here, since recv then gives -1.
    if (got <= 0) return -1;
    auto *header = reinterpret_cast<nlmsghdr *>(answer);
    for (auto length = static_cast<unsigned>(got); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return -1; // NLMSG_ERROR: no such socket
        const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
        // All four values are compared again, so the uid is taken only from the exact connection
        // asked for and not, say, from a listener on the same port.
        if (found->id.idiag_sport != peer.sin_port || found->id.idiag_dport != local.sin_port ||
            found->id.idiag_src[0] != peer.sin_addr.s_addr ||
            found->id.idiag_dst[0] != local.sin_addr.s_addr)
            continue;
        *uid = found->idiag_uid;
        return 0;
    }
    return -1;
}

bool zu_peer_is_own_user(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || (ntohl(peer.sin_addr.s_addr) & 0xff000000u) != 0x7f000000u)
        return false;
    uint32_t owner = 0;
    // A failed lookup counts as a foreign user, so an owner that cannot be determined never
    // passes.
    return zu_local_peer_uid(fd, &owner) == 0 && owner == static_cast<uint32_t>(geteuid());
}

std::vector<zu_host_address_t> zu_host_addresses() {
    std::vector<zu_host_address_t> addresses;
    struct ifaddrs *first = nullptr;
    if (getifaddrs(&first) != 0) return addresses;
    std::unique_ptr<ifaddrs, zu_release_with<freeifaddrs>> list(first);
    for (struct ifaddrs *ifa = list.get(); ifa; ifa = ifa->ifa_next) {
        // An interface that holds several IPv4 addresses has one entry for each, so its name can
        // appear more than once in the result.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !(ifa->ifa_flags & IFF_UP) ||
            (ifa->ifa_flags & IFF_LOOPBACK))
            continue;
        zu_host_address_t a{};
        a.ipv4 = reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr)->sin_addr.s_addr;
        snprintf(a.interface, sizeof a.interface, "%s", ifa->ifa_name ? ifa->ifa_name : "?");
        inet_ntop(AF_INET, &a.ipv4, a.address, sizeof a.address);
        addresses.push_back(a);
    }
    return addresses;
}
