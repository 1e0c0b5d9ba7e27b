#include "net/command.h"

#include "access/access.h"
#include "core/clients.h"
#include "core/config.h"
#include "core/host.h"
#include "input/worker.h"
#include "core/logger.h"
#include "wire/protocol.h"
#include "core/server_context.h"
#include "handlers/dispatch.h"
#include "core/unique.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <event2/event.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <utility>

static constexpr size_t DATAGRAM_SIZE = 2048;

// The command server's state, owned by the server (server->command) while it runs.
struct zu_command_t {
    zu_server_context_t *server;
    zu_fd_t sock; // none while datagrams are off
    // AUTHORIZE datagrams authorize nobody, and their source address may be forged: they have a
    // budget of their own (five a second per address, fifty in all), apart from the one the
    // session AUTHORIZEs of hosts that are not trusted draw on.
    zu_rate_table_t authorize_datagrams = zu_rate_table(1000, 5, 50);
    zu_event_ptr read_event; // released before the socket
};

static void read_cb(evutil_socket_t fd, short, void *);

// `[command] enabled`: 0, false, off or no turn the datagram path off; anything else leaves it on.
static bool datagrams_enabled(const zu_server_context_t *server) {
    const char *text = zu_config_get(&server->config, "command", "enabled");
    if (text)
        for (const char *off : {"0", "false", "off", "no"})
            if (strcasecmp(text, off) == 0) return false;
    return true;
}

int zu_cmd_start(zu_server_context_t *server) {
    server->command = new (std::nothrow) zu_command_t();
    zu_command_t *command = server->command;
    if (!command) return -1;
    command->server = server;
    if (!datagrams_enabled(server)) {
        LOG_INFO("Command datagrams are off (command enabled = 0): input comes only over sessions");
        return 0;
    }
    zu_fd_t sock(socket(AF_INET, SOCK_DGRAM, 0));
    if (!sock) {
        LOG_DEBUG("Can not create socket.");
        return -1;
    }
    int fd = sock.get();
    if (evutil_make_socket_nonblocking(fd) != 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&server->command_addr), sizeof(sockaddr_in)) != 0) {
        int error = errno;
        LOG_ERROR("Failed to bind the command listener %s: %s", server->command_listener.get(),
                  strerror(error));
        return -1;
    }
    // A listener without a port got one from the system; answers name that one.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) == 0)
        server->command_addr.sin_port = bound.sin_port;
    zu_event_ptr read_event(event_new(server->base, fd, EV_READ | EV_PERSIST, read_cb, command));
    if (!read_event || event_add(read_event.get(), nullptr) != 0) {
        LOG_ERROR("Failed to add the command socket to the event loop");
        return -1;
    }
    char address[64] = "?";
    zu_format_local_addr(fd, address, sizeof address);
    LOG_INFO("Command server listening on %s", address);
    command->sock = std::move(sock);
    command->read_event = std::move(read_event);
    return 0;
}

void zu_cmd_stop(zu_server_context_t *server) {
    delete server->command;
    server->command = nullptr;
}

// The client a datagram may act for, or null. DISCOVER, HEARTBEAT and AUTHORIZE are served for
// anyone (`*allowed` stays true); every other type needs a connected, authorized client whose
// session comes from the datagram's source address, else `*allowed` is false.
static zu_client_t *datagram_client(zu_server_context_t *server, const zu_event_t *event,
                                    const sockaddr_in &source, bool *allowed) {
    zu_client_t *client = zu_client_find_by_uid(&server->clients, event->uid);
    *allowed = true;
    if (zu_handler_allowed_before_authorize(event->type)) return client;
    if (client && zu_client_is_authorized(client) && client->peer_ipv4 == source.sin_addr.s_addr)
        return client;
    *allowed = false;
    return nullptr;
}

// Sends the response as one datagram from the command socket and releases it.
static void send_to(const zu_command_t *command, zu_event_t *response, const sockaddr_in *to) {
    char *frame = nullptr;
    int length = command->sock ? zu_serialize_event(response, &frame) : -1;
    zu_malloc_ptr<> owned(frame);
    if (length > 0)
        sendto(command->sock.get(), frame, static_cast<size_t>(length), 0,
               reinterpret_cast<const sockaddr *>(to), sizeof *to);
    zu_free_event(response);
}

// Where the answers of datagrams performed later go: back to each datagram's sender.
static void reply_to_sender(void *arg, zu_client_t *, zu_event_t *response, const sockaddr_in *to) {
    send_to(static_cast<const zu_command_t *>(arg), response, to);
}

static void read_cb(evutil_socket_t fd, short, void *arg) {
    auto *command = static_cast<zu_command_t *>(arg);
    zu_server_context_t *server = command->server;
    uint8_t data[DATAGRAM_SIZE];
    sockaddr_in source{};
    socklen_t source_length = sizeof source;
    ssize_t received =
        recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr *>(&source), &source_length);
    if (received < 0) {
        LOG_DEBUG("Error receiving data.");
        return;
    }
    // One datagram carries exactly one frame, with nothing before or after it.
    if (received < 8 || !zu_access_check_peer(&command->server->access,
                                              reinterpret_cast<sockaddr *>(&source), "datagram"))
        return;
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &source.sin_addr, address, sizeof address);
    zu_logger_set_peer(address);
    zu_event_t event = {};
    if (zu_decode_datagram(data, static_cast<size_t>(received), &event) == 0 &&
        (event.type != AUTHORIZE ||
         zu_rate_take(&command->authorize_datagrams, source.sin_addr.s_addr, zu_now_ms()))) {
        bool allowed = false;
        zu_client_t *client = datagram_client(server, &event, source, &allowed);
        if (allowed) {
            zu_reply_sink_t reply = {reply_to_sender, command};
            zu_event_t *response =
                zu_handler_dispatch(server, nullptr, &event, client, &source, &reply);
            if (response) send_to(command, response, &source);
            zu_worker_flush(server->worker);
        } else {
            LOG_LIMITED(ZU_LOG_TRACE, address,
                        "Dropping datagram type %u for uid %u from %s: no authorized client of "
                        "that uid on that host",
                        event.type, event.uid, address);
        }
    }
    zu_logger_set_peer(nullptr);
    zu_event_release(&event);
}
