#include "net/session.h"
#include "net/session_internal.h"

#include "input/held.h"
#include "access/access.h"
#include "access/approval.h"
#include "core/clients.h"
#include "core/host.h"
#include "core/config.h"
#include "input/worker.h"
#include "net/listener.h"
#include "core/logger.h"
#include "wire/protocol.h"
#include "core/server_context.h"
#include "handlers/dispatch.h"
#include "core/settings.h"
#include "core/unique.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <initializer_list>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <unordered_map>

// What a connection may cost before it has authorized: frames far larger than AUTHORIZE,
// HEARTBEAT or DISCOVER are refused, it has a deadline, and the connections waiting for their
// authorization are bounded per host, per network and in all. Hosts the server recognises (the
// server's own user on loopback, approved hosts) count only against their own host's bound, so
// strangers can never fill the room they need; when a bound is reached, the oldest waiting
// connection within it is closed for the new one. Authorized clients keep the frame limit of the
// protocol.
static constexpr uint32_t UNAUTHORIZED_FRAME_SIZE = 4096;
static constexpr int64_t AUTHORIZE_DEADLINE_MS = 10000;
static constexpr uint32_t WAITING_PER_HOST = 32;
static constexpr uint32_t WAITING_PER_NETWORK = 64;
static constexpr uint32_t WAITING_IN_ALL = 256;
static constexpr uint32_t DEFAULT_MAX_CONNECTIONS = 512;
// Closing a connection that held at least this much input or output gives the memory back to the
// system soon after (at most once a second), so that a burst does not leave the process large.
static constexpr size_t TRIM_AFTER_BYTES = 64 * 1024;

namespace {
struct waiting_t {
    uint32_t uid;
    int64_t deadline_ms;
};
// A connection waiting for its authorization.
struct waiter_t {
    uint32_t ipv4;
    bool recognised; // counts only against its host's bound
};
} // namespace

// The session front end's state, owned by the server (its start makes it, its stop destroys it).
struct zu_session_t {
    zu_server_context_t *server;
    uint32_t max_connections = DEFAULT_MAX_CONNECTIONS;
    int keepalive_s = 30; // TCP keepalive of session connections, in seconds; 0 leaves it off
    uint32_t open = 0;
    // Connections waiting for their authorization by uid; their count per address, and of the
    // strangers among them per network and in all.
    std::unordered_map<uint32_t, waiter_t> waiting;
    std::unordered_map<uint32_t, uint32_t> waiting_per_host;
    std::unordered_map<uint32_t, uint32_t> strangers_per_network;
    uint32_t strangers = 0;
    // Deadlines in accept order, which is also their order; entries whose connection has
    // authorized or closed are skipped when they come up.
    std::deque<waiting_t> deadlines;
    zu_event_ptr deadline_timer;
    zu_event_ptr trim_timer;
    // The listener, its accept back-off removed when it is released; declared last, so that it
    // goes first.
    std::unique_ptr<evconnlistener, zu_release_with<zu_listener_free>> listener;
};

namespace {
// The peer address of a connection as text, set as the logger's peer while it lives.
struct peer_scope_t {
    char text[INET_ADDRSTRLEN] = "";
    explicit peer_scope_t(uint32_t ipv4) {
        if (ipv4) inet_ntop(AF_INET, &ipv4, text, sizeof text);
        zu_logger_set_peer(text);
    }
    ~peer_scope_t() { zu_logger_set_peer(nullptr); }
    peer_scope_t(const peer_scope_t &) = delete;
    peer_scope_t &operator=(const peer_scope_t &) = delete;
};
} // namespace

// Releases the waiting place of a connection; nothing when it holds none.
static void stop_waiting(zu_session_t *session, uint32_t uid) {
    auto found = session->waiting.find(uid);
    if (found == session->waiting.end()) return;
    const waiter_t &waiter = found->second;
    auto host = session->waiting_per_host.find(waiter.ipv4);
    if (host != session->waiting_per_host.end() && --host->second == 0)
        session->waiting_per_host.erase(host);
    if (!waiter.recognised) {
        auto network = session->strangers_per_network.find(zu_network_of(waiter.ipv4));
        if (network != session->strangers_per_network.end() && --network->second == 0)
            session->strangers_per_network.erase(network);
        if (session->strangers > 0) session->strangers--;
    }
    session->waiting.erase(found);
}

static void start_waiting(zu_session_t *session, uint32_t uid, uint32_t ipv4, bool recognised) {
    session->waiting[uid] = {ipv4, recognised};
    session->waiting_per_host[ipv4]++;
    if (!recognised) {
        session->strangers_per_network[zu_network_of(ipv4)]++;
        session->strangers++;
    }
}

