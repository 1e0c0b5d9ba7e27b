#include "net/web.h"

#include "access/access.h"
#include "access/approval.h"
#include "core/clients.h"
#include "core/config.h"
#include "core/host.h"
#include "input/worker.h"
#include "net/listener.h"
#include "core/logger.h"
#include "core/server_context.h"
#include "net/session.h"
#include "core/unique.h"
#include "net/web_assets.h"
#include "access/pairing.h"

#include "input/facade.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/util.h>
#include <ifaddrs.h>
#include <libwebsockets.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <uv.h>
#include <vector>

// A WebSocket that has this much of its client's input waiting to be read by the session is read
// no further until it has drained: the session's own pause then holds the browser back by TCP.
static constexpr size_t INPUT_HIGH_WATER = 256 * 1024;
// The page is sent in pieces of this size, one per writable callback.
static constexpr size_t HTTP_CHUNK = 16 * 1024;
// The cookie of an approved browser and how long it keeps it.
static constexpr const char *COOKIE = "zu_browser";
static constexpr int COOKIE_SECONDS = 400 * 24 * 3600;

namespace {
// What the library keeps per connection (it allocates and zeroes it): the page being sent, or
// the WebSocket's end of the pair whose other end is the session connection.
struct web_connection_t {
    lws *wsi;
    const zu_web_asset_t *asset; // the file being sent on an HTTP connection
    size_t sent;
    bufferevent *pipe; // the web end of the pair; null before ESTABLISHED and after the close
    bool closing;      // the session ended: close the WebSocket at the next writable callback
    bool throttled;    // reading from the browser is paused
    char browser[17];  // id of the approved browser whose WebSocket this is
    zu_web_asset_t reply; // an answer made for this request (its data in `body`)
    char body[640];
};

struct uv_loop_holder_t {
    uv_loop_t loop = {};
    bool open = false;
};
} // namespace

// The web front end's state, owned by the server (server->web) while it runs; the library's
// callbacks reach it as their context's user data.
struct zu_web_t {
    zu_server_context_t *server;
    uv_loop_holder_t uv;
    lws_context *context = nullptr;
    lws_vhost *vhost = nullptr;
    zu_event_ptr uv_io;    // the libuv loop's backend descriptor is readable
    zu_event_ptr uv_timer; // the libuv loop's next timer, or a pass right away
    std::unique_ptr<evconnlistener, zu_release_with<zu_listener_free>> listener;
    zu_malloc_ptr<> listener_text;
    sockaddr_in bound = {}; // the listener's address and port
    // The open WebSockets, for closing those of a revoked browser.
    std::vector<web_connection_t *> sockets;
    // Pairing codes tried per address: a few a second, so that guessing is hopeless twice over.
    zu_rate_table_t code_attempts = zu_rate_table(1000, 3, 30);
    zu_pairing_t pairing;
};

static zu_web_t *web_of(lws *wsi) {
    return static_cast<zu_web_t *>(lws_context_user(lws_get_context(wsi)));
}

// Runs what is due on the library's loop, without waiting, and arms the server's events for what
// comes next: its backend descriptor (always watched) and its next timeout.
static void pump(zu_web_t *web) {
    if (!web->uv.open) return;
    uv_run(&web->uv.loop, UV_RUN_NOWAIT);
    if (!web->uv_timer) return;
    int timeout = uv_backend_timeout(&web->uv.loop);
    if (timeout < 0) {
        evtimer_del(web->uv_timer.get());
        return;
    }
    timeval delay = {timeout / 1000, (timeout % 1000) * 1000};
    evtimer_add(web->uv_timer.get(), &delay);
}

// After a call into the library from outside its loop (a writable request, a flow change): the
// library's changes to what it watches take effect at its loop's next pass.
static void kick(zu_web_t *web) {
    if (!web->uv_timer) return;
    timeval now = {0, 0};
    evtimer_add(web->uv_timer.get(), &now);
}

static void uv_event_cb(evutil_socket_t, short, void *arg) {
    pump(static_cast<zu_web_t *>(arg));
}

static void lws_log_cb(int level, const char *line) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (level & LLL_ERR)
        LOG_WARN("WebSocket library: %s", text.c_str());
    else
        LOG_DEBUG("WebSocket library: %s", text.c_str());
}

