#include "net/http.h"
#include "net/http_internal.h"

#include "input/facade.h"
#include "access/access.h"
#include "access/admin_token.h"
#include "access/approval.h"
#include "core/clients.h"
#include "core/config.h"
#include "core/host.h"
#include "access/http_guard.h"
#include "net/listener.h"
#include "core/logger.h"
#include "wire/msgpack.h"
#include "core/server_context.h"
#include "net/discover.h"
#include "core/settings.h"
#include "net/web.h"
#include "access/pairing.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <unordered_map>
#include <vector>

// What one request may cost: a body is refused with 413 as soon as its length is known to be
// larger (and read away unbuffered, so that the client sees the answer); headers beyond the limit
// close the connection; a connection idle for the timeout is closed.
static constexpr ev_ssize_t MAX_BODY_SIZE = 64 * 1024;
static constexpr ev_ssize_t MAX_HEADERS_SIZE = 8 * 1024;
static constexpr int TIMEOUT_SECONDS = 10;

// The address of the request's peer, for the log budget.
static void request_peer(evhttp_request *request, char *text, size_t size) {
    char *address = nullptr;
    ev_uint16_t port = 0;
    evhttp_connection *connection = evhttp_request_get_connection(request);
    if (connection) evhttp_connection_get_peer(connection, &address, &port);
    snprintf(text, size, "%s", address ? address : "");
}

// Cuts a listener text in place to its host: before the port's ':', without the brackets of an
// IPv6 literal ("[::1]" and "[::1]:80" give "::1"). A bare IPv6 address (no brackets) stays whole.
static void cut_to_host(char *text) {
    if (text[0] == '[') {
        char *close = strchr(text, ']');
        size_t len = close ? static_cast<size_t>(close - text - 1) : strlen(text + 1);
        memmove(text, text + 1, len);
        text[len] = '\0';
        return;
    }
    char *colon = strchr(text, ':');
    if (colon && !strchr(colon + 1, ':')) *colon = '\0';
}

static bool is_ip_literal(const std::string &name) {
    unsigned char addr[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, name.c_str(), addr) == 1 ||
           inet_pton(AF_INET6, name.c_str(), addr) == 1;
}

// Refuses a request with an HTTP status and its reason and, like every other answer, a
// MessagePack body: {"result": "error", "message": message (the reason when null)}.
static void send_error(evhttp_request *request, int code, const char *reason,
                       const char *message = nullptr) {
    char *data = nullptr;
    size_t size = 0;
    zu_mp_writer_t writer;
    zu_mp_writer_init_growable(&writer, &data, &size);
    zu_mp_start_map(&writer, 2);
    zu_mp_write_cstr(&writer, "result");
    zu_mp_write_cstr(&writer, "error");
    zu_mp_write_cstr(&writer, "message");
    zu_mp_write_cstr(&writer, message ? message : reason);
    evbuffer *body = evbuffer_new();
    if (zu_mp_writer_destroy(&writer) != ZU_MP_OK || !body) {
        if (body) evbuffer_free(body);
        free(data);
        evhttp_send_error(request, code, reason);
        return;
    }
    evbuffer_add(body, data, size);
    free(data);
    evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Type",
                      "application/x-msgpack");
    evhttp_send_reply(request, code, reason, body);
    evbuffer_free(body);
}

// Whether a Host header names this interface in a way no DNS rebinding can produce.
static bool host_allowed(const char *own_host, const char *host) {
    std::string_view text(host);
    std::string name;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        if (close + 1 < text.size() && text[close + 1] != ':') return false;
        name = text.substr(1, close - 1);
    } else {
        size_t colon = text.find(':');
        name = text.substr(0, colon);
        if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
            return false;
    }
    if (name.empty()) return false;
    if (is_ip_literal(name) || strcasecmp(name.c_str(), "localhost") == 0) return true;
    return own_host && strcasecmp(name.c_str(), own_host) == 0;
}

// Refuses with 403 what a web page may have sent: a foreign Origin, or a Host that is not this
// interface's. Tools that are not browsers send no Origin and an address or "localhost" as Host.
static bool request_allowed(const char *own_host, evhttp_request *request) {
    zu_http_guard_answer(request);
    evkeyvalq *headers = evhttp_request_get_input_headers(request);
    const char *host = evhttp_find_header(headers, "Host");
    const char *origin = evhttp_find_header(headers, "Origin");
    char peer[64];
    if (host && !host_allowed(own_host, host)) {
        request_peer(request, peer, sizeof peer);
        LOG_LIMITED(ZU_LOG_WARN, peer, "Refused HTTP request for host %s", host);
        send_error(request, 403, "Forbidden");
        return false;
    }
    if (origin && (!host || strcasecmp(origin, ("http://" + std::string(host)).c_str()) != 0)) {
        request_peer(request, peer, sizeof peer);
        LOG_LIMITED(ZU_LOG_WARN, peer, "Refused HTTP request from origin %s", origin);
        send_error(request, 403, "Forbidden");
        return false;
    }
    return true;
}