static uint32_t count_of(const std::unordered_map<uint32_t, uint32_t> &counts, uint32_t key) {
    auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

static void arm_deadline_timer(zu_session_t *session) {
    if (session->deadlines.empty() || !session->deadline_timer ||
        evtimer_pending(session->deadline_timer.get(), nullptr))
        return;
    int64_t wait = session->deadlines.front().deadline_ms - zu_now_ms();
    if (wait < 0) wait = 0;
    timeval delay = {static_cast<time_t>(wait / 1000),
                     static_cast<suseconds_t>(wait % 1000 * 1000)};
    evtimer_add(session->deadline_timer.get(), &delay);
}

// Keeps the deadlines in their order.
static void add_deadline(zu_session_t *session, waiting_t waiting) {
    auto at = std::upper_bound(
        session->deadlines.begin(), session->deadlines.end(), waiting.deadline_ms,
        [](int64_t deadline, const waiting_t &w) { return deadline < w.deadline_ms; });
    session->deadlines.insert(at, waiting);
}

static void close_client(zu_client_t *client);
static void read_cb(bufferevent *bev, void *arg);

// Closes the connections whose deadline has passed without an authorization.
static void deadline_cb(evutil_socket_t, short, void *arg) {
    auto *session = static_cast<zu_session_t *>(arg);
    int64_t now = zu_now_ms();
    while (!session->deadlines.empty() && session->deadlines.front().deadline_ms <= now) {
        uint32_t uid = session->deadlines.front().uid;
        session->deadlines.pop_front();
        if (!session->waiting.count(uid)) continue;
        zu_client_t *client = zu_client_find_by_uid(&session->server->clients, uid);
        if (!client || zu_client_is_authorized(client)) {
            stop_waiting(session, uid);
            continue;
        }
        // An AUTHORIZE that waits for the user's decision keeps its connection open meanwhile.
        if (client->authorize_wait_until_ms > now) {
            add_deadline(session, {uid, client->authorize_wait_until_ms + 1000});
            continue;
        }
        peer_scope_t peer(client->peer_ipv4);
        LOG_LIMITED(ZU_LOG_INFO, peer.text,
                    "Closing connection of client %u from %s: not authorized within %d s", uid,
                    peer.text, static_cast<int>(AUTHORIZE_DEADLINE_MS / 1000));
        close_client(client);
    }
    arm_deadline_timer(session);
}

static void trim_cb(evutil_socket_t, short, void *) {
    malloc_trim(0);
}

// Reads `[session] max_connections`; a value that is not a positive number keeps the default.
static void read_max_connections(zu_session_t *session) {
    session->max_connections = DEFAULT_MAX_CONNECTIONS;
    const char *text = zu_config_get(&session->server->config, "session", "max_connections");
    if (!text) return;
    long value = 0;
    if (zu_setting_number(text, 1, 1000000, &value)) {
        session->max_connections = static_cast<uint32_t>(value);
        return;
    }
    LOG_WARN("Invalid session max_connections '%s', using %u", text, DEFAULT_MAX_CONNECTIONS);
}

static void read_keepalive_setting(zu_session_t *session) {
    const char *text = zu_config_get(&session->server->config, "session", "keepalive");
    if (!text) return;
    long value = 0;
    if (!zu_setting_number(text, 0, 86400, &value)) {
        LOG_WARN("Invalid session keepalive '%s', using %d seconds", text, session->keepalive_s);
        return;
    }
    session->keepalive_s = static_cast<int>(value);
}

// A peer that stops answering (a phone that left the network) is dropped after about twice the
// keepalive time: idle, then three probes a third of it apart. The user timeout bounds the same
// wait when data is waiting to be acknowledged.
static void enable_keepalive(const zu_session_t *session, evutil_socket_t fd) {
    if (session->keepalive_s <= 0) return;
    int on = 1, idle = session->keepalive_s, interval = std::max(1, session->keepalive_s / 3),
        count = 3;
    unsigned user_timeout = static_cast<unsigned>(idle + interval * count) * 1000u;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout) != 0)
        LOG_WARN("Failed to enable keepalive on the session connection: %s", strerror(errno));
}

static void accept_cb(evconnlistener *listener, evutil_socket_t fd, sockaddr *address, int socklen,
                      void *arg);

zu_session_t *zu_session_create(zu_server_context_t *server) {
    auto *session = new (std::nothrow) zu_session_t();
    if (!session) return nullptr;
    session->server = server;
    session->deadline_timer.reset(evtimer_new(server->base, deadline_cb, session));
    session->trim_timer.reset(evtimer_new(server->base, trim_cb, nullptr));
    if (!session->deadline_timer || !session->trim_timer) {
        delete session;
        return nullptr;
    }
    return session;
}