// Whether a Host header names this server by address (or "localhost"), as no DNS-rebinding page
// can; `name` gets it without the port.
static bool host_allowed(const char *host, std::string *name) {
    std::string text(host);
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        if (close + 1 < text.size() && text[close + 1] != ':') return false;
        *name = text.substr(1, close - 1);
    } else {
        size_t colon = text.find(':');
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos)
            return false;
        *name = text.substr(0, colon);
    }
    unsigned char addr[sizeof(in6_addr)];
    return inet_pton(AF_INET, name->c_str(), addr) == 1 ||
           inet_pton(AF_INET6, name->c_str(), addr) == 1 ||
           strcasecmp(name->c_str(), "localhost") == 0;
}

static std::string header(lws *wsi, lws_token_indexes token) {
    int length = lws_hdr_total_length(wsi, token);
    if (length <= 0 || length > 4096) return "";
    std::string value(static_cast<size_t>(length) + 1, '\0');
    if (lws_hdr_copy(wsi, value.data(), length + 1, token) < 0) return "";
    value.resize(static_cast<size_t>(length));
    return value;
}

static uint32_t peer_ipv4(lws *wsi) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd = lws_get_socket_fd(wsi);
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        address.ss_family != AF_INET)
        return 0;
    return reinterpret_cast<const sockaddr_in *>(&address)->sin_addr.s_addr;
}

static std::string address_text(uint32_t ipv4) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &ipv4, text, sizeof text);
    return text;
}

// Answers an HTTP request with a status and a short text; -1 when the connection is to close.
static int answer_status(lws *wsi, unsigned int status, const char *text) {
    if (lws_return_http_status(wsi, status, text)) return -1;
    return lws_http_transaction_completed(wsi) ? -1 : 0;
}

// Starts the answer of a file: its headers now, its body in the writable callbacks.
static int start_asset(lws *wsi, web_connection_t *connection, const zu_web_asset_t *asset,
                       const std::string &cookie = "") {
    unsigned char buffer[LWS_PRE + 2048];
    unsigned char *start = buffer + LWS_PRE, *p = start, *end = buffer + sizeof buffer - 1;
    auto add = [&](const char *name, const char *value) {
        return lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char *>(name),
                                           reinterpret_cast<const unsigned char *>(value),
                                           static_cast<int>(strlen(value)), &p, end);
    };
    if (lws_add_http_common_headers(wsi, HTTP_STATUS_OK, asset->content_type, asset->size, &p,
                                    end) ||
        add("cache-control:", "no-store") || add("x-content-type-options:", "nosniff") ||
        add("referrer-policy:", "no-referrer") ||
        (!cookie.empty() && add("set-cookie:", cookie.c_str())) ||
        add("content-security-policy:",
            "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
            "frame-ancestors 'none'; base-uri 'none'; form-action 'none'") ||
        lws_finalize_write_http_header(wsi, start, &p, end))
        return -1;
    connection->asset = asset;
    connection->sent = 0;
    lws_callback_on_writable(wsi);
    return 0;
}

static int write_asset(lws *wsi, web_connection_t *connection) {
    const zu_web_asset_t *asset = connection->asset;
    if (!asset) return 0;
    size_t left = asset->size - connection->sent;
    size_t count = left < HTTP_CHUNK ? left : HTTP_CHUNK;
    unsigned char buffer[LWS_PRE + HTTP_CHUNK];
    memcpy(buffer + LWS_PRE, asset->data + connection->sent, count);
    bool last = count == left;
    if (lws_write(wsi, buffer + LWS_PRE, count, last ? LWS_WRITE_HTTP_FINAL : LWS_WRITE_HTTP) !=
        static_cast<int>(count))
        return -1;
    connection->sent += count;
    if (!last) {
        lws_callback_on_writable(wsi);
        return 0;
    }
    connection->asset = nullptr;
    return lws_http_transaction_completed(wsi) ? -1 : 0;
}

// The Set-Cookie value that gives a browser its secret.
static std::string cookie_header(const std::string &value) {
    return std::string(COOKIE) + "=" + value + "; Path=/; Max-Age=" +
           std::to_string(COOKIE_SECONDS) + "; HttpOnly; SameSite=Strict";
}

// The id of the approved browser whose cookie the request carries; empty when none.
static std::string request_browser(lws *wsi) {
    char value[128];
    size_t length = sizeof value;
    if (lws_http_cookie_get(wsi, COOKIE, value, &length) != 0) return "";
    value[std::min(length, sizeof value - 1)] = '\0';
    return zu_pairing_find_browser(&web_of(wsi)->pairing, value);
}