// Writes the whole answer of a request with the given body (null and 0 when there is none).
typedef void (*zu_http_handler_t)(zu_server_context_t *server, const char *body, size_t length,
                                  zu_mp_writer_t *writer);

static void handle_command(zu_server_context_t *server, const char *body, size_t length,
                           zu_mp_writer_t *writer);
static void handle_status(zu_server_context_t *server, const char *body, size_t length,
                          zu_mp_writer_t *writer);
static void handle_get_config(zu_server_context_t *server, const char *body, size_t length,
                              zu_mp_writer_t *writer);
static void handle_get_clients(zu_server_context_t *, const char *body, size_t length,
                               zu_mp_writer_t *writer);
static void handle_post_pair(zu_server_context_t *, const char *body, size_t length,
                             zu_mp_writer_t *writer);
static void handle_get_browsers(zu_server_context_t *, const char *body, size_t length,
                                zu_mp_writer_t *writer);
static void handle_post_browsers(zu_server_context_t *server, const char *body, size_t length,
                                 zu_mp_writer_t *writer);

namespace {
// One path of the interface and what its GET and POST do (null: that method is refused).
struct zu_http_route_t {
    const char *path;
    zu_http_handler_t get;
    zu_http_handler_t post;
};
} // namespace

static constexpr zu_http_route_t ROUTES[] = {
    {"/command", nullptr, handle_command},
    {"/status", handle_status, nullptr},
    {"/config", handle_get_config, zu_http_post_config},
    {"/clients", handle_get_clients, zu_http_post_clients},
    {"/pair", nullptr, handle_post_pair},
    {"/browsers", handle_get_browsers, handle_post_browsers},
};

namespace {
// A route of the interface as evhttp calls it back.
struct bound_route_t {
    const zu_http_route_t *route;
    zu_http_t *http;
};
} // namespace

// The HTTP interface's state, owned by the server (server->http) while it runs.
struct zu_http_t {
    zu_server_context_t *server;
    // Host part of the listener text, brackets removed, for the Host check of every request.
    zu_malloc_ptr<> host;
    evconnlistener *listener = nullptr; // evhttp's, with the accept back-off
    bound_route_t routes[std::size(ROUTES)] = {};
    zu_evhttp_ptr evhttp;
    zu_http_guard_t guard;
    zu_admin_token_t token;
    // POSTs refused for want of the token are logged at most once a minute.
    zu_rate_table_t post_refusal_log = zu_rate_table(60000, 1, 1);
};

static void process_request(zu_server_context_t *server, evhttp_request *request,
                            zu_http_handler_t handler);

// Runs the route's handler of the request's method; another method gets 405.
static void route_request(evhttp_request *request, void *arg) {
    const auto *bound = static_cast<const bound_route_t *>(arg);
    const zu_http_route_t *route = bound->route;
    if (!request_allowed(bound->http->host.get(), request)) return;
    evhttp_cmd_type method = evhttp_request_get_command(request);
    if (method != EVHTTP_REQ_GET && method != EVHTTP_REQ_POST) {
        send_error(request, 501, "Not Implemented");
        return;
    }
    zu_http_handler_t handler = method == EVHTTP_REQ_GET    ? route->get
                                : method == EVHTTP_REQ_POST ? route->post
                                                            : nullptr;
    if (handler) {
        process_request(bound->http->server, request, handler);
        return;
    }
    const char *reason = !route->get    ? "Only POST method is allowed"
                         : !route->post ? "Only GET method is allowed"
                                        : "Method not allowed";
    send_error(request, 405, reason);
}

// Any path the interface does not know.
static void unknown_path(evhttp_request *request, void *arg) {
    if (!request_allowed(static_cast<const zu_http_t *>(arg)->host.get(), request)) return;
    send_error(request, 404, "Not Found");
}

