// Connections of the X11 backends: opening a display with its failure named, and protocol or
// connection errors recorded per connection instead of ending the process.
#pragma once

#include <X11/Xlib.h>

// Opens the display named by DISPLAY; null with *error "NoDisplay" (DISPLAY unset or empty) or
// "DisplayUnreachable" (cannot connect).
Display *x11_open(const char **error);
void x11_close(Display *dpy);
// The last X error code on this connection since the previous call (0: none), cleared.
int x11_take_error(Display *dpy);
// The connection to the server was lost; nothing more can be done with it.
bool x11_lost(Display *dpy);
// Sleeps for ms milliseconds.
void x11_pause_ms(int ms);
