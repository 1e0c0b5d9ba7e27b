// Inside the session server: the callbacks of an accepted connection, for tests that hand it a
// connection of their own (a socket pair) instead of one from the listener. `arg` is the
// connection's client record.
#pragma once

struct bufferevent;
struct zu_server_context_t;

// Sets the server whose registry, worker and configuration the connections use, for a test that
// drives connections without a listener; zu_session_start does it for the server.
void zu_session_set_server(zu_server_context_t *server);

void zu_session_read_cb(bufferevent *bev, void *arg);
void zu_session_event_cb(bufferevent *bev, short events, void *arg);