int zu_http_start(zu_server_context_t *server) {
    const char *listener = server->http_listener.get();
    if (!listener || listener[0] == '\0') {
        LOG_WARN("HTTP server listener not configured, server disabled.");
        return 0;
    }
    zu_evhttp_ptr http(evhttp_new(server->base));
    if (!http) {
        LOG_ERROR("Failed to create HTTP server");
        return -1;
    }
    zu_malloc_ptr<> host(strdup(listener));
    if (!host) {
        LOG_ERROR("Failed to allocate memory for host");
        return -1;
    }
    cut_to_host(host.get());

    uint16_t port = 0;
    if (server->http_addr.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6 *>(&server->http_addr)->sin6_port);
    else
        port = ntohs(reinterpret_cast<const sockaddr_in *>(&server->http_addr)->sin_port);

    evhttp_bound_socket *bound = evhttp_bind_socket_with_handle(http.get(), host.get(), port);
    if (!bound) {
        int error = errno;
        LOG_ERROR("Failed to bind the HTTP listener %s: %s", listener, strerror(error));
        return -1;
    }
    auto *state = new (std::nothrow) zu_http_t();
    if (!state) return -1;
    server->http = state;
    state->server = server;
    state->evhttp = std::move(http);
    state->host = std::move(host);
    state->listener = evhttp_bound_socket_get_listener(bound);
    if (zu_listener_guard(state->listener, "HTTP") != 0) state->listener = nullptr;

    evhttp *h = state->evhttp.get();
    if (zu_http_guard_start(&state->guard, h, server->base) != 0) {
        LOG_ERROR("Failed to start the HTTP connection guard");
        return -1;
    }
    evhttp_set_max_body_size(h, MAX_BODY_SIZE);
    evhttp_set_max_headers_size(h, MAX_HEADERS_SIZE);
    evhttp_set_timeout(h, TIMEOUT_SECONDS);
    evhttp_set_flags(h, EVHTTP_SERVER_LINGERING_CLOSE);
    // Every method reaches the routes, which refuse all but GET and POST in the interface's own
    // answer form.
    evhttp_set_allowed_methods(h, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD |
                                      EVHTTP_REQ_PUT | EVHTTP_REQ_DELETE | EVHTTP_REQ_OPTIONS |
                                      EVHTTP_REQ_TRACE | EVHTTP_REQ_CONNECT | EVHTTP_REQ_PATCH);
    for (size_t i = 0; i < std::size(ROUTES); ++i) {
        state->routes[i] = {&ROUTES[i], state};
        evhttp_set_cb(h, ROUTES[i].path, route_request, &state->routes[i]);
    }
    evhttp_set_gencb(h, unknown_path, state);
    // Only the server that holds the interface's port writes the token: one whose start failed
    // must not replace the token of the server that serves.
    zu_admin_token_create(&state->token);
    char address[80] = "?";
    zu_format_local_addr(evhttp_bound_socket_get_fd(bound), address, sizeof address);
    LOG_INFO("HTTP server listening on %s", address);
    return 0;
}

// Says so only when there was a server: after a failed start the line would read as the cause.
void zu_http_stop(zu_server_context_t *server) {
    zu_http_t *http = server->http;
    if (!http) return;
    zu_listener_unguard(http->listener);
    zu_admin_token_clear(&http->token);
    http->evhttp.reset();
    zu_http_guard_stop(&http->guard);
    LOG_INFO("HTTP server stopped.");
    delete http;
    server->http = nullptr;
}

// Whether a POST carries the admin token; answers 401 when it does not.
static bool post_authorized(zu_http_t *http, evhttp_request *request) {
    const char *authorization =
        evhttp_find_header(evhttp_request_get_input_headers(request), "Authorization");
    if (zu_admin_token_accepts(&http->token, authorization)) return true;
    if (zu_rate_take(&http->post_refusal_log, 0, zu_now_ms()))
        LOG_WARN("Refused HTTP POST %s without the admin token", evhttp_request_get_uri(request));
    evhttp_add_header(evhttp_request_get_output_headers(request), "WWW-Authenticate", "Bearer");
    send_error(request, 401, "Unauthorized",
               "The admin token is missing or wrong; zuctl reads it from "
               "$XDG_RUNTIME_DIR/zu_server/admin-token.");
    return false;
}