void zu_session_destroy(zu_session_t *session) {
    delete session;
}

int zu_session_start(zu_server_context_t *server) {
    zu_session_t *session = zu_session_create(server);
    if (!session) return -1;
    server->session = session;
    read_keepalive_setting(session);
    read_max_connections(session);
    session->listener.reset(evconnlistener_new_bind(
        server->base, accept_cb, session, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
        reinterpret_cast<sockaddr *>(&server->session_addr), sizeof(sockaddr_in)));
    if (!session->listener) {
        int error = errno;
        LOG_ERROR("Failed to bind the session listener %s: %s",
                  session->server->session_listener.get(), strerror(error));
        return -1;
    }
    if (zu_listener_guard(session->listener.get(), "session") != 0) return -1;
    // A listener without a port got one from the system; answers name that one.
    evutil_socket_t fd = evconnlistener_get_fd(session->listener.get());
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) == 0)
        session->server->session_addr.sin_port = bound.sin_port;
    char address[64] = "?";
    zu_format_local_addr(fd, address, sizeof address);
    LOG_INFO("Session server listening on %s", address);
    return 0;
}

void zu_session_stop(zu_server_context_t *server) {
    zu_session_destroy(server->session);
    server->session = nullptr;
}

// Closes the oldest connection still waiting for its authorization among those `within` picks;
// false when there is none.
template <typename Within>
static bool evict_oldest(zu_session_t *session, Within &&within, const char *bound) {
    for (const waiting_t &entry : session->deadlines) {
        auto found = session->waiting.find(entry.uid);
        if (found == session->waiting.end() || !within(found->second)) continue;
        zu_client_t *client = zu_client_find_by_uid(&session->server->clients, entry.uid);
        if (!client) {
            stop_waiting(session, entry.uid);
            return true;
        }
        peer_scope_t peer(client->peer_ipv4);
        LOG_LIMITED(ZU_LOG_WARN, peer.text,
                    "Closing connection of client %u from %s: the oldest waiting for "
                    "authorization, %s",
                    entry.uid, peer.text, bound);
        close_client(client);
        return true;
    }
    return false;
}

// Whether one more connection from this address may be opened: makes room among the connections
// waiting for authorization when a bound is reached. Logs the refusal when not.
static bool admit(zu_session_t *session, uint32_t ipv4, bool recognised) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &ipv4, text, sizeof text);
    if (session->open >= session->max_connections) {
        LOG_LIMITED(ZU_LOG_WARN, text,
                    "Refused connection from %s: %u connections open (session max_connections)",
                    text, session->open);
        return false;
    }
    bool room = true;
    if (count_of(session->waiting_per_host, ipv4) >= WAITING_PER_HOST)
        room = evict_oldest(
            session, [&](const waiter_t &w) { return w.ipv4 == ipv4; }, "its host has 32 waiting");
    uint32_t network = zu_network_of(ipv4);
    if (room && !recognised &&
        count_of(session->strangers_per_network, network) >= WAITING_PER_NETWORK)
        room = evict_oldest(
            session,
            [&](const waiter_t &w) { return !w.recognised && zu_network_of(w.ipv4) == network; },
            "its network has 64 waiting");
    if (room && !recognised && session->strangers >= WAITING_IN_ALL)
        room = evict_oldest(
            session, [](const waiter_t &w) { return !w.recognised; }, "256 are waiting in all");
    if (!room)
        LOG_LIMITED(ZU_LOG_WARN, text,
                    "Refused connection from %s: too many connections waiting for authorization",
                    text);
    return room;
}

static void accept_cb(evconnlistener *listener, evutil_socket_t fd, sockaddr *address, int,
                      void *arg) {
    auto *session = static_cast<zu_session_t *>(arg);
    if (!zu_access_check_peer(&session->server->access, address, "session connection")) {
        evutil_closesocket(fd);
        return;
    }
    event_base *base = evconnlistener_get_base(listener);
    uint32_t ipv4 = address && address->sa_family == AF_INET
                        ? reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr
                        : 0;
    bufferevent *bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
    if (!bev) {
        LOG_DEBUG("Error constructing bufferevent!");
        event_base_loopbreak(base);
        return;
    }
    zu_session_adopt(session, bev, fd, ipv4);
}

