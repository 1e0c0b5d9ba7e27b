#include "net/discover.h"

#include "core/server_context.h"

#include "core/logger.h"
#include "wire/protocol.h"
#include "core/unique.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

static constexpr size_t PROBE_SIZE = 512;

// The responder's state, owned by the server (server->discovery) from its start to its stop.
struct zu_discovery_t {
    zu_fd_t sock; // while it runs
    // The responder loops while this is set; zu_discover_stop clears it.
    std::atomic<bool> running{true};
    std::thread thread;
    uint16_t session_port = 0; // the port the answers name, set before the thread starts
    // What /status says of discovery; written and read on the main thread only.
    char status[160] = "unavailable: not started";
};

// A broadcast-enabled socket bound to `port` on every local IPv4 address; none on failure.
static zu_fd_t open_broadcast_socket(zu_discovery_t *discovery, uint16_t port) {
    zu_fd_t sock(socket(AF_INET, SOCK_DGRAM, 0));
    if (!sock) {
        LOG_DEBUG("socket creation failed");
        return sock;
    }
    int on = 1;
    if (setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        LOG_DEBUG("setsockopt (SO_BROADCAST) failed");
        return zu_fd_t();
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int error = errno;
        LOG_WARN("Failed to bind the discovery listener 0.0.0.0:%u: %s; clients must be given "
                 "this server's address",
                 port, strerror(error));
        snprintf(discovery->status, sizeof discovery->status, "unavailable: UDP port %u: %s", port,
                 strerror(error));
        return zu_fd_t();
    }
    return sock;
}

// The port the answer carries: the session port with its two bytes swapped. Clients read the
// answer in this form (the session port's network-order bytes taken as a little-endian number),
// so it is written the same way on every host.
static uint16_t advertised_port(const zu_discovery_t *discovery) {
    uint16_t port = discovery->session_port;
    return static_cast<uint16_t>((port << 8) | (port >> 8));
}

// Answers one datagram when it is a single frame whose body starts with the magic.
static void handle_probe(const zu_discovery_t *discovery, const char *data, size_t length,
                         const sockaddr_in &from, socklen_t from_length) {
    zu_event_t request = {};
    if (zu_decode_datagram(reinterpret_cast<const uint8_t *>(data), length, &request) != 0) return;
    // Any decoded body whose first 32-bit number is the magic counts, whatever the type.
    uint32_t first = 0;
    if (request.tag != ZU_BODY_NONE && request.tag != ZU_BODY_TEXT)
        memcpy(&first, &request.body, sizeof first);
    zu_event_release(&request);
    if (first != ZU_DISCOVER_MAGIC) return;
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    LOG_LIMITED(ZU_LOG_DEBUG, address, "Discovery accepted.");
    zu_event_t response = {};
    response.type = DISCOVER;
    response.kind = KIND_RESPONSE;
    response.tag = ZU_BODY_DISCOVER_ANSWER;
    response.body.discover_answer = {ZU_DISCOVER_MAGIC, advertised_port(discovery)};
    char *frame = nullptr;
    int frame_length = zu_serialize_event(&response, &frame);
    zu_malloc_ptr<> owned(frame);
    if (frame_length > 0)
        sendto(discovery->sock.get(), frame, static_cast<size_t>(frame_length), 0,
               reinterpret_cast<const sockaddr *>(&from), from_length);
}

static void run_loop(zu_discovery_t *discovery) {
    // SIGINT belongs to the event loop on the main thread; this thread's blocking receive is not
    // the one to be interrupted by it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    while (discovery->running.load()) {
        char data[PROBE_SIZE];
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t received = recvfrom(discovery->sock.get(), data, sizeof data, 0,
                                    reinterpret_cast<sockaddr *>(&from), &from_length);
        if (received <= 0) continue; // 0: woken by zu_discover_stop
        handle_probe(discovery, data, static_cast<size_t>(received), from, from_length);
    }
}

// The socket is bound before the thread starts, so that the result tells whether discovery
// really runs: a taken port or a thread that cannot start is a failure, not a ready responder.
const char *zu_discover_status(const zu_discovery_t *discovery) {
    return discovery ? discovery->status : "unavailable: not started";
}

int zu_discover_start(zu_server_context_t *server, uint16_t session_port) {
    auto *discovery = new (std::nothrow) zu_discovery_t();
    server->discovery = discovery;
    if (!discovery) return -1;
    discovery->session_port = session_port;
    discovery->sock = open_broadcast_socket(discovery, ZU_DISCOVERY_PORT);
    if (!discovery->sock) {
        LOG_DEBUG("Failed to bind any discovery port");
        return -1;
    }
    LOG_INFO("Discovery server listening on port %d", ZU_DISCOVERY_PORT);
    try {
        discovery->thread = std::thread(run_loop, discovery);
    } catch (const std::system_error &) {
        LOG_ERROR("Failed to start the discovery thread");
        snprintf(discovery->status, sizeof discovery->status,
                 "unavailable: its thread could not start");
        discovery->sock.reset();
        return -1;
    }
    snprintf(discovery->status, sizeof discovery->status, "available");
    return 0;
}

void zu_discover_stop(zu_server_context_t *server) {
    zu_discovery_t *discovery = server->discovery;
    if (!discovery) return;
    if (discovery->thread.joinable()) {
        discovery->running.store(false);
        // Shutting the socket down wakes the blocked receive (it returns 0), also on a socket
        // that is not connected, where the call itself reports ENOTCONN.
        shutdown(discovery->sock.get(), SHUT_RDWR);
        discovery->thread.join();
    }
    delete discovery;
    server->discovery = nullptr;
}
