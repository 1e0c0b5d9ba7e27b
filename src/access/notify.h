// The desktop notification of approval requests, through the session bus's notification service:
// one notification at a time, "a device wants to control this computer" with the newest request
// and the count of the others waiting, with the actions Allow and Deny. A change replaces what is
// shown; changes are let out at most once a second (the last one wins), so that a flood of
// requests does not flood the desktop. The bus connection is driven by the server's event loop
// and nothing waits for it; without a session bus or a notification service nothing is shown and
// nothing else changes.
#pragma once

#include <cstdint>

struct event_base;
struct zu_notify_t;

// Called on the event loop with the start's `arg` when the user chose Allow (true) or Deny
// (false) for an address.
typedef void (*zu_notify_answer_fn)(void *arg, const char *address, bool allow);

// The request a notification shows.
struct zu_notify_request_t {
    const char *address; // dotted IPv4
    const char *mac;     // "" when unknown
    uint32_t client_type;
    uint32_t client_version;
    uint32_t others; // further requests waiting
};

// Connects to the session bus: the notification's state, or null when there is no bus (logged at
// INFO); a null state shows nothing.
zu_notify_t *zu_notify_start(event_base *base, zu_notify_answer_fn answer, void *arg);
// Takes the notification off the screen, closes the connection and frees the state.
void zu_notify_stop(zu_notify_t *notify);
// Shows the request in the one notification, replacing what it showed; null takes it off the
// screen.
void zu_notify_show(zu_notify_t *notify, const zu_notify_request_t *request);
