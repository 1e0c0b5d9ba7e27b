#include "zu_server.h"

#include "input/held.h"
#include "input/facade.h"
#include "input/keyboard/clipboard.h"
#include "zu_access.h"
#include "zu_admin_token.h"
#include "zu_approval.h"
#include "zu_config.h"
#include "zu_fs.h"
#include "zu_host.h"
#include "zu_input_worker.h"
#include "zu_logger.h"
#include "zu_server_command.h"
#include "zu_server_discover.h"
#include "zu_server_http.h"
#include "zu_server_session.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/util.h>
#include <initializer_list>
#include <string>
#include <strings.h>
#include <unistd.h>

zu_server_context_t svr_context = {};

static constexpr const char *state_names[] = {"INIT", "RUNNING", "STOPPING", "STOPPED"};

// The SIGINT event lives as long as the loop that it ends.
static struct event *g_sigint_event = nullptr;
// Reports the log lines that budgets held back once their minute is over.
static struct event *g_log_budget_event = nullptr;

static void log_budget_cb(int, short, void *) {
    zu_logger_flush_limited(g_logger);
}

const char *zu_server_state_to_string(zu_server_state_t state) {
    if (state > ZU_STATE_STOPPED) return "UNKNOWN";
    return state_names[state];
}

void zu_server_set_state(zu_server_state_t state) {
    zu_server_state_t old = svr_context.state;
    svr_context.state = state;
    LOG_INFO("Server state changed: %s -> %s", zu_server_state_to_string(old),
             zu_server_state_to_string(state));
}

zu_server_state_t zu_server_get_state() {
    return svr_context.state;
}

void zu_server_set_component_ready(zu_server_components_t *components, const char *name,
                                   bool ready) {
    if (!components || !name) return;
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
    if (ready && components->session && components->command && components->http &&
        components->discovery)
        zu_server_set_state(ZU_STATE_RUNNING);
}

void signal_cb(int, short, void *) {
    LOG_DEBUG("Stopping...");
    event_base_loopexit(svr_context.base, nullptr);
}

void fatal_cb(int) {
    puts("Event fatal error");
}

void stop() {
    zu_session_stop();
    zu_cmd_stop();
    zu_discover_stop();
    stop_http_server();
    // Before the client records go: the worker uses them until it has ended. It releases what the
    // clients held; without a worker that is done here.
    zu_worker_destroy(svr_context.worker);
    svr_context.worker = nullptr;
    zu_input_release_all();
    zu_approval_stop();
    zu_admin_token_clear();
    zu_client_manager_cleanup(&svr_context.clients);
    for (struct event **timer : {&g_sigint_event, &g_log_budget_event}) {
        if (*timer) event_free(*timer);
        *timer = nullptr;
    }
    if (svr_context.base) {
        event_base_free(svr_context.base);
        svr_context.base = nullptr;
    }
    if (svr_context.macs) {
        free(svr_context.macs);
        svr_context.macs = nullptr;
    }
    LOG_DEBUG("Stopped");
}

static int start_failed() {
    stop();
    return -1;
}

// Marks a component ready when its start succeeded and tells whether it did, so that each start
// in start_server reads as one line: if (!component_started("x", run_x() == 0)) return ...;
static bool component_started(const char *name, bool ok) {
    if (ok) zu_server_set_component_ready(&svr_context.components, name, true);
    return ok;
}

// Takes the http listener from the store again into the context's own copy and parses it anew;
// a text that no longer parses is reported and the start goes on.
static void reread_http_listener() {
    const char *text = zu_config_get(&config, "http", "listener");
    if (!text) return;
    char *copy = strdup(text);
    if (copy) {
        safe_free(&svr_context.http_listener);
        svr_context.http_listener = copy;
    }
    if (!svr_context.http_listener) return;
    memset(&svr_context.http_addr, 0, sizeof svr_context.http_addr);
    int length = sizeof svr_context.http_addr;
    if (evutil_parse_sockaddr_port(svr_context.http_listener,
                                   reinterpret_cast<struct sockaddr *>(&svr_context.http_addr),
                                   &length) != 0)
        LOG_ERROR("Failed to parse HTTP listen address: %s", svr_context.http_listener);
}

// Reads the security section: the allowed networks (a value that does not parse stops the
// start rather than letting everyone in), approval and its trusted hosts file beside the
// configuration, and writes a new admin token.
static int start_security() {
    const char *allow = zu_config_get(&config, "security", "allow");
    if (zu_access_configure(allow) != 0) {
        LOG_ERROR("Failed to parse [security] allow '%s': expected private, any or IPv4 CIDR "
                  "blocks separated by commas",
                  allow);
        return -1;
    }
    const char *approval = zu_config_get(&config, "security", "approval");
    bool enabled = true;
    if (approval)
        for (const char *off : {"0", "false", "off", "no"})
            if (strcasecmp(approval, off) == 0) enabled = false;
    std::string path = svr_context.config_path ? svr_context.config_path : "";
    path = path.substr(0, path.rfind('/') + 1) + "trusted_clients";
    zu_approval_start(enabled, path.c_str(), svr_context.base);
    zu_admin_token_create();
    return 0;
}

int start_server() {
    svr_context.components = {};
    svr_context.macs = nullptr;
    zu_server_set_state(ZU_STATE_INIT);

    clipboard_helper_init();
    input_backend_init();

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

    svr_context.base = event_base_new();
    if (!svr_context.base) return -1;

    zu_client_manager_init(&svr_context.clients);

    svr_context.worker = zu_worker_create(&svr_context, svr_context.base);
    if (!svr_context.worker) {
        LOG_ERROR("Failed to start the input worker");
        return start_failed();
    }

    g_sigint_event =
        event_new(svr_context.base, SIGINT, EV_SIGNAL | EV_PERSIST, signal_cb, nullptr);
    if (!g_sigint_event || event_add(g_sigint_event, nullptr) != 0) {
        LOG_ERROR("Failed to install the SIGINT handler");
        return start_failed();
    }
    g_log_budget_event = event_new(svr_context.base, -1, EV_PERSIST, log_budget_cb, nullptr);
    timeval budget_period = {10, 0};
    if (!g_log_budget_event || event_add(g_log_budget_event, &budget_period) != 0) {
        LOG_ERROR("Failed to start the log budget timer");
        return start_failed();
    }

    svr_context.macs = zu_get_macs_csv();
    if (!svr_context.macs) LOG_WARN("No MAC addresses found or failed to get MACs");
    LOG_TRACE("MACs %s", svr_context.macs ? svr_context.macs : "(null)");

    if (start_security() != 0) return start_failed();

    // The components start here, in this order: session, command, discovery, HTTP. The state
    // becomes RUNNING once all four are ready; until then the loop runs in INIT.
    if (!component_started("session", zu_session_start() == 0)) return start_failed();
    reread_http_listener();
    if (!component_started("command", zu_cmd_start() == 0)) return start_failed();
    // Without discovery the server still serves clients that know its address.
    component_started("discovery", zu_discover_start() == 0);

    if (run_http_server() < 0) {
        LOG_ERROR("Failed to start HTTP server");
        return start_failed();
    }
    zu_server_set_component_ready(&svr_context.components, "http", true);

    event_base_dispatch(svr_context.base);

    zu_server_set_state(ZU_STATE_STOPPING);
    stop();
    zu_server_set_state(ZU_STATE_STOPPED);
    return 0;
}
