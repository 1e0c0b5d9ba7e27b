// INPUT_TEXT into the library: the text is typed, else pasted.
#pragma once

#include "input/keyboard/clipboard.h"

// Types the text; where the keymap cannot type it, pastes it through the clipboard fallback with
// the server's settings `paste`. A text given up because the application stopped reading is not
// pasted on top of what was typed, nor one that failed because the desktop is gone (its clipboard
// went with it). The library and the fallback log their own failures.
void keyboard_enter_text(const char *text, zu_clipboard_config_t paste);