// Runs `handler` on the request's body and replies with its answer (200) or a 500; a POST
// without the admin token gets 401 and the handler does not run.
static void process_request(zu_server_context_t *server, evhttp_request *request,
                            zu_http_handler_t handler) {
    char *body = nullptr;
    size_t length = 0;
    if (evhttp_request_get_command(request) == EVHTTP_REQ_POST) {
        if (!post_authorized(server->http, request)) return;
        evbuffer *input = evhttp_request_get_input_buffer(request);
        size_t available = evbuffer_get_length(input);
        if (available > 0) {
            body = static_cast<char *>(malloc(available));
            if (!body) {
                send_error(request, 500, "Failed to allocate memory for request body");
                return;
            }
            evbuffer_copyout(input, body, available);
            length = available;
        }
    }

    char *data = nullptr;
    size_t size = 0;
    zu_mp_writer_t writer;
    zu_mp_writer_init_growable(&writer, &data, &size);
    handler(server, body, length, &writer);
    free(body);

    if (zu_mp_writer_destroy(&writer) != ZU_MP_OK) {
        free(data);
        send_error(request, 500, "Failed to encode response");
        return;
    }
    evbuffer *reply = evbuffer_new();
    if (!reply) {
        send_error(request, 500, "Failed to create response buffer");
    } else {
        evbuffer_add(reply, data, size);
        evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Type",
                          "application/x-msgpack");
        evhttp_send_reply(request, 200, "OK", reply);
        evbuffer_free(reply);
    }
    free(data);
}

static void write_result(zu_mp_writer_t *writer, const char *error_message) {
    if (!error_message) {
        zu_mp_start_map(writer, 1);
        zu_mp_write_cstr(writer, "result");
        zu_mp_write_cstr(writer, "success");
        return;
    }
    zu_mp_start_map(writer, 2);
    zu_mp_write_cstr(writer, "result");
    zu_mp_write_cstr(writer, "error");
    zu_mp_write_cstr(writer, "message");
    zu_mp_write_cstr(writer, error_message);
}

static void handle_command(zu_server_context_t *, const char *, size_t, zu_mp_writer_t *writer) {
    write_result(writer, nullptr);
}

static void handle_status(zu_server_context_t *server, const char *, size_t,
                          zu_mp_writer_t *writer) {
    zu_mp_start_map(writer, 8);
    zu_mp_write_cstr(writer, "server_status");
    zu_mp_write_cstr(writer, zu_server_state_to_string(zu_server_get_state(server)));

    zu_mp_write_cstr(writer, "listeners");
    zu_mp_start_map(writer, 3);
    zu_mp_write_cstr(writer, "session");
    zu_mp_write_cstr(writer, server->session_listener.get());
    zu_mp_write_cstr(writer, "command");
    zu_mp_write_cstr(writer, server->command_listener.get());
    zu_mp_write_cstr(writer, "http");
    zu_mp_write_cstr(writer, server->http_listener.get());

    zu_mp_write_cstr(writer, "connected_clients");
    uint32_t count = zu_client_get_count(&server->clients);
    zu_mp_start_array(writer, count);
    // The array holds `count` entries, whatever the walk finds.
    uint32_t written = 0;
    zu_client_for_each(&server->clients, [&](zu_client_t *c) {
        if (!zu_client_is_open(c) || written >= count) return;
        char address[16] = "unknown";
        zu_get_peer_addr(c->fd, address, sizeof address);
        zu_mp_start_map(writer, 3);
        zu_mp_write_cstr(writer, "uid");
        zu_mp_write_u32(writer, c->uid);
        zu_mp_write_cstr(writer, "address");
        zu_mp_write_cstr(writer, address);
        zu_mp_write_cstr(writer, "connected_at");
        zu_mp_write_u64(writer, static_cast<uint64_t>(c->connected_at));
        ++written;
    });

    zu_mp_write_cstr(writer, "log_path");
    zu_mp_write_cstr(writer, zu_config_get(&server->config, "logger", "file"));

    char input[320];
    input_status(input, sizeof input);
    zu_mp_write_cstr(writer, "input");
    zu_mp_write_cstr(writer, input);

    zu_mp_write_cstr(writer, "discovery");
    zu_mp_write_cstr(writer, zu_discover_status(server->discovery));
    zu_mp_write_cstr(writer, "pending");
    zu_approval_write_pending(server->approval, writer);
    // Where a device on the network reaches this computer.
    std::vector<zu_host_address_t> addresses = zu_host_addresses();
    zu_mp_write_cstr(writer, "addresses");
    zu_mp_start_array(writer, static_cast<uint32_t>(addresses.size()));
    for (const zu_host_address_t &a : addresses) {
        zu_mp_start_map(writer, 2);
        zu_mp_write_cstr(writer, "interface");
        zu_mp_write_cstr(writer, a.interface);
        zu_mp_write_cstr(writer, "address");
        zu_mp_write_cstr(writer, a.address);
    }
}