zu_client_t *zu_session_adopt(zu_session_t *session, bufferevent *bev, int fd, uint32_t ipv4) {
    zu_bufferevent_ptr owned(bev);
    // Known hosts are recognised before they count against the strangers' room.
    bool own_user = zu_peer_is_own_user(fd);
    bool recognised = own_user || zu_approval_listed(session->server->approval, ipv4);
    if (!admit(session, ipv4, recognised)) return nullptr;
    if (fd >= 0) enable_keepalive(session, fd);
    zu_client_t *client = zu_client_create(&session->server->clients, fd, owned.get());
    if (!client) {
        LOG_ERROR("Failed to create client");
        return nullptr;
    }
    owned.release(); // the record's now
    // Datagrams are matched against this address; the peer of a connection never changes.
    client->peer_ipv4 = ipv4;
    client->own_user = own_user;
    session->open++;
    start_waiting(session, client->uid, ipv4, recognised);
    session->deadlines.push_back({client->uid, zu_now_ms() + AUTHORIZE_DEADLINE_MS});
    arm_deadline_timer(session);
    zu_session_serve(session, client);
    return client;
}

static zu_event_t *release_held(zu_server_context_t *server, zu_client_t *client, bufferevent *,
                                const zu_event_t *) {
    zu_input_release_client(&server->held, client->uid);
    return nullptr;
}

// Lets go of what the client held, on the input worker (the thread whose synthesiser pressed
// it) right after the request it may be performing; what else it had waiting is dropped.
static void release_held_input(zu_client_t *client) {
    zu_worker_t *worker = client->session->server->worker;
    if (!worker) {
        zu_input_release_client(&client->session->server->held, client->uid);
        return;
    }
    zu_worker_client_gone(worker, client, release_held);
    zu_worker_flush(worker);
}

// Ends the client's connection: marks the record disconnected, lets go of the keys and buttons the
// client held down, releases the connection (closing the socket) and drops the connection's
// reference.
static void close_client(zu_client_t *client) {
    zu_session_t *session = client->session;
    if (zu_client_is_authorized(client)) {
        int64_t seconds = static_cast<int64_t>(time(nullptr)) - client->connected_at;
        if (seconds < 0) seconds = 0;
        if (seconds < 60)
            LOG_INFO("Client %u disconnected after %" PRId64 " s", client->uid, seconds);
        else if (seconds < 3600)
            LOG_INFO("Client %u disconnected after %" PRId64 " min", client->uid, seconds / 60);
        else
            LOG_INFO("Client %u disconnected after %" PRId64 " h %" PRId64 " min", client->uid,
                     seconds / 3600, seconds / 60 % 60);
    }
    zu_client_set_state(client, ZU_CONNECTION_CLOSED);
    release_held_input(client);
    if (client->bev) {
        size_t held = evbuffer_get_length(bufferevent_get_input(client->bev)) +
                      evbuffer_get_length(bufferevent_get_output(client->bev));
        if (held >= TRIM_AFTER_BYTES && session->trim_timer &&
            !evtimer_pending(session->trim_timer.get(), nullptr)) {
            timeval second = {1, 0};
            evtimer_add(session->trim_timer.get(), &second);
        }
        // A connection whose other end is in this process (a pair of the web front end)
        // learns that it ended; a socket's flush does nothing.
        bufferevent_flush(client->bev, EV_WRITE, BEV_FINISHED);
        bufferevent_free(client->bev);
        client->bev = nullptr;
        if (session->open > 0) session->open--;
    }
    stop_waiting(session, client->uid);
    zu_client_unref(&session->server->clients, client);
}

void zu_session_close(bufferevent *bev) {
    if (!bev) return;
    void *arg = nullptr;
    bufferevent_getcb(bev, nullptr, nullptr, nullptr, &arg);
    auto *client = static_cast<zu_client_t *>(arg);
    if (client && client->bev == bev && zu_client_is_open(client))
        close_client(client);
    else if (!client || client->bev != bev)
        bufferevent_free(bev);
}

void zu_session_send(bufferevent *bev, zu_event_t *response) {
    char *frame = nullptr;
    int length = zu_serialize_event(response, &frame);
    zu_malloc_ptr<> owned(frame);
    if (length > 0) evbuffer_add(bufferevent_get_output(bev), frame, static_cast<size_t>(length));
    zu_free_event(response);
}

static void reply_to_client(void *, zu_client_t *client, zu_event_t *response,
                            const sockaddr_in *) {
    if (zu_client_is_open(client) && client->bev)
        zu_session_send(client->bev, response);
    else
        zu_free_event(response);
}

const zu_reply_sink_t zu_session_reply = {reply_to_client, nullptr};

