// Accept back-off for the server's listening sockets. When accept fails for lack of descriptors
// or memory, a listener stays readable; retrying at once would spin the loop and flood the log.
// A guarded listener instead pauses (100 ms, doubling up to 1 s while the failures go on), logs
// one WARN per 10 s at most, and resumes by itself; open connections are served meanwhile.
#pragma once

struct evconnlistener;

// Installs the back-off on the listener; `name` ("session", "HTTP") is used in the log and must
// outlive the guard. 0, or -1 when no guard is left or its timer cannot be made.
int zu_listener_guard(evconnlistener *listener, const char *name);
// Removes the guard of that listener (before the listener is freed); nothing when it has none.
void zu_listener_unguard(evconnlistener *listener);
// Removes the listener's guard, then frees the listener (closing its socket when it owns it).
void zu_listener_free(evconnlistener *listener);
