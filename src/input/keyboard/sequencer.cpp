#include "input/keyboard/sequencer.h"

#include "input/facade.h"
#include "native_input.h"

#include <unistd.h>

static constexpr useconds_t STEP_PAUSE_US = 10000;

static void pause_step(void) {
    usleep(STEP_PAUSE_US);
}

static void key_step(int key, int direction) {
    input_key_action(key, direction); // a modifier that fails does not stop the sequence
    pause_step();
}

static void press_modifiers(int modifiers) {
    if (modifiers & KEY_MOD_SHIFT) key_step(NI_KEY_SHIFT, NI_PRESS);
    if (modifiers & KEY_MOD_CONTROL) key_step(NI_KEY_CONTROL, NI_PRESS);
    if (modifiers & KEY_MOD_OPTION) key_step(NI_KEY_OPTION, NI_PRESS);
    if (modifiers & KEY_MOD_META) key_step(NI_KEY_META, NI_PRESS);
}

static void release_modifiers(int modifiers) {
    if (modifiers & KEY_MOD_META) key_step(NI_KEY_META, NI_RELEASE);
    if (modifiers & KEY_MOD_OPTION) key_step(NI_KEY_OPTION, NI_RELEASE);
    if (modifiers & KEY_MOD_CONTROL) key_step(NI_KEY_CONTROL, NI_RELEASE);
    if (modifiers & KEY_MOD_SHIFT) key_step(NI_KEY_SHIFT, NI_RELEASE);
}

// The character is typed as the key (and level) that produces it in the active layout, which
// the library finds, with Shift added by the library for the second level; a character the
// layout lacks goes through the library's spare keycode.
int keyboard_char(int ch, int modifiers, int direction) {
    if (ch < 0 || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return -3;
    press_modifiers(modifiers);
    int result = ni_key_unicode_action(ch, direction);
    pause_step();
    release_modifiers(modifiers);
    return result;
}

int keyboard_function_key(int key, int modifiers, int direction) {
    press_modifiers(modifiers);
    int result = input_key_action(key, direction);
    pause_step();
    release_modifiers(modifiers);
    return result;
}
