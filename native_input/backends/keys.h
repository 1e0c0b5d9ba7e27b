// The library's key vocabulary (macOS virtual key codes, system key types, characters) in the
// terms every backend posts in: Linux input event codes of key positions and XKB keysyms (the
// keysyms of X11 and of xkbcommon are one numbering).
#pragma once

#include "backend.h"

#include <cstdint>

// Linux input event code of the physical key at macOS virtual key code vk; 0 when the position
// has no such key. An X keycode is this + 8 on evdev keymaps.
int ni_position_evdev(int vk);
// Keysym of the named key with macOS virtual key code vk (Command is Super, Option Alt, Function
// XF86Fn); 0 when there is none.
uint32_t ni_named_keysym(int vk);
// XF86 keysym of a macOS system key type; 0 for types no keyboard has a key for (contrast).
uint32_t ni_system_keysym(int type);
// The key of a control character: newline and carriage return are Return, tab Tab, backspace
// BackSpace; 0 for any other character.
uint32_t ni_control_keysym(uint32_t code_point);
// Keysym that types the character: control characters their keys, Latin-1 the code point,
// everything else the Unicode keysym (0x01000000 + code point).
uint32_t ni_char_keysym(uint32_t code_point);

// Where a key is posted: at a position (evdev, the key there without modifiers) or by keysym,
// one of them set; neither: the key has no place and the operation fails.
struct ni_key_route_t {
    int evdev;
    uint32_t keysym;
};
// A library key: its character, named or system key's keysym; a named key without a keysym at
// its position.
ni_key_route_t ni_route_key(ni_key_t key);
// A raw code (macOS virtual key code 0..65535): at its position when that position's evdev code
// is at most max_evdev (the backend has the key), else as the named key of that code.
ni_key_route_t ni_route_raw(int code, int max_evdev);
