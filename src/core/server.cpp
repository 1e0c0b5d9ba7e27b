#include "core/server.h"
#include "core/server_internal.h"

#include "input/held.h"
#include "input/facade.h"
#include "input/keyboard/clipboard.h"
#include "access/access.h"
#include "access/approval.h"
#include "handlers/authorize_wait.h"
#include "core/config.h"
#include "core/fs.h"
#include "core/host.h"
#include "input/worker.h"
#include "core/logger.h"
#include "net/command.h"
#include "net/discover.h"
#include "net/http.h"
#include "net/session.h"
#include "net/web.h"
#include "core/settings.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/util.h>
#include <string>
#include <unistd.h>

namespace {
// Runs a part's stop when it goes; nothing when its start never ran.
struct zu_stop_guard_t {
    zu_server_context_t *server = nullptr;
    void (*stop)(zu_server_context_t *server) = nullptr;
    zu_stop_guard_t() = default;
    zu_stop_guard_t(const zu_stop_guard_t &) = delete;
    zu_stop_guard_t &operator=(const zu_stop_guard_t &) = delete;
    ~zu_stop_guard_t() {
        if (stop) stop(server);
    }
    void arm(zu_server_context_t *s, void (*f)(zu_server_context_t *)) {
        server = s;
        stop = f;
    }
};

// What the start of the server creates, member by member in the order of creation: its
// destruction, in reverse order, is the server's stop. The context shows these objects to the
// parts while they live.
struct zu_running_t {
    zu_event_base_ptr base;
    zu_stop_guard_t base_view;  // the context no longer shows the loop
    zu_stop_guard_t clients;    // the client records, freed last of what lives on the loop
    zu_stop_guard_t held_input; // releases what clients still hold when there is no worker
    zu_stop_guard_t worker;     // ends the input thread, which releases held input
    zu_event_ptr sigint;        // ends the loop
    zu_event_ptr log_budget;    // reports the log lines that budgets held back
    zu_malloc_ptr<> macs;
    zu_stop_guard_t macs_view;
    zu_stop_guard_t approval;
    zu_stop_guard_t authorize_wait;
    zu_stop_guard_t session;
    zu_stop_guard_t command;
    zu_stop_guard_t discovery;
    zu_stop_guard_t http;
    zu_stop_guard_t web;
};
} // namespace

static void log_budget_cb(int, short, void *) {
    zu_logger_flush_limited(zu_logger_current());
}

void zu_server_set_state(zu_server_context_t *server, zu_server_state_t state) {
    zu_server_state_t old = server->state;
    server->state = state;
    // The first state of the start names no change.
    zu_logger_log(zu_logger_current(), old == state ? ZU_LOG_DEBUG : ZU_LOG_INFO, __FILE__,
                  __LINE__, __func__, "Server state changed: %s -> %s",
                  zu_server_state_to_string(old), zu_server_state_to_string(state));
}

void zu_server_set_component_ready(zu_server_context_t *server, const char *name, bool ready) {
    if (!server || !name) return;
    zu_server_components_t *components = &server->components;
    if (strcmp(name, "session") == 0)
        components->session = ready;
    else if (strcmp(name, "command") == 0)
        components->command = ready;
    else if (strcmp(name, "http") == 0)
        components->http = ready;
    else if (strcmp(name, "discovery") == 0)
        components->discovery = ready;
    else
        return;
    // Discovery is a convenience: without it clients that know the address are still served,
    // and /status tells why it is not there.
    if (ready && components->session && components->command && components->http)
        zu_server_set_state(server, ZU_STATE_RUNNING);
}

static void sigint_cb(int, short, void *arg) {
    LOG_DEBUG("Stopping...");
    event_base_loopexit(static_cast<event_base *>(arg), nullptr);
}

static void fatal_cb(int) {
    puts("Event fatal error");
}

// Marks a component ready when its start succeeded and tells whether it did, so that each start
// reads as one line: if (!component_started(server, "x", start_x() == 0)) return -1;
static bool component_started(zu_server_context_t *server, const char *name, bool ok) {
    if (ok) zu_server_set_component_ready(server, name, true);
    return ok;
}