static void handle_get_config(zu_server_context_t *server, const char *, size_t,
                              zu_mp_writer_t *writer) {
    zu_mp_start_array(writer, static_cast<uint32_t>(server->config.count));
    for (size_t i = 0; i < server->config.count; ++i) {
        const zu_config_entry_t &e = server->config.entries[i];
        zu_mp_start_map(writer, 3);
        zu_mp_write_cstr(writer, "section");
        zu_mp_write_cstr(writer, e.section);
        zu_mp_write_cstr(writer, "key");
        zu_mp_write_cstr(writer, e.key);
        zu_mp_write_cstr(writer, "value");
        zu_mp_write_cstr(writer, e.value);
    }
}

// Position of every entry in the store by section and key, so that setting many entries takes
// one lookup each instead of a walk over the store.
using entry_index_t = std::unordered_map<std::string, size_t>;

static std::string index_key(const char *section, const char *key) {
    std::string text(section);
    text.push_back('\0');
    text.append(key);
    return text;
}

// Sets the first entry of that section and key, or adds one, as zu_config_set does. 0, or the
// store's error.
static int set_entry(zu_server_context_t *server, entry_index_t *index, const char *section,
                     const char *key, const char *value) {
    if (index->empty())
        for (size_t i = server->config.count; i > 0; --i)
            (*index)[index_key(server->config.entries[i - 1].section,
                               server->config.entries[i - 1].key)] = i - 1;
    std::string name = index_key(section, key);
    auto found = index->find(name);
    if (found != index->end()) {
        zu_config_entry_t &entry = server->config.entries[found->second];
        snprintf(entry.value, sizeof entry.value, "%s", value);
        return 0;
    }
    int result = zu_config_add(&server->config, section, key, value);
    if (result == 0) (*index)[name] = server->config.count - 1;
    return result;
}

namespace {
struct posted_entry_t {
    char section[64] = "";
    char key[64] = "";
    char value[256] = "";
};
} // namespace

// Reads one element of a POST /config body, a map with the keys "section", "key" and "value" in
// any order (others are skipped); false when it is not one.
static bool read_posted_entry(zu_mp_reader_t *reader, posted_entry_t *entry) {
    uint32_t count = zu_mp_expect_map(reader);
    bool has_section = false, has_key = false, has_value = false;
    for (uint32_t i = 0; i < count && zu_mp_reader_error(reader) == ZU_MP_OK; ++i) {
        char name[16] = "";
        zu_mp_expect_utf8_cstr(reader, name, sizeof name);
        if (strcmp(name, "section") == 0) {
            zu_mp_expect_utf8_cstr(reader, entry->section, sizeof entry->section);
            has_section = true;
        } else if (strcmp(name, "key") == 0) {
            zu_mp_expect_utf8_cstr(reader, entry->key, sizeof entry->key);
            has_key = true;
        } else if (strcmp(name, "value") == 0) {
            zu_mp_expect_utf8_cstr(reader, entry->value, sizeof entry->value);
            has_value = true;
        } else {
            zu_mp_discard(reader);
        }
    }
    return zu_mp_reader_error(reader) == ZU_MP_OK && has_section && has_key && has_value;
}

// Sets every entry of the body or none: each is read and checked with the parser the start uses
// before the first is set, and the store goes back to what it was when the file cannot be saved.
void zu_http_post_config(zu_server_context_t *server, const char *body, size_t length,
                         zu_mp_writer_t *writer) {
    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, body, length);
    zu_mp_tag_t tag = zu_mp_read_tag(&reader);
    if (tag.type != ZU_MP_TYPE_ARRAY) {
        zu_mp_reader_destroy(&reader);
        write_result(writer, "Invalid request format: expected an array.");
        return;
    }
    std::vector<posted_entry_t> entries;
    std::string refusal;
    for (uint32_t i = 0; i < tag.v.count && refusal.empty(); ++i) {
        posted_entry_t entry;
        if (!read_posted_entry(&reader, &entry) ||
            !zu_config_entry_round_trips(entry.section, entry.key, entry.value)) {
            zu_mp_reader_flag_error(&reader, ZU_MP_ERROR_TYPE);
            break;
        }
        if (zu_setting_check(entry.section, entry.key, entry.value, &refusal) != 0) break;
        entries.push_back(entry);
    }
    if (zu_mp_reader_destroy(&reader) != ZU_MP_OK) {
        write_result(writer, "Failed to parse request data.");
        return;
    }
    if (!refusal.empty()) {
        write_result(writer, (refusal + ". Nothing was changed.").c_str());
        return;
    }

    zu_config_t *config = &server->config;
    std::vector<zu_config_entry_t> before(config->entries, config->entries + config->count);
    auto restore = [&] {
        config->count = 0;
        for (const zu_config_entry_t &e : before)
            zu_config_add(config, e.section, e.key, e.value);
    };
    entry_index_t index;
    for (const posted_entry_t &e : entries) {
        if (set_entry(server, &index, e.section, e.key, e.value) != 0) {
            restore();
            write_result(writer, "Too many configuration entries. Nothing was changed.");
            return;
        }
    }
    if (zu_config_save(config, server->config_path.get()) != 0) {
        restore();
        write_result(writer, "Failed to save configuration file.");
        return;
    }
    write_result(writer, nullptr);
}

