// Key mapping tables: protocol key codes to library key identifiers, printable characters to
// key codes of the US layout with an implied Shift.
#pragma once

#include <cstdint>

// 1 and *key set when the code is in the function-key table; 0 otherwise or for a null key.
int ckey_from_protocol(uint32_t code, int *key);
// 1 mapped (*code and *shift written); 0 not mapped (*shift false, *code untouched) or a null
// pointer (nothing written). Printable ASCII only, as keys of the US layout.
int map_char_to_platform_macos(unsigned ch, int *code, bool *shift);
// 0 mapped, -5 no platform key.
int map_char_to_platform(unsigned ch, int *code, bool *shift);