// Takes the http listener from the store again into the context's own copy and parses it anew;
// a text that no longer parses is reported and the start goes on.
static void reread_http_listener(zu_server_context_t *server) {
    const char *text = zu_config_get(&server->config, "http", "listener");
    if (!text) return;
    if (char *copy = strdup(text)) server->http_listener.reset(copy);
    if (!server->http_listener) return;
    server->http_addr = {};
    int length = sizeof server->http_addr;
    if (evutil_parse_sockaddr_port(server->http_listener.get(),
                                   reinterpret_cast<struct sockaddr *>(&server->http_addr),
                                   &length) != 0)
        LOG_ERROR("Failed to parse HTTP listen address: %s", server->http_listener.get());
}

// Reads the security section: the allowed networks (a value that does not parse stops the
// start rather than letting everyone in), approval and its trusted hosts file beside the
// configuration.
static int start_security(zu_server_context_t *server, zu_running_t *running) {
    const char *allow = zu_config_get(&server->config, "security", "allow");
    if (zu_access_configure(&server->access, allow) != 0) {
        LOG_ERROR("Failed to parse [security] allow '%s': expected private, any or IPv4 CIDR "
                  "blocks separated by commas",
                  allow);
        return -1;
    }
    const char *approval = zu_config_get(&server->config, "security", "approval");
    // Anything but a clear "off" keeps approval on.
    bool enabled = true;
    if (approval && !zu_setting_switch(approval, &enabled)) enabled = true;
    std::string path = server->config_path ? server->config_path.get() : "";
    path = path.substr(0, path.rfind('/') + 1) + "trusted_clients";
    zu_config_remove_leftovers(path.c_str(), [](const char *file) {
        LOG_INFO("Removed the leftover temporary trusted clients file %s", file);
    });
    long expiry = 300, wait = 30;
    zu_setting_number(zu_config_get(&server->config, "security", "pending_expiry"), 10, 86400,
                      &expiry);
    zu_setting_number(zu_config_get(&server->config, "security", "approval_wait"), 0, 120, &wait);
    server->approval = zu_approval_start(enabled, path.c_str(), server->base, &server->clients,
                                         static_cast<int>(expiry),
                                         [](zu_client_t *c) { zu_session_close(c->bev); });
    if (!server->approval) return -1;
    running->approval.arm(server, [](zu_server_context_t *s) {
        zu_approval_stop(s->approval);
        s->approval = nullptr;
    });
    running->authorize_wait.arm(server, zu_authorize_wait_stop);
    if (zu_authorize_wait_start(server, static_cast<int>(wait), zu_session_reply) != 0) {
        LOG_ERROR("Failed to start the wait for approvals");
        return -1;
    }
    return 0;
}

// Names where devices on the network reach a listener: for one on every address (0.0.0.0), each
// address of the host with its interface; for one on an address of the host, that interface; for
// loopback, this computer only.
static void log_reachable(const char *what, const sockaddr_in &bound) {
    uint16_t port = ntohs(bound.sin_port);
    std::string where;
    if ((ntohl(bound.sin_addr.s_addr) & 0xff000000u) == 0x7f000000u) {
        LOG_INFO("%s: only this computer can reach it (loopback)", what);
        return;
    }
    for (const zu_host_address_t &a : zu_host_addresses()) {
        if (bound.sin_addr.s_addr != INADDR_ANY && bound.sin_addr.s_addr != a.ipv4) continue;
        if (!where.empty()) where += ", ";
        where += std::string(a.address) + ":" + std::to_string(port) + " (" + a.interface + ")";
    }
    if (where.empty())
        LOG_INFO("%s: no network address of this computer yet", what);
    else
        LOG_INFO("%s: devices reach it at %s", what, where.c_str());
}

