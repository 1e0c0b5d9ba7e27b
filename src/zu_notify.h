// Desktop notifications through the session bus's notification service: "a new host asks to
// control this computer", with the actions Allow and Deny. The bus connection is driven by the
// server's event loop and nothing waits for it; without a session bus or a notification service
// nothing is shown and nothing else changes.
#pragma once

struct event_base;

// Called on the event loop when the user chose Allow (true) or Deny (false) for an address.
typedef void (*zu_notify_answer_fn)(const char *address, bool allow);

// Connects to the session bus. 0, or -1 when there is none (logged at INFO).
int zu_notify_start(event_base *base, zu_notify_answer_fn answer);
void zu_notify_stop();
// Shows the question for a dotted IPv4 address; nothing without a bus.
void zu_notify_ask(const char *address);
// Takes the question for the address off the screen, when one is shown.
void zu_notify_withdraw(const char *address);
