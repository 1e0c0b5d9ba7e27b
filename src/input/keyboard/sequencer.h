// Key sequencers: one key action wrapped in the requested modifier keys, with a 10 ms pause
// after every step, under g_key_inject_mutex. Results are those of the key action: 0, -1, -3.
#pragma once

#include <pthread.h>

// Bits of the protocol's modifier mask.
enum : int {
    KEY_MOD_SHIFT = 1,
    KEY_MOD_CONTROL = 2,
    KEY_MOD_OPTION = 4,
    KEY_MOD_META = 8,
};

// Library key identifiers of the modifier keys.
enum : int {
    KEY_ID_SHIFT = 272,
    KEY_ID_CONTROL = 61,
    KEY_ID_OPTION = 40,
    KEY_ID_META = 187,
};

// Held by each sequencer for its whole sequence, pauses included.
extern pthread_mutex_t g_key_inject_mutex;

// Presses, releases or clicks the key that types the character in the active keyboard layout
// inside the modifiers of the mask.
int keyboard_char(int ch, int modifiers, int direction);
// Presses, releases or clicks a named key (library key identifier) inside the modifiers.
int keyboard_function_key(int key, int modifiers, int direction);