// Starts every part in order into `running`; on a failure what started stays there for its stop.
static int start(zu_server_context_t *server, zu_running_t *running) {
    running->base.reset(event_base_new());
    if (!running->base) return -1;
    server->base = running->base.get();
    running->base_view.arm(server, [](zu_server_context_t *s) { s->base = nullptr; });

    zu_client_manager_init(&server->clients);
    running->clients.arm(server,
                         [](zu_server_context_t *s) { zu_client_manager_cleanup(&s->clients); });
    running->held_input.arm(server, [](zu_server_context_t *s) { zu_input_release_all(&s->held); });

    server->worker = zu_worker_create(server, server->base);
    if (!server->worker) {
        LOG_ERROR("Failed to start the input worker");
        return -1;
    }
    // Before the client records go: the worker uses them until it has ended.
    running->worker.arm(server, [](zu_server_context_t *s) {
        zu_worker_destroy(s->worker);
        s->worker = nullptr;
    });

    running->sigint.reset(
        event_new(server->base, SIGINT, EV_SIGNAL | EV_PERSIST, sigint_cb, server->base));
    if (!running->sigint || event_add(running->sigint.get(), nullptr) != 0) {
        LOG_ERROR("Failed to install the SIGINT handler");
        return -1;
    }
    running->log_budget.reset(event_new(server->base, -1, EV_PERSIST, log_budget_cb, nullptr));
    timeval budget_period = {10, 0};
    if (!running->log_budget || event_add(running->log_budget.get(), &budget_period) != 0) {
        LOG_ERROR("Failed to start the log budget timer");
        return -1;
    }

    running->macs.reset(zu_get_macs_csv());
    server->macs = running->macs.get();
    running->macs_view.arm(server, [](zu_server_context_t *s) { s->macs = nullptr; });
    if (!server->macs) LOG_WARN("No MAC addresses found or failed to get MACs");
    LOG_TRACE("MACs %s", server->macs ? server->macs : "(null)");

    if (start_security(server, running) != 0) return -1;

    // The components start here, in this order: session, command, discovery, HTTP. The state
    // becomes RUNNING once all four are ready; until then the loop runs in INIT.
    running->session.arm(server, zu_session_stop);
    if (!component_started(server, "session", zu_session_start(server) == 0)) return -1;
    reread_http_listener(server);
    running->command.arm(server, zu_cmd_stop);
    if (!component_started(server, "command", zu_cmd_start(server) == 0)) return -1;
    // Without discovery the server still serves clients that know its address.
    running->discovery.arm(server, zu_discover_stop);
    uint16_t session_port = ntohs(server->session_addr.sin_port);
    component_started(server, "discovery", zu_discover_start(server, session_port) == 0);

    running->http.arm(server, zu_http_stop);
    if (zu_http_start(server) < 0) {
        LOG_ERROR("Failed to start HTTP server");
        return -1;
    }
    zu_server_set_component_ready(server, "http", true);
    // The web front end is off unless configured; one that is configured must start.
    running->web.arm(server, zu_web_stop);
    if (zu_web_start(server) != 0) return -1;
    log_reachable("Session server (TCP)", server->session_addr);
    log_reachable("Command server (UDP)", server->command_addr);
    return 0;
}

int zu_server_run(zu_server_context_t *server) {
    server->components = {};
    zu_server_set_state(server, ZU_STATE_INIT);

    server->paste = clipboard_config_read(&server->config);
    input_backend_init(&server->config);

    // Clients may connect before the desktop is up, so the server serves either way; a person
    // starting it where no desktop can be driven learns why at once.
    char input[1100];
    if (input_status(input, sizeof input) != 0)
        LOG_WARN("Input %s. Clients can connect, but their input does nothing; run the server "
                 "inside the desktop session, or try a dry run with ZU_INPUT_BACKEND=trace",
                 input);

#ifndef NDEBUG
    // libevent's checks of every event operation: for debug builds only, they cost every event.
    event_enable_debug_mode();
#endif
    event_set_fatal_callback(fatal_cb);
    // A client that closes its connection while an answer is being written must not end the
    // process: writes to it fail with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);

    bool started = false;
    {
        zu_running_t running; // leaving this block stops every part that started
        started = start(server, &running) == 0;
        if (started) {
            event_base_dispatch(server->base);
            zu_server_set_state(server, ZU_STATE_STOPPING);
        }
    }
    LOG_DEBUG("Stopped");
    if (!started) return -1;
    zu_server_set_state(server, ZU_STATE_STOPPED);
    return 0;
}
