// Power control: the CONTROL operations shut down, restart and sleep, each through a script that
// the user or the installation provides, else through a fixed system command.
#pragma once

#include "zu_protocol.h"

struct bufferevent;
struct zu_client_t;
struct zu_server_context_t;

// Runs the script NAME.sh from the user's "~/.config/zu_server/scripts" (XDG_CONFIG_HOME), else
// from the installation's "<executable dir>/../share/zu_server/scripts", with /bin/sh. Returns its
// wait status as system() reports it: 0 when the script exited with 0, non-zero otherwise (also
// when it is missing, and -1 when no process could be started).
int zu_run_power_script(const char *name);

// Called by handle_control only; each answers with a header-only response once the script or
// command has returned, or returns null (and does nothing) when no answer can be built.
zu_event_t *handle_poweroff(zu_server_context_t *server, zu_client_t *client,
                            bufferevent *connection, const zu_event_t *event);
zu_event_t *handle_restart(zu_server_context_t *server, zu_client_t *client,
                           bufferevent *connection, const zu_event_t *event);
zu_event_t *handle_sleep(zu_server_context_t *server, zu_client_t *client, bufferevent *connection,
                         const zu_event_t *event);
