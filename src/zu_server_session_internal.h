// Inside the session server: the callbacks of an accepted connection, for tests that hand it a
// connection of their own (a socket pair) instead of one from the listener. `arg` is the
// connection's client record.
#pragma once

struct bufferevent;

void zu_session_read_cb(bufferevent *bev, void *arg);
void zu_session_event_cb(bufferevent *bev, short events, void *arg);