static void append_json_string(std::string *out, const char *text) {
    out->push_back('"');
    for (const char *c = text; *c; ++c) {
        unsigned char u = static_cast<unsigned char>(*c);
        if (u == '"' || u == '\\') {
            out->push_back('\\');
            out->push_back(*c);
        } else if (u < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out->append(escaped);
        } else {
            out->push_back(*c);
        }
    }
    out->push_back('"');
}

// GET /state: whether this browser may open the WebSocket, and whether input reaches the desktop.
// A browser on an approved host gets its secret here; one on a host that is not approved raises
// the host's approval request and is told to wait.
static int answer_state(lws *wsi, web_connection_t *connection, uint32_t peer) {
    std::string cookie;
    bool paired = !request_browser(wsi).empty();
    // The server's own user could drive the desktop anyway; any other account asks like a host.
    if (!paired && (zu_peer_is_own_user(lws_get_socket_fd(wsi)) ||
                    (zu_approval_admit(web_of(wsi)->server->approval, peer) &&
                     zu_approval_trusts(web_of(wsi)->server->approval, peer, nullptr)))) {
        std::string value = zu_pairing_add_browser(&web_of(wsi)->pairing, peer);
        paired = !value.empty();
        if (paired) cookie = cookie_header(value);
    }
    std::string json = std::string("{\"paired\":") + (paired ? "true" : "false");
    if (paired) {
        char input[320] = "";
        input_status(input, sizeof input);
        json += ",\"input\":";
        append_json_string(&json, input);
    }
    json += "}";
    snprintf(connection->body, sizeof connection->body, "%s", json.c_str());
    connection->reply = {"/state", "application/json",
                         reinterpret_cast<const unsigned char *>(connection->body),
                         strlen(connection->body)};
    return start_asset(wsi, connection, &connection->reply, cookie);
}

// GET /pair/CODE: a live code approves this browser and sends it to the page; it is used up.
static int answer_pairing(lws *wsi, uint32_t peer, const char *code) {
    std::string text = address_text(peer);
    if (!zu_rate_take(&web_of(wsi)->code_attempts, peer, zu_now_ms()) ||
        !zu_pairing_take_code(&web_of(wsi)->pairing, code)) {
        LOG_LIMITED(ZU_LOG_WARN, text.c_str(), "Refused pairing code from %s: unknown or used",
                    text.c_str());
        return answer_status(wsi, HTTP_STATUS_FORBIDDEN,
                             "This pairing code is used up or has expired. Run zuctl pair again.");
    }
    std::string value = zu_pairing_add_browser(&web_of(wsi)->pairing, peer);
    if (value.empty()) return answer_status(wsi, HTTP_STATUS_INTERNAL_SERVER_ERROR, "No secret");
    LOG_INFO("Browser at %s paired with a pairing code", text.c_str());
    unsigned char buffer[LWS_PRE + 1024];
    unsigned char *start = buffer + LWS_PRE, *p = start, *end = buffer + sizeof buffer - 1;
    std::string cookie = cookie_header(value);
    if (lws_add_http_header_status(wsi, HTTP_STATUS_SEE_OTHER, &p, end) ||
        lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char *>("location:"),
                                    reinterpret_cast<const unsigned char *>("/"), 1, &p, end) ||
        lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char *>("set-cookie:"),
                                    reinterpret_cast<const unsigned char *>(cookie.c_str()),
                                    static_cast<int>(cookie.size()), &p, end) ||
        lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char *>("referrer-policy:"),
                                    reinterpret_cast<const unsigned char *>("no-referrer"), 11, &p,
                                    end) ||
        lws_add_http_header_content_length(wsi, 0, &p, end) ||
        lws_finalize_write_http_header(wsi, start, &p, end))
        return -1;
    return lws_http_transaction_completed(wsi) ? -1 : 0;
}

static int serve_http(lws *wsi, web_connection_t *connection, const char *path) {
    std::string name;
    std::string host = header(wsi, WSI_TOKEN_HOST);
    uint32_t peer = peer_ipv4(wsi);
    if (!host_allowed(host.c_str(), &name)) {
        std::string text = address_text(peer);
        LOG_LIMITED(ZU_LOG_WARN, text.c_str(), "Refused web request for host %s", host.c_str());
        return answer_status(wsi, HTTP_STATUS_FORBIDDEN, "Forbidden");
    }
    if (lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) <= 0)
        return answer_status(wsi, HTTP_STATUS_METHOD_NOT_ALLOWED, "Only GET method is allowed");
    if (strcmp(path, "/state") == 0) return answer_state(wsi, connection, peer);
    if (strncmp(path, "/pair/", 6) == 0) return answer_pairing(wsi, peer, path + 6);
    const zu_web_asset_t *asset = zu_web_asset(path);
    if (!asset) return answer_status(wsi, HTTP_STATUS_NOT_FOUND, "Not found");
    return start_asset(wsi, connection, asset);
}