static void handle_get_clients(zu_server_context_t *server, const char *, size_t,
                               zu_mp_writer_t *writer) {
    zu_approval_write_list(server->approval, writer);
}

// A body {NAME: TARGET, "action": ACTION} (other keys ignored); false, with the answer written,
// when it does not decode or has no target.
static bool read_action(const char *body, size_t length, const char *name, char *target,
                        size_t target_size, char (&action)[16], zu_mp_writer_t *writer) {
    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, body, length);
    target[0] = '\0';
    action[0] = '\0';
    uint32_t count = zu_mp_expect_map(&reader);
    for (uint32_t i = 0; i < count && zu_mp_reader_error(&reader) == ZU_MP_OK; ++i) {
        char key[16];
        zu_mp_expect_utf8_cstr(&reader, key, sizeof key);
        if (strcmp(key, name) == 0)
            zu_mp_expect_utf8_cstr(&reader, target, target_size);
        else if (strcmp(key, "action") == 0)
            zu_mp_expect_utf8_cstr(&reader, action, sizeof action);
        else
            zu_mp_discard(&reader);
    }
    if (zu_mp_reader_destroy(&reader) != ZU_MP_OK || target[0] == '\0') {
        write_result(writer, "Failed to parse request data.");
        return false;
    }
    return true;
}

void zu_http_post_clients(zu_server_context_t *server, const char *body, size_t length,
                          zu_mp_writer_t *writer) {
    char address[64];
    char action[16];
    if (!read_action(body, length, "address", address, sizeof address, action, writer)) return;
    const char *error = nullptr;
    int result = -1;
    if (strcmp(action, "approve") == 0)
        result = zu_approval_approve(server->approval, address, &error);
    else if (strcmp(action, "deny") == 0)
        result = zu_approval_deny(server->approval, address, &error);
    else if (strcmp(action, "revoke") == 0)
        result = zu_approval_revoke(server->approval, address, &error);
    else
        error = "Unknown action: approve, deny or revoke.";
    write_result(writer, result == 0 ? nullptr : error);
}

// A one-time pairing code for the web page, as the URL a phone opens.
static void handle_post_pair(zu_server_context_t *server, const char *, size_t,
                             zu_mp_writer_t *writer) {
    std::string url = zu_web_new_pairing_url(server->web);
    if (url.empty()) {
        write_result(writer, "The web page is off: set [web] listener and restart the server.");
        return;
    }
    zu_mp_start_map(writer, 3);
    zu_mp_write_cstr(writer, "result");
    zu_mp_write_cstr(writer, "success");
    zu_mp_write_cstr(writer, "url");
    zu_mp_write_cstr(writer, url.c_str());
    zu_mp_write_cstr(writer, "expires_in");
    zu_mp_write_u32(writer, ZU_PAIRING_CODE_SECONDS);
}

static void handle_get_browsers(zu_server_context_t *server, const char *, size_t,
                                zu_mp_writer_t *writer) {
    zu_pairing_write_list(zu_web_pairing(server->web), writer);
}

// {"id": ID, "action": "revoke"}: the browser's secret no longer opens the page.
static void handle_post_browsers(zu_server_context_t *server, const char *body, size_t length,
                                 zu_mp_writer_t *writer) {
    char id[32];
    char action[16];
    if (!read_action(body, length, "id", id, sizeof id, action, writer)) return;
    if (strcmp(action, "revoke") != 0) {
        write_result(writer, "Unknown action; a browser can only be revoked.");
        return;
    }
    const char *error = nullptr;
    write_result(writer,
                 zu_pairing_revoke(zu_web_pairing(server->web), id, &error) == 0 ? nullptr : error);
}
