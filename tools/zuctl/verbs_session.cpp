// Verbs of finding a server and opening a session: discover, hello.
#include "client.h"
#include "report.h"
#include "verbs.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Address and port together identify a server: verb_discover drops an answer only when both match
// one already kept, so two ports on one host stay as two entries.
struct found_server_t {
    std::string address;
    uint16_t session_port;
};

// Gives the dotted form of the address alone, so callers add the port themselves. The buffer
// starts as an empty string, which is what comes back if the conversion fails.
std::string address_text(const sockaddr_in &addr) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return text;
}

// The broadcast address of every IPv4 interface that is up and has one. A host without a default
// route cannot send to 255.255.255.255, and a host with several networks would reach only the
// one of its default route.
std::vector<sockaddr_in> broadcast_addresses() {
    std::vector<sockaddr_in> out;
    ifaddrs *list = nullptr;
    // A failure gives an empty list, which verb_discover reports in the same way as a host with no
    // interface to broadcast on.
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        // ifa_addr can be null for an interface without an address, so it is tested before its
        // family is read. The broadcast field shares storage with the peer address of
        // point-to-point links, so IFF_BROADCAST must be set before it is used.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
            !(i->ifa_flags & IFF_BROADCAST) || !i->ifa_broadaddr)
            continue;
        // Copied by value, because the entry belongs to the list freed below.
        sockaddr_in to = *reinterpret_cast<const sockaddr_in *>(i->ifa_broadaddr);
        if (to.sin_addr.s_addr == 0) continue; // an address added without one
        bool seen = false;
        // Two interfaces on one network share a broadcast address; without this check the probe
        // would go out there twice.
        for (const sockaddr_in &a : out)
            seen = seen || a.sin_addr.s_addr == to.sin_addr.s_addr;
        if (!seen) out.push_back(to);
    }
    freeifaddrs(list);
    return out;
}

} // namespace

int verb_discover(const zuctl_options_t *options, int argc, char **argv) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    to.sin_port = htons(ZU_DISCOVERY_PORT);
    bool unicast = false;
    for (int i = 1; i < argc; ++i) {
        // A trailing --to with no value fails this test and ends in the usage message. Bad
        // arguments return 2, failures at run time return 1.
        if (strcmp(argv[i], "--to") == 0 && i + 1 < argc) {
            if (zuctl_parse_address(argv[++i], ZU_DISCOVERY_PORT, &to) != 0) return 2;
            unicast = true;
        } else {
            zuctl_usage("usage: zuctl discover [--to ADDR[:PORT]]");
            return 2;
        }
    }
    int fd = zuctl_udp_open();
    if (fd < 0) return 1;
    std::vector<sockaddr_in> targets = {to};
    if (!unicast) targets = broadcast_addresses();
    std::string probe = zuctl_discover_probe();
    size_t sent = 0;
    int error = ENETUNREACH;
    for (sockaddr_in &target : targets) {
        // The interface addresses come without the discovery port, so it is filled in here. With
        // --to this writes back the same port.
        target.sin_port = to.sin_port;
        if (sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr *>(&target),
                   sizeof target) == static_cast<ssize_t>(probe.size()))
            ++sent;
        else
            error = errno;
    }
    // One successful send is enough to go on listening. Otherwise the message shows the error of
    // the last failed send.
    if (sent == 0) {
        if (targets.empty())
            zuctl_error("no network interface to broadcast on (give the server with --to ADDR)");
        else
            zuctl_error("cannot send the discovery probe: %s", strerror(error));
        close(fd);
        return 1;
    }
    // Every server on the network may answer a broadcast: listen for the whole time. A probe
    // sent to one address has one answer.
    std::vector<found_server_t> found;
    zuctl_frame_t frame;
    sockaddr_in from = {};
    while (zuctl_udp_receive(fd, options->timeout_ms, &frame, &from) == 1) {
        uint16_t port = 0;
        // A datagram that does not decode is skipped and does not end the wait, even when only one
        // answer is expected.
        if (zuctl_decode_discover_answer(&frame, ntohs(from.sin_port), &port) != 0) continue;
        found_server_t server = {address_text(from), port};
        bool seen = false;
        for (const found_server_t &s : found)
            seen = seen || (s.address == server.address && s.session_port == port);
        if (!seen) found.push_back(server);
        if (unicast) break;
    }
    close(fd);

    if (options->json) {
        std::string list;
        // The comma goes before each entry but the first. With no servers the list stays empty and
        // the output is [], still followed by the error and exit status 1 below.
        for (size_t i = 0; i < found.size(); ++i)
            list += (i ? ",{\"address\":" : "{\"address\":") +
                    zuctl_json_string(found[i].address) +
                    ",\"session_port\":" + std::to_string(found[i].session_port) + "}";
        zuctl_out("[%s]\n", list.c_str());
    } else {
        for (const found_server_t &s : found)
            printf("%s:%u\n", s.address.c_str(), s.session_port);
    }
    if (found.empty()) {
        zuctl_error("no server answered");
        return 1;
    }
    return 0;
}

