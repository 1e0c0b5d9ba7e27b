// A remote-desktop session of mutter (org.gnome.Mutter.RemoteDesktop on the session bus), the
// way the GNOME backends post input and reach the clipboard. The session lives as long as the
// bus connection that created it, so each instance keeps one connection for its whole life.
#pragma once

#include "backend.h"

#include <systemd/sd-bus.h>

#include <string>

using gnome_message_ptr = ni_owned_t<sd_bus_message, sd_bus_message_unref>;

struct gnome_session_t {
    sd_bus *bus = nullptr;
    std::string path;   // the remote-desktop session object
    std::string stream; // screen-cast stream for absolute motion; empty without one
    int stream_x = 0;   // the stream's place in the global coordinates
    int stream_y = 0;
};

// Whether the session bus has mutter's remote desktop (a name owner of
// org.gnome.Mutter.RemoteDesktop); false without a session bus.
bool gnome_remote_desktop_present();
// Opens the session bus, creates a remote-desktop session and starts it. With screen_cast, a
// screen-cast session linked to it records the primary monitor, which absolute motion needs;
// when that cannot start (no PipeWire), the session is made again without it and the reason is
// logged once. 0, or -1 with *error set to the failure's name.
int gnome_session_open(gnome_session_t *session, bool screen_cast, const char **error);
// Stops the session and closes the connection.
void gnome_session_close(gnome_session_t *session);
// Calls a method of the session's interface and waits for its answer; 0 done, -1 failed.
int gnome_session_call(gnome_session_t *session, const char *method, const char *types, ...);
