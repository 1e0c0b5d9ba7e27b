#include "zu_server_session.h"

#include "input/held.h"
#include "zu_access.h"
#include "zu_client_manager.h"
#include "zu_config.h"
#include "zu_input_worker.h"
#include "zu_logger.h"
#include "zu_protocol.h"
#include "zu_server.h"
#include "zu_server_handler.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>

// TCP keepalive of session connections, in seconds; 0 leaves it off.
static int g_keepalive_s = 30;

static void read_keepalive_setting() {
    const char *text = zu_config_get(&config, "session", "keepalive");
    if (!text) return;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 86400) {
        LOG_WARN("Invalid session keepalive '%s', using %d seconds", text, g_keepalive_s);
        return;
    }
    g_keepalive_s = static_cast<int>(value);
}

// A peer that stops answering (a phone that left the network) is dropped after about twice the
// keepalive time: idle, then three probes a third of it apart. The user timeout bounds the same
// wait when data is waiting to be acknowledged.
static void enable_keepalive(evutil_socket_t fd) {
    if (g_keepalive_s <= 0) return;
    int on = 1, idle = g_keepalive_s, interval = std::max(1, g_keepalive_s / 3), count = 3;
    unsigned user_timeout = static_cast<unsigned>(idle + interval * count) * 1000u;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout) != 0)
        LOG_WARN("Failed to enable keepalive on the session connection: %s", strerror(errno));
}

int run_session_server() {
    read_keepalive_setting();
    evconnlistener *listener = evconnlistener_new_bind(
        svr_context.base, accept_cb, nullptr, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
        reinterpret_cast<sockaddr *>(&svr_context.session_addr), sizeof(sockaddr_in));
    if (!listener) return -1;
    svr_context.session_conn_listener = listener;
    LOG_DEBUG("Session server listening on %s", svr_context.session_listener);
    return 0;
}

void accept_cb(evconnlistener *listener, evutil_socket_t fd, sockaddr *address, int, void *) {
    if (!zu_access_check_peer(address, "session connection")) {
        evutil_closesocket(fd);
        return;
    }
    event_base *base = evconnlistener_get_base(listener);
    bufferevent *bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
    if (!bev) {
        LOG_DEBUG("Error constructing bufferevent!");
        event_base_loopbreak(base);
        return;
    }
    enable_keepalive(fd);
    zu_client_t *client = zu_client_create(&svr_context.clients, fd, bev);
    if (!client) {
        LOG_ERROR("Failed to create client");
        bufferevent_free(bev);
        return;
    }
    // Datagrams are matched against this address; the peer of a connection never changes.
    if (address && address->sa_family == AF_INET)
        client->peer_ipv4 = reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr;
    bufferevent_setcb(bev, conn_readcb, nullptr, conn_eventcb, client);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
}

static zu_event_t *release_held(zu_server_context_t *, zu_client_t *client, bufferevent *,
                                const zu_event_t *) {
    zu_input_release_client(client->uid);
    return nullptr;
}

// Lets go of what the client held, on the input worker behind the client's waiting requests.
static void release_held_input(zu_client_t *client) {
    zu_event_t event = {};
    event.uid = client->uid;
    if (!svr_context.worker ||
        zu_input_worker_submit(svr_context.worker, release_held, client, &event, nullptr) != 0)
        zu_input_release_client(client->uid);
}

// Ends the client's connection: marks the record disconnected, lets go of the keys and buttons the
// client held down, releases the connection (closing the socket) and drops the connection's
// reference.
static void close_client(zu_client_t *client) {
    client->state = ZU_CLIENT_STATE_DISCONNECTED;
    release_held_input(client);
    if (client->bev) {
        bufferevent_free(client->bev);
        client->bev = nullptr;
    }
    zu_client_unref(&svr_context.clients, client);
}

void zu_session_close(bufferevent *bev) {
    if (!bev) return;
    void *arg = nullptr;
    bufferevent_getcb(bev, nullptr, nullptr, nullptr, &arg);
    auto *client = static_cast<zu_client_t *>(arg);
    if (client && client->bev == bev && client->state == ZU_CLIENT_STATE_CONNECTED)
        close_client(client);
    else if (!client || client->bev != bev)
        bufferevent_free(bev);
}

void zu_session_send(bufferevent *bev, zu_event_t *response) {
    char *frame = nullptr;
    int length = zu_serialize_event(response, &frame);
    if (length > 0) {
        evbuffer_add(bufferevent_get_output(bev), frame, static_cast<size_t>(length));
        free(frame);
    }
    zu_free_event(response);
}

void zu_session_resume(zu_client_t *client) {
    if (client->state != ZU_CLIENT_STATE_CONNECTED || !client->bev) return;
    bufferevent_enable(client->bev, EV_READ);
    // Frames buffered before the pause would otherwise wait for the client's next bytes.
    conn_readcb(client->bev, client);
}

void conn_readcb(bufferevent *bev, void *arg) {
    auto *client = static_cast<zu_client_t *>(arg);
    if (!client || client->state != ZU_CLIENT_STATE_CONNECTED) return;
    evbuffer *input = bufferevent_get_input(bev);
    zu_input_worker_t *worker = svr_context.worker;
    for (;;) {
        // A client with too much input waiting is read no further: TCP holds it back until the
        // worker has caught up.
        if (worker && !zu_input_worker_has_room(worker, client)) {
            bufferevent_disable(bev, EV_READ);
            zu_input_worker_pause(worker, client, zu_session_resume);
            return;
        }
        size_t buffered = evbuffer_get_length(input);
        if (buffered < 8) return;
        zu_package_size_t size;
        zu_get_package_size(input, &size);
        if (size.total_size > ZU_MAX_FRAME_SIZE) {
            LOG_WARN("Frame of %u bytes exceeds the limit of %u bytes, closing connection",
                     size.total_size, ZU_MAX_FRAME_SIZE);
            close_client(client);
            return;
        }
        if (buffered < static_cast<uint64_t>(size.total_size) + 4) return;

        evbuffer_drain(input, 8);
        // What is left of this frame after its two lengths; a frame shorter than its own length
        // fields has nothing left.
        size_t rest = size.total_size > 4 ? size.total_size - 4 : 0;
        size_t before = evbuffer_get_length(input);
        zu_event_t event = {};
        if (zu_parse_event(input, &event, &size) != 0) {
            size_t consumed = before - evbuffer_get_length(input);
            if (rest > consumed) evbuffer_drain(input, rest - consumed);
            zu_free_event_param(&event);
            continue;
        }

        zu_client_ref(client);
        zu_event_t *response = process_server_event(&svr_context, bev, &event, client, nullptr);
        // A handler may have closed this connection; then nothing more is written or read here.
        bool open = client->state == ZU_CLIENT_STATE_CONNECTED && client->bev == bev;
        if (response) {
            if (open)
                zu_session_send(bev, response);
            else
                zu_free_event(response);
        }
        zu_free_event_param(&event);
        zu_client_unref(&svr_context.clients, client);
        if (!open) return;
    }
}

void conn_eventcb(bufferevent *bev, short events, void *arg) {
    if (!(events & (BEV_EVENT_EOF | BEV_EVENT_ERROR))) return;
    auto *client = static_cast<zu_client_t *>(arg);
    if (client && client->state == ZU_CLIENT_STATE_CONNECTED)
        close_client(client);
    else if (!client)
        bufferevent_free(bev);
    LOG_DEBUG("Connection closed.");
}