// Whether the WebSocket upgrade comes from the page itself, on the endpoint, from a browser that
// has been approved (it holds its secret); the id of that browser, else empty.
static std::string upgrade_browser(lws *wsi) {
    uint32_t peer = peer_ipv4(wsi);
    std::string text = address_text(peer);
    std::string name;
    std::string host = header(wsi, WSI_TOKEN_HOST);
    std::string origin = header(wsi, WSI_TOKEN_ORIGIN);
    if (header(wsi, WSI_TOKEN_GET_URI) != "/ws") return "";
    if (!host_allowed(host.c_str(), &name)) {
        LOG_LIMITED(ZU_LOG_WARN, text.c_str(), "Refused WebSocket for host %s", host.c_str());
        return "";
    }
    if (strcasecmp(origin.c_str(), ("http://" + host).c_str()) != 0) {
        LOG_LIMITED(ZU_LOG_WARN, text.c_str(), "Refused WebSocket from origin %s",
                    origin.empty() ? "(none)" : origin.c_str());
        return "";
    }
    std::string browser = request_browser(wsi);
    if (browser.empty())
        LOG_LIMITED(ZU_LOG_WARN, text.c_str(), "Refused WebSocket from %s: browser not approved",
                    text.c_str());
    return browser;
}

// The session wrote answers: each whole frame leaves as one binary message.
static void pipe_read_cb(bufferevent *, void *arg) {
    auto *connection = static_cast<web_connection_t *>(arg);
    lws_callback_on_writable(connection->wsi);
    kick(web_of(connection->wsi));
}

// The session read what was waiting: the browser may send again.
static void pipe_write_cb(bufferevent *, void *arg) {
    auto *connection = static_cast<web_connection_t *>(arg);
    if (!connection->throttled) return;
    connection->throttled = false;
    lws_rx_flow_control(connection->wsi, 1);
    kick(web_of(connection->wsi));
}

// The session ended (its limits, a revocation, the server's stop): the WebSocket follows.
static void pipe_event_cb(bufferevent *, short events, void *arg) {
    if (!(events & (BEV_EVENT_EOF | BEV_EVENT_ERROR))) return;
    auto *connection = static_cast<web_connection_t *>(arg);
    connection->closing = true;
    lws_callback_on_writable(connection->wsi);
    kick(web_of(connection->wsi));
}

static int open_session(lws *wsi, web_connection_t *connection) {
    zu_web_t *web = web_of(wsi);
    connection->wsi = wsi;
    bufferevent *ends[2] = {nullptr, nullptr};
    if (bufferevent_pair_new(web->server->base, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS,
                             ends) != 0)
        return -1;
    zu_bufferevent_ptr own_end(ends[0]);
    zu_client_t *client =
        zu_session_adopt(web->server->session, ends[1], lws_get_socket_fd(wsi), peer_ipv4(wsi));
    if (!client) return -1;
    // The browser's secret stood for its approval; its AUTHORIZE asks no more.
    client->vouched = true;
    web->sockets.push_back(connection);
    connection->pipe = own_end.release();
    bufferevent_setcb(connection->pipe, pipe_read_cb, pipe_write_cb, pipe_event_cb, connection);
    bufferevent_setwatermark(connection->pipe, EV_WRITE, 0, 0);
    bufferevent_enable(connection->pipe, EV_READ | EV_WRITE);
    return 0;
}

// Ends the session of a WebSocket that closed; the session sees the end of its stream.
static void close_session(zu_web_t *web, web_connection_t *connection) {
    std::erase(web->sockets, connection);
    if (!connection->pipe) return;
    bufferevent_flush(connection->pipe, EV_WRITE, BEV_FINISHED);
    bufferevent_free(connection->pipe);
    connection->pipe = nullptr;
}