// Runs one short session: connect, authorize, heartbeat, close. Printing starts only after the
// close and needs an accepted authorization.
int verb_hello(const zuctl_options_t *options, int argc, char **argv) {
    if (argc != 2) {
        zuctl_usage("usage: zuctl hello HOST[:PORT]");
        return 2;
    }
    sockaddr_in server = {};
    if (zuctl_parse_address(argv[1], ZUCTL_SESSION_PORT, &server) != 0) return 2;
    zuctl_session_t session;
    if (zuctl_connect(&session, &server, options->timeout_ms) != 0) return 1;

    zu_authorize_response_t answer;
    std::string macs;
    int accepted = zuctl_authorize(&session, 1, 2, &answer, &macs);
    // The heartbeat is tried only in an accepted session. A negative value stands for no measured
    // time and is printed as null or "no answer".
    int64_t rtt_us = accepted == 1 ? zuctl_heartbeat(&session) : -1;
    // Closed before the result is checked, so the refused path releases the session too.
    zuctl_close(&session);
    if (accepted != 1) return 1;

    std::string endpoint = address_text(server) + ":" + std::to_string(ntohs(server.sin_port));
    if (options->json) {
        std::string list;
        // Splits at commas. For "a,b" (size 3) the first pass takes "a" and sets start to 2; the
        // second finds no comma, takes "b" and sets start to 4, which ends the loop. The empty
        // test is needed because an empty string would otherwise yield one empty entry.
        for (size_t start = 0; !macs.empty() && start <= macs.size();) {
            size_t comma = macs.find(',', start);
            if (comma == std::string::npos) comma = macs.size();
            if (!list.empty()) list += ',';
            list += zuctl_json_string(macs.substr(start, comma - start));
            start = comma + 1;
        }
        zuctl_out("{\"server\":%s,\"uid\":%u,\"session_port\":%u,\"command_port\":%u,"
               "\"macs\":[%s],\"display_scale\":%g,\"heartbeat_ms\":",
               zuctl_json_string(endpoint).c_str(), answer.uid, answer.session_port,
               answer.command_port, list.c_str(), static_cast<double>(answer.display_scale));
        // The object is closed here because its last value is either a number or null.
        // Microseconds become milliseconds: 1234 prints as 1.234.
        if (rtt_us >= 0)
            zuctl_out("%.3f}\n", static_cast<double>(rtt_us) / 1000.0);
        else
            zuctl_out("null}\n");
    } else {
        printf("server         %s\n", endpoint.c_str());
        printf("uid            %u\n", answer.uid);
        printf("session port   %u\n", answer.session_port);
        printf("command port   %u\n", answer.command_port);
        printf("MAC addresses  %s\n", macs.empty() ? "none" : macs.c_str());
        printf("display scale  %g\n", static_cast<double>(answer.display_scale));
        if (rtt_us >= 0)
            printf("heartbeat      %.3f ms\n", static_cast<double>(rtt_us) / 1000.0);
        else
            printf("heartbeat      no answer\n");
    }
    // A missing heartbeat answer gives status 1 even though the session details were printed.
    return rtt_us >= 0 ? 0 : 1;
}
