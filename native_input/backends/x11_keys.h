// Fixed translations from the library's key vocabulary to X11.
#pragma once

#include "backend.h"

#include <X11/X.h>

#include <cstdint>

// X keycode of the physical key at macOS virtual key code vk on an evdev keymap (the Linux
// input code + 8); 0 when the position has no such key.
int x11_position_keycode(int vk);
// Keysym of the named key with macOS virtual key code vk; NoSymbol when there is none.
KeySym x11_named_keysym(int vk);
// XF86 keysym of a macOS system key type; NoSymbol for types X has no key for (contrast).
KeySym x11_system_keysym(int type);
// Keysym that types the character: Latin-1 keysyms are the code point, newline, carriage
// return, tab and backspace are their keys, everything else the Unicode keysym.
KeySym x11_char_keysym(uint32_t code_point);
// Keysym of a library key: its character, named key or system key; NoSymbol when it has none
// (a virtual key code may still name a key position, see x11_position_keycode).
KeySym x11_key_keysym(ni_key_t key);