static int receive(lws *wsi, web_connection_t *connection, const void *data, size_t length) {
    if (!lws_frame_is_binary(wsi)) {
        lws_close_reason(wsi, LWS_CLOSE_STATUS_UNACCEPTABLE_OPCODE, nullptr, 0);
        return -1;
    }
    if (!connection->pipe) return -1;
    if (bufferevent_write(connection->pipe, data, length) != 0) return -1;
    if (evbuffer_get_length(bufferevent_get_output(connection->pipe)) > INPUT_HIGH_WATER &&
        !connection->throttled) {
        connection->throttled = true;
        lws_rx_flow_control(wsi, 0);
    }
    return 0;
}

// Sends the next whole frame the session wrote as one binary message.
static int send_frame(lws *wsi, web_connection_t *connection) {
    if (connection->closing || !connection->pipe) {
        lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
        return -1;
    }
    evbuffer *input = bufferevent_get_input(connection->pipe);
    size_t buffered = evbuffer_get_length(input);
    if (buffered < 4) return 0;
    unsigned char length[4];
    evbuffer_copyout(input, length, sizeof length);
    size_t size = 4 + ((static_cast<size_t>(length[0]) << 24) | (length[1] << 16) |
                       (length[2] << 8) | length[3]);
    if (buffered < size) return 0;
    std::string message(LWS_PRE + size, '\0');
    evbuffer_remove(input, message.data() + LWS_PRE, size);
    auto *data = reinterpret_cast<unsigned char *>(message.data()) + LWS_PRE;
    if (lws_write(wsi, data, size, LWS_WRITE_BINARY) < static_cast<int>(size)) return -1;
    if (evbuffer_get_length(input) >= 4) lws_callback_on_writable(wsi);
    return 0;
}

static int callback(lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                    size_t length) {
    auto *connection = static_cast<web_connection_t *>(user);
    switch (reason) {
    case LWS_CALLBACK_HTTP:
        return serve_http(wsi, connection, static_cast<const char *>(in));
    case LWS_CALLBACK_HTTP_WRITEABLE:
        return write_asset(wsi, connection);
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
        std::string browser = upgrade_browser(wsi);
        if (browser.empty()) return 1;
        if (connection) snprintf(connection->browser, sizeof connection->browser, "%s", browser.c_str());
        return 0;
    }
    case LWS_CALLBACK_ESTABLISHED:
        return open_session(wsi, connection);
    case LWS_CALLBACK_RECEIVE:
        return receive(wsi, connection, in, length);
    case LWS_CALLBACK_SERVER_WRITEABLE:
        return send_frame(wsi, connection);
    case LWS_CALLBACK_CLOSED:
        close_session(web_of(wsi), connection);
        return 0;
    default:
        return lws_callback_http_dummy(wsi, reason, user, in, length);
    }
}

