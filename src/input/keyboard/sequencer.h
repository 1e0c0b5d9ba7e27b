// Key sequencers: one key action wrapped in the requested modifier keys, with a 10 ms pause
// after every step. Called by the one thread that performs the server's input (the worker's, or
// the loop's without one), so no other key comes between. Results are those of the key action:
// 0, -1, -3.
#pragma once

// Bits of the protocol's modifier mask.
enum : int {
    KEY_MOD_SHIFT = 1,
    KEY_MOD_CONTROL = 2,
    KEY_MOD_OPTION = 4,
    KEY_MOD_META = 8,
};

// Presses, releases or clicks the key that types the character in the active keyboard layout
// inside the modifiers of the mask.
int keyboard_char(int ch, int modifiers, int direction);
// Presses, releases or clicks a named key (library key identifier) inside the modifiers.
int keyboard_function_key(int key, int modifiers, int direction);
