// Server lifecycle: the global context, start order, state, component readiness and stop.
#pragma once

#include "zu_client_manager.h"
#include "zu_mouse_throttle.h"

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

struct zu_server_context_t {
    char *config_path; // absolute path of the configuration file, owned by main
    struct event_base *base;
    char *session_listener;          // own copies of the configured listener texts
    struct sockaddr_in session_addr; // port in network byte order
    char *command_listener;
    struct sockaddr_in command_addr;
    char *http_listener;
    struct sockaddr_storage http_addr;
    zu_client_manager_t clients;
    zu_server_state_t state;
    zu_server_components_t components;
    char *macs; // comma-separated MAC list, or null
    // Performs the input requests; null in processes that run the dispatcher without one.
    zu_worker_t *worker;
    // Pointer motion of every client, summed and let out at a steady pace; touched only by the
    // thread that performs input (the worker's, or the loop's without one).
    zu_mouse_throttle_t mouse_throttle;
};

extern zu_server_context_t svr_context;

// Starts every component, runs the event loop until SIGINT and tears down.
// 0 after the loop ended; -1 when the start failed.
int start_server();
// Releases whatever the start created; safe when parts of it never were.
void stop();
void signal_cb(int fd, short events, void *arg);
void fatal_cb(int err);

void zu_server_set_state(zu_server_state_t state);
zu_server_state_t zu_server_get_state();
const char *zu_server_state_to_string(zu_server_state_t state);
// Stores the flag of "session", "command", "http" or "discovery"; all four ready means RUNNING.
void zu_server_set_component_ready(zu_server_components_t *components, const char *name,
                                   bool ready);
