// The server context: what the server's parts share while it runs, made by the process entry
// and handed to every part; the type of a message handler and of the sink an answer goes to. The
// bottom of the server: it names no part above the registry and the configuration.
#pragma once

#include "access/access.h"
#include "core/clients.h"
#include "core/config.h"
#include "handlers/mouse_throttle.h"
#include "input/held.h"
#include "input/keyboard/clipboard.h"
#include "core/unique.h"

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

struct bufferevent;
struct zu_event_t;
struct event_base;
struct zu_approval_t;
struct zu_authorize_wait_t;
struct zu_command_t;
struct zu_discovery_t;
struct zu_http_t;
struct zu_session_t;
struct zu_web_t;
struct zu_worker_t;

enum zu_server_state_t : uint32_t {
    ZU_STATE_INIT = 0,
    ZU_STATE_RUNNING = 1,
    ZU_STATE_STOPPING = 2,
    ZU_STATE_STOPPED = 3,
};

struct zu_server_components_t {
    bool session;
    bool command;
    bool http;
    bool discovery;
};

// One per process, made by the process entry and handed to every part (the front ends, the
// dispatcher and its handlers, the worker, the admin interface). What the start creates is owned
// by zu_server_run and shown here only while it runs.
struct zu_server_context_t {
    zu_config_t config;          // the configuration file's entries; the admin interface edits it
    zu_malloc_ptr<> config_path; // absolute path of the configuration file
    event_base *base = nullptr;  // the loop, while the server runs
    zu_malloc_ptr<> session_listener; // the configured listener texts
    sockaddr_in session_addr = {};    // port in network byte order
    zu_malloc_ptr<> command_listener;
    sockaddr_in command_addr = {};
    zu_malloc_ptr<> http_listener;
    sockaddr_storage http_addr = {};
    zu_client_manager_t clients = {};
    zu_server_state_t state = ZU_STATE_INIT;
    zu_server_components_t components = {};
    char *macs = nullptr; // comma-separated MAC list, or null
    zu_access_t access;   // the allowed networks, from [security] allow
    // Performs the input requests; null in processes that run the dispatcher without one.
    zu_worker_t *worker = nullptr;
    // The parts' own state, each made by the part's start and destroyed by its stop: null while
    // the part does not run.
    zu_approval_t *approval = nullptr;
    zu_session_t *session = nullptr;
    zu_authorize_wait_t *authorize_wait = nullptr;
    zu_command_t *command = nullptr;
    zu_discovery_t *discovery = nullptr;
    zu_http_t *http = nullptr;
    zu_web_t *web = nullptr;
    // Pointer motion of every client, summed and let out at a steady pace; touched only by the
    // thread that performs input (the worker's, or the loop's without one).
    zu_mouse_throttle_t mouse_throttle = {};
    // What each client holds down, released when it goes.
    zu_held_input_t held;
    // The clipboard paste fallback's settings, read at the start.
    zu_clipboard_config_t paste;

    zu_server_context_t() { zu_config_init(&config); }
    ~zu_server_context_t() { zu_config_free(&config); }
    zu_server_context_t(const zu_server_context_t &) = delete;
    zu_server_context_t &operator=(const zu_server_context_t &) = delete;
};

zu_server_state_t zu_server_get_state(const zu_server_context_t *server);
const char *zu_server_state_to_string(zu_server_state_t state);

// (the server; the client record the request acts for: the session connection's own, or the
// authorized client a datagram names, null only for a DISCOVER, HEARTBEAT or AUTHORIZE datagram
// of an unknown uid; the session connection the request came on, null for a datagram and for
// every request performed by the input worker; the request, owned by the caller) -> a new
// response event, or null.
typedef zu_event_t *(*zu_event_handler_t)(zu_server_context_t *server, zu_client_t *client,
                                          bufferevent *connection, const zu_event_t *event);

// Where the answer of a request performed later goes, handed down by the front end the request
// came from: `send` is called on the loop with `arg`, the client, the answer (taken: written, or
// freed when its way is gone) and the datagram's sender (null for a session request).
struct zu_reply_sink_t {
    void (*send)(void *arg, zu_client_t *client, zu_event_t *response, const sockaddr_in *to);
    void *arg;
};
