// Verbs of finding a server and opening a session: discover, hello.
#include "client.h"
#include "verbs.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct found_server_t {
    std::string address;
    uint16_t session_port;
};

std::string address_text(const sockaddr_in &addr) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return text;
}

} // namespace

int verb_discover(const zuctl_options_t *options, int argc, char **argv) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    to.sin_port = htons(ZU_DISCOVERY_PORT);
    bool unicast = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--to") == 0 && i + 1 < argc) {
            if (zuctl_parse_address(argv[++i], ZU_DISCOVERY_PORT, &to) != 0) return 2;
            unicast = true;
        } else {
            fprintf(stderr, "usage: zuctl discover [--to ADDR[:PORT]]\n");
            return 2;
        }
    }
    int fd = zuctl_udp_open();
    if (fd < 0) return 1;
    if (zuctl_udp_send(fd, &to, zuctl_discover_probe()) != 0) {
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
        printf("[");
        for (size_t i = 0; i < found.size(); ++i)
            printf("%s{\"address\":%s,\"session_port\":%u}", i ? "," : "",
                   zuctl_json_string(found[i].address).c_str(), found[i].session_port);
        printf("]\n");
    } else {
        for (const found_server_t &s : found)
            printf("%s:%u\n", s.address.c_str(), s.session_port);
    }
    if (found.empty()) {
        fprintf(stderr, "zuctl: no server answered\n");
        return 1;
    }
    return 0;
}

int verb_hello(const zuctl_options_t *options, int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: zuctl hello HOST[:PORT]\n");
        return 2;
    }
    sockaddr_in server = {};
    if (zuctl_parse_address(argv[1], ZUCTL_SESSION_PORT, &server) != 0) return 2;
    zuctl_session_t session;
    if (zuctl_connect(&session, &server, options->timeout_ms) != 0) return 1;

    zu_authorize_response_t answer;
    int accepted = zuctl_authorize(&session, 1, 2, &answer);
    int64_t rtt_us = accepted == 1 ? zuctl_heartbeat(&session) : -1;
    zuctl_close(&session);
    if (accepted != 1) {
        if (accepted == 0) fprintf(stderr, "zuctl: the server refused the authorization\n");
        free(answer.macs);
        return 1;
    }

    std::string endpoint = address_text(server) + ":" + std::to_string(ntohs(server.sin_port));
    std::string macs = answer.macs ? answer.macs : "";
    free(answer.macs);
    if (options->json) {
        std::string list;
        for (size_t start = 0; !macs.empty() && start <= macs.size();) {
            size_t comma = macs.find(',', start);
            if (comma == std::string::npos) comma = macs.size();
            if (!list.empty()) list += ',';
            list += zuctl_json_string(macs.substr(start, comma - start));
            start = comma + 1;
        }
        printf("{\"server\":%s,\"uid\":%u,\"session_port\":%u,\"command_port\":%u,"
               "\"macs\":[%s],\"display_scale\":%g,\"heartbeat_ms\":",
               zuctl_json_string(endpoint).c_str(), answer.uid, answer.session_port,
               answer.command_port, list.c_str(), static_cast<double>(answer.display_scale));
        if (rtt_us >= 0)
            printf("%.3f}\n", static_cast<double>(rtt_us) / 1000.0);
        else
            printf("null}\n");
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
    return rtt_us >= 0 ? 0 : 1;
}