static const lws_protocols PROTOCOLS[] = {
    {"zu", callback, sizeof(web_connection_t), 4096, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// Closes the WebSockets of a browser that was revoked.
static void close_browser(void *arg, const char *id) {
    auto *web = static_cast<zu_web_t *>(arg);
    for (web_connection_t *connection : web->sockets) {
        if (strcmp(connection->browser, id) != 0) continue;
        connection->closing = true;
        lws_callback_on_writable(connection->wsi);
    }
    kick(web);
}

static void accept_cb(evconnlistener *, evutil_socket_t fd, sockaddr *address, int, void *arg) {
    auto *web = static_cast<zu_web_t *>(arg);
    if (!zu_access_check_peer(&web->server->access, address, "web connection")) {
        evutil_closesocket(fd);
        return;
    }
    if (!lws_adopt_socket_vhost(web->vhost, fd)) {
        LOG_WARN("Failed to take a web connection into the WebSocket library");
        evutil_closesocket(fd);
        return;
    }
    kick(web);
}

static int start_library(zu_web_t *web) {
    if (uv_loop_init(&web->uv.loop) != 0) return -1;
    web->uv.open = true;
    lws_set_log_level(LLL_ERR | LLL_WARN, lws_log_cb);
    lws_context_creation_info info{};
    void *loops[] = {&web->uv.loop};
    info.options = LWS_SERVER_OPTION_LIBUV;
    info.foreign_loops = loops;
    info.port = CONTEXT_PORT_NO_LISTEN_SERVER;
    info.protocols = PROTOCOLS;
    info.gid = static_cast<gid_t>(-1);
    info.uid = static_cast<uid_t>(-1);
    info.user = web;
    info.timeout_secs = 10;
    info.keepalive_timeout = 10;
    // The library clears the pointer once its last handle on the loop has closed.
    info.pcontext = &web->context;
    web->context = lws_create_context(&info);
    if (!web->context) return -1;
    web->vhost = lws_get_vhost_by_name(web->context, "default");
    if (!web->vhost) return -1;
    web->uv_io.reset(event_new(web->server->base, uv_backend_fd(&web->uv.loop),
                               EV_READ | EV_PERSIST, uv_event_cb, web));
    web->uv_timer.reset(evtimer_new(web->server->base, uv_event_cb, web));
    if (!web->uv_io || !web->uv_timer || event_add(web->uv_io.get(), nullptr) != 0) return -1;
    kick(web);
    return 0;
}

int zu_web_start(zu_server_context_t *server) {
    const char *text = zu_config_get(&server->config, "web", "listener");
    if (!text || text[0] == '\0') return 0;
    auto *web = new (std::nothrow) zu_web_t();
    if (!web) return -1;
    server->web = web;
    web->server = server;
    web->listener_text.reset(strdup(text));
    sockaddr_storage address{};
    int length = sizeof address;
    if (!web->listener_text ||
        evutil_parse_sockaddr_port(text, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        address.ss_family != AF_INET) {
        LOG_ERROR("Failed to parse the web listen address '%s'.", text);
        return -1;
    }
    std::string path = server->config_path ? server->config_path.get() : "";
    if (!path.empty()) path = path.substr(0, path.rfind('/') + 1) + "trusted_browsers";
    zu_pairing_start(&web->pairing, path.c_str(), close_browser, web);
    if (start_library(web) != 0) {
        LOG_ERROR("Failed to start the WebSocket library");
        return -1;
    }
    web->listener.reset(evconnlistener_new_bind(server->base, accept_cb, web,
                                                LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
                                                reinterpret_cast<sockaddr *>(&address), length));
    if (!web->listener) {
        int error = errno;
        LOG_ERROR("Failed to bind the web listener %s: %s", text, strerror(error));
        return -1;
    }
    if (zu_listener_guard(web->listener.get(), "web") != 0) return -1;
    socklen_t bound_length = sizeof web->bound;
    getsockname(evconnlistener_get_fd(web->listener.get()),
                reinterpret_cast<sockaddr *>(&web->bound), &bound_length);
    char bound[64] = "?";
    zu_format_local_addr(evconnlistener_get_fd(web->listener.get()), bound, sizeof bound);
    LOG_INFO("Web server listening on %s", bound);
    return 0;
}

// The address a phone reaches the page at: the listener's own, or for a listener on every
// interface the first address of an interface that is up and not loopback (loopback when none).
static uint32_t reachable_address(const zu_web_t *web) {
    if (web->bound.sin_addr.s_addr != htonl(INADDR_ANY)) return web->bound.sin_addr.s_addr;
    uint32_t found = htonl(INADDR_LOOPBACK);
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
            (i->ifa_flags & IFF_LOOPBACK))
            continue;
        found = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
        break;
    }
    freeifaddrs(list);
    return found;
}

std::string zu_web_new_pairing_url(zu_web_t *web) {
    if (!web || !web->listener) return "";
    std::string code = zu_pairing_new_code(&web->pairing);
    if (code.empty()) return "";
    return "http://" + address_text(reachable_address(web)) + ":" +
           std::to_string(ntohs(web->bound.sin_port)) + "/pair/" + code;
}

zu_pairing_t *zu_web_pairing(zu_web_t *web) {
    return web ? &web->pairing : nullptr;
}

void zu_web_stop(zu_server_context_t *server) {
    zu_web_t *web = server->web;
    if (!web) return;
    web->listener.reset();
    if (web->context) {
        web->vhost = nullptr;
        // The library closes its handles on its loop and frees the context when the last has
        // closed; a context that is still there then is finished by a second call.
        lws_context_destroy(web->context);
        if (web->uv.open) uv_run(&web->uv.loop, UV_RUN_DEFAULT);
        if (web->context) lws_context_destroy(web->context);
        web->context = nullptr;
    }
    web->uv_io.reset();
    web->uv_timer.reset();
    if (web->uv.open) {
        if (uv_loop_close(&web->uv.loop) != 0) LOG_WARN("The WebSocket library's loop did not end");
        web->uv.open = false;
    }
    web->sockets.clear();
    zu_pairing_stop(&web->pairing);
    delete web;
    server->web = nullptr;
}
