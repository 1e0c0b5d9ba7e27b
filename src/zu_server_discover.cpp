#include "zu_server_discover.h"

#include "zu_logger.h"
#include "zu_protocol.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

static constexpr size_t PROBE_SIZE = 512;

static zu_discovery_server_t svr = {};
// The responder loops while this is nonzero; stop_discovery_server clears it.
static std::atomic<int32_t> run{1};
static pthread_t g_thread;
// The session port the answers name, set before the thread starts.
static uint16_t g_session_port = 0;
static bool g_thread_started = false;

int create_broadcast_server(uint16_t port, zu_discovery_server_t *state) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        LOG_DEBUG("socket creation failed");
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        LOG_DEBUG("setsockopt (SO_BROADCAST) failed");
        close(fd);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int error = errno;
        LOG_WARN("Failed to bind the discovery listener 0.0.0.0:%u: %s; clients must be given "
                 "this server's address",
                 port, strerror(error));
        close(fd);
        return -1;
    }
    state->sock = fd;
    state->addr = addr;
    return 0;
}

// The port the answer carries: the session port with its two bytes swapped. Clients read the
// answer in this form (the session port's network-order bytes taken as a little-endian number),
// so it is written the same way on every host.
static uint16_t advertised_port() {
    uint16_t port = g_session_port;
    return static_cast<uint16_t>((port << 8) | (port >> 8));
}

// Answers one datagram when it is a single frame whose body starts with the magic.
static void handle_probe(const char *data, size_t length, const sockaddr_in &from,
                         socklen_t from_length) {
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
    response.body.discover_answer = {ZU_DISCOVER_MAGIC, advertised_port()};
    char *frame = nullptr;
    int frame_length = zu_serialize_event(&response, &frame);
    if (frame_length > 0) {
        sendto(svr.sock, frame, static_cast<size_t>(frame_length), 0,
               reinterpret_cast<const sockaddr *>(&from), from_length);
        free(frame);
    }
}

static void *run_loop(void *) {
    // SIGINT belongs to the event loop on the main thread; this thread's blocking receive is not
    // the one to be interrupted by it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    while (run.load() != 0) {
        char data[PROBE_SIZE];
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t received = recvfrom(svr.sock, data, sizeof data, 0,
                                    reinterpret_cast<sockaddr *>(&from), &from_length);
        if (received <= 0) continue; // 0: woken by stop_discovery_server
        handle_probe(data, static_cast<size_t>(received), from, from_length);
    }
    return nullptr;
}

// The socket is bound before the thread starts, so that the result tells whether discovery
// really runs: a taken port or a thread that cannot start is a failure, not a ready responder.
int run_discovery_server(uint16_t session_port) {
    g_session_port = session_port;
    run.store(1);
    if (svr.sock == 0 && create_broadcast_server(ZU_DISCOVERY_PORT, &svr) != 0) {
        LOG_DEBUG("Failed to bind any discovery port");
        return -1;
    }
    LOG_INFO("Discovery server listening on port %d", ZU_DISCOVERY_PORT);
    if (pthread_create(&g_thread, nullptr, run_loop, nullptr) != 0) {
        LOG_ERROR("Failed to start the discovery thread");
        close(svr.sock);
        svr.sock = 0;
        return -1;
    }
    g_thread_started = true;
    return 0;
}

void stop_discovery_server() {
    if (!g_thread_started) return;
    run.store(0);
    // Shutting the socket down wakes the blocked receive (it returns 0), also on a socket that
    // is not connected, where the call itself reports ENOTCONN.
    shutdown(svr.sock, SHUT_RDWR);
    pthread_join(g_thread, nullptr);
    g_thread_started = false;
    close(svr.sock);
    svr.sock = 0;
}
