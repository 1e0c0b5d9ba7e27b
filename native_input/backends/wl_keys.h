// Keys for backends that post evdev key codes into a compositor whose keymap they do not set:
// the compositor's keymap as a wl_keyboard of the backend's own connection receives it, where
// that keymap has a keysym (the key and the modifier keys to hold), and the library's key
// vocabulary posted through it with the presses the backend holds remembered.
#pragma once

#include "backend.h"
#include "wl_common.h"

#include <array>
#include <cstdint>
#include <vector>

struct wl_seat;
struct wl_keyboard;
struct wl_keymap_t;

// The evdev codes that type one keysym: the modifier keys to hold, then the key.
struct wl_stroke_t {
    uint32_t key = 0;
    uint32_t mods[4] = {};
    int mod_count = 0;
};

// Compiles an XKB keymap text (as a compositor sends it); null when it does not compile.
wl_keymap_t *wl_keymap_new(const char *text, size_t size);
void wl_keymap_free(wl_keymap_t *keymap);
// Where the keymap's first layout types keysym; 0 found, -1 when no key (with modifier keys
// the keymap has) types it.
int wl_keymap_find(const wl_keymap_t *keymap, uint32_t keysym, wl_stroke_t *out);
// Keysym that types the character: newline and carriage return are Return, tab Tab, backspace
// BackSpace, every other character its keysym.
uint32_t wl_char_keysym(uint32_t code_point);

// Posts one evdev key event; 0 done, -1 failed.
using wl_post_key_fn = int (*)(void *context, uint32_t evdev, bool down);

// The keyboard of one seat, its keymap kept current by the keyboard's events (dispatched by the
// owner's connection), and the keys posted through it that are still down.
struct wl_keys_t {
    wl_keyboard *keyboard = nullptr;
    wl_keymap_t *keymap = nullptr; // null until the compositor has sent one
    wl_post_key_fn post = nullptr;
    void *context = nullptr;
    // The owner's round trip, so that posted keys have reached the compositor before a text
    // looks at what applications have not read (null: posts are synchronous).
    bool (*sync)(void *context) = nullptr;
    std::array<uint16_t, 768> held{}; // presses without release, per evdev code
    struct held_sym_t {
        uint32_t keysym;
        wl_stroke_t stroke;
    };
    std::vector<held_sym_t> held_syms; // keysym presses, released with the key they went to
};

// A Wayland connection of a backend's own, whose seat's keyboard gives the compositor's keymap.
// At its end it lets the keyboard (wl_keys_fini) and the seat go, then disconnects: an owner
// whose key posts need more than the connection finishes the keys itself before that.
struct wl_keys_conn_t {
    ni_owned_t<wl_display, wl_display_disconnect> display;
    ni_owned_t<wl_seat, ni_wl_seat_destroy> seat;
    uint32_t seat_caps = 0; // WL_SEAT_CAPABILITY_*, kept current by the seat's events
    wl_keys_t keys;
    ~wl_keys_conn_t();
};
// Connects to the compositor of WAYLAND_DISPLAY and binds its first seat; *globals gets what it
// offers. 0, or -1 with *error set ("NoWaylandDisplay", "WaylandUnreachable", "NoSeat").
int wl_keys_connect(wl_keys_conn_t *conn, std::vector<ni_wl_global_t> *globals, const char **error);

// Asks the seat for its keyboard; the keymap arrives with the owner's next roundtrip.
int wl_keys_init(wl_keys_t *keys, wl_seat *seat, wl_post_key_fn post, void *context);
// Releases every key still down (through post), then lets the keyboard go.
void wl_keys_fini(wl_keys_t *keys);
// The library's key by identity (character, named or system key) and direction.
int wl_keys_key(wl_keys_t *keys, ni_key_t key, int direction);
// A macOS virtual key code as a key position.
int wl_keys_raw(wl_keys_t *keys, int code, int direction);
// Types a UTF-8 text in paced runs (pace.h); -1 without typing anything when the keymap cannot
// type all of it, NI_TEXT_STALLED when the application stopped reading.
int wl_keys_text(wl_keys_t *keys, const char *utf8);
