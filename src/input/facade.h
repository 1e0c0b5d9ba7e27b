// The server's one call per kind of pointer and key input, over the native input library: the
// server outside src/input names input in the library's codes (NI_PRESS, NI_KEY_*, ...) and
// reaches the library only through src/input. Results are the library's: 0, -1 synthesiser
// missing or failed, -3 argument rejected.
#pragma once

#include "native_input_codes.h"

struct zu_config_t;

// Wheel directions of input_mouse_scroll.
enum : int {
    INPUT_WHEEL_UP = 0,
    INPUT_WHEEL_DOWN = 1,
    INPUT_WHEEL_LEFT = 2,
    INPUT_WHEEL_RIGHT = 3,
};

// Chooses the library's backend from the [input] backend setting (x11, wlroots, kde, gnome,
// trace[:PATH] or auto, the default) unless ZU_INPUT_BACKEND is set, which wins; logs which
// backend drives the desktop and why, or what the session lacks.
void input_backend_init(const zu_config_t *config);

// Routes the library's log lines into the server's log ("native_input: " before each), at the
// server's levels; false sends them back to standard error, for when the server's logger goes.
void input_log_to_server(bool on);

// Moves the pointer by dx, dy pixels from where it is.
int input_mouse_move(int dx, int dy);
// Library button code 0..8 and direction 0 press, 1 release, 2 click.
int input_mouse_button(int button, int direction);
// Clicks the button `clicks` times: press, a short pause, release, and a short pause between
// clicks, all well inside a desktop's double-click time; applications drop clicks whose press
// and release come back to back. The first failing library result, else 0.
int input_mouse_click(int button, int clicks);
// Turns the wheel by one line per step; 0 for steps < 1, -3 for a direction outside 0..3, else
// the first failing library result (the lines before it stay scrolled).
int input_mouse_scroll(int steps, int direction);
// Library key identifier and direction.
int input_key_action(int key, int direction);
// Whether input reaches the desktop, as the last attempt found it (the library's state; nothing
// is tried): "available: BACKEND" (0), "unavailable: REASON" or "unavailable: lost since TIME
// (REASON)" (-1).
int input_status(char *text, unsigned long size);