// Reads the client's session again after a pause for input waiting: handles the frames it has
// buffered and enables reading. Nothing for a client whose connection is gone.
static void resume(zu_client_t *client) {
    if (!zu_client_is_open(client) || !client->bev) return;
    bufferevent_enable(client->bev, EV_READ);
    // Frames buffered before the pause would otherwise wait for the client's next bytes.
    read_cb(client->bev, client);
}

// Cuts and dispatches the frames buffered on the connection, until too few bytes are left, the
// client has too much input waiting, or the connection is gone.
static void read_frames(bufferevent *bev, void *arg) {
    auto *client = static_cast<zu_client_t *>(arg);
    if (!client || !zu_client_is_open(client)) return;
    zu_session_t *session = client->session;
    evbuffer *input = bufferevent_get_input(bev);
    peer_scope_t peer(client->peer_ipv4);
    zu_worker_t *worker = session->server->worker;
    for (;;) {
        // A client with too much input waiting is read no further: TCP holds it back until the
        // worker has caught up.
        if (worker && !zu_worker_has_room(worker, client)) {
            bufferevent_disable(bev, EV_READ);
            zu_worker_pause(worker, client, resume);
            return;
        }
        size_t buffered = evbuffer_get_length(input);
        if (buffered < 8) return;
        unsigned char lengths[8];
        evbuffer_copyout(input, lengths, sizeof lengths);
        zu_package_size_t size = zu_frame_lengths(lengths);
        bool authorized = zu_client_is_authorized(client);
        uint32_t limit = authorized ? ZU_MAX_FRAME_SIZE : UNAUTHORIZED_FRAME_SIZE;
        if (size.total_size > limit) {
            LOG_LIMITED(ZU_LOG_WARN, peer.text,
                        "Frame of %u bytes exceeds the limit of %u bytes, closing connection",
                        size.total_size, limit);
            close_client(client);
            return;
        }
        if (buffered < static_cast<uint64_t>(size.total_size) + 4) return;

        // The frame's bytes, contiguous; a frame shorter than its own length fields is 8 bytes.
        size_t frame_size = 8 + (size.total_size > 4 ? size.total_size - 4 : 0);
        const uint8_t *frame = evbuffer_pullup(input, static_cast<ev_ssize_t>(frame_size));
        zu_event_t event = {};
        int decoded = frame ? zu_decode_frame(frame + 8, frame_size - 8, &size, &event) : -1;
        // A slow request beyond the client's few waiting stays in the connection until one is
        // done; the frame is read again then.
        if (decoded == 0 && worker && authorized && zu_worker_is_slow(event.type) &&
            !zu_worker_has_room(worker, client, event.type)) {
            zu_event_release(&event);
            bufferevent_disable(bev, EV_READ);
            zu_worker_pause(worker, client, resume);
            return;
        }
        evbuffer_drain(input, frame_size);
        if (decoded != 0) continue;

        zu_client_ref(client);
        zu_event_t *response =
            zu_handler_dispatch(session->server, bev, &event, client, nullptr, &zu_session_reply);
        if (!authorized && zu_client_is_authorized(client)) stop_waiting(session, client->uid);
        // A handler may have closed this connection; then nothing more is written or read here.
        bool open = zu_client_is_open(client) && client->bev == bev;
        if (response) {
            if (open)
                zu_session_send(bev, response);
            else
                zu_free_event(response);
        }
        zu_event_release(&event);
        zu_client_unref(&session->server->clients, client);
        if (!open) return;
    }
}

static void read_cb(bufferevent *bev, void *arg) {
    auto *client = static_cast<zu_client_t *>(arg);
    // Taken first: the read may end the connection and free the record.
    zu_worker_t *worker = client ? client->session->server->worker : nullptr;
    read_frames(bev, arg);
    zu_worker_flush(worker);
}

static void event_cb(bufferevent *bev, short events, void *arg) {
    if (!(events & (BEV_EVENT_EOF | BEV_EVENT_ERROR))) return;
    auto *client = static_cast<zu_client_t *>(arg);
    char peer[INET_ADDRSTRLEN] = "";
    if (client && client->peer_ipv4) inet_ntop(AF_INET, &client->peer_ipv4, peer, sizeof peer);
    if (client && zu_client_is_open(client))
        close_client(client);
    else if (!client)
        bufferevent_free(bev);
    LOG_LIMITED(ZU_LOG_DEBUG, peer, "Connection closed.");
}

void zu_session_serve(zu_session_t *session, zu_client_t *client) {
    client->session = session;
    bufferevent_setcb(client->bev, read_cb, nullptr, event_cb, client);
    bufferevent_enable(client->bev, EV_READ | EV_WRITE);
}
