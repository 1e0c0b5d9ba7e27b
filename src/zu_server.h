// The server: its context (what its parts share while it runs), the start of every part in order,
// its state and its stop.
#pragma once

#include "zu_client_manager.h"
#include "zu_config.h"
#include "zu_mouse_throttle.h"
#include "zu_unique.h"

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

struct event_base;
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
    // Performs the input requests; null in processes that run the dispatcher without one.
    zu_worker_t *worker = nullptr;
    // Pointer motion of every client, summed and let out at a steady pace; touched only by the
    // thread that performs input (the worker's, or the loop's without one).
    zu_mouse_throttle_t mouse_throttle = {};

    zu_server_context_t() { zu_config_init(&config); }
    ~zu_server_context_t() { zu_config_free(&config); }
    zu_server_context_t(const zu_server_context_t &) = delete;
    zu_server_context_t &operator=(const zu_server_context_t &) = delete;
};

// Starts every part, runs the event loop until SIGINT and stops them again, in the reverse order
// of their start. 0 after the loop ended; -1 when the start failed (what had started is stopped).
int zu_server_run(zu_server_context_t *server);

zu_server_state_t zu_server_get_state(const zu_server_context_t *server);
const char *zu_server_state_to_string(zu_server_state_t state);
