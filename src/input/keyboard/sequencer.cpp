#include "input/keyboard/sequencer.h"

#include "input/facade.h"
#include "input/keyboard/keymap.h"
#include "native_input.h"

#include <unistd.h>

pthread_mutex_t g_key_inject_mutex = PTHREAD_MUTEX_INITIALIZER;

static constexpr useconds_t STEP_PAUSE_US = 10000;

static void pause_step(void) {
    usleep(STEP_PAUSE_US);
}

static void key_step(int key, int direction) {
    input_key_action(key, direction); // a modifier that fails does not stop the sequence
    pause_step();
}

static void press_modifiers(int modifiers) {
    if (modifiers & KEY_MOD_SHIFT) key_step(KEY_ID_SHIFT, NI_PRESS);
    if (modifiers & KEY_MOD_CONTROL) key_step(KEY_ID_CONTROL, NI_PRESS);
    if (modifiers & KEY_MOD_OPTION) key_step(KEY_ID_OPTION, NI_PRESS);
    if (modifiers & KEY_MOD_META) key_step(KEY_ID_META, NI_PRESS);
}

static void release_modifiers(int modifiers) {
    if (modifiers & KEY_MOD_META) key_step(KEY_ID_META, NI_RELEASE);
    if (modifiers & KEY_MOD_OPTION) key_step(KEY_ID_OPTION, NI_RELEASE);
    if (modifiers & KEY_MOD_CONTROL) key_step(KEY_ID_CONTROL, NI_RELEASE);
    if (modifiers & KEY_MOD_SHIFT) key_step(KEY_ID_SHIFT, NI_RELEASE);
}

int keyboard_char(int ch, int modifiers, int direction) {
    pthread_mutex_lock(&g_key_inject_mutex);
    int code = 0;
    bool shift = false;
    if (map_char_to_platform(static_cast<unsigned>(ch), &code, &shift) != 0) {
        int result = key_unicode_action(ch, direction);
        pthread_mutex_unlock(&g_key_inject_mutex);
        return result;
    }
    press_modifiers(modifiers);
    bool implied_shift = shift && !(modifiers & KEY_MOD_SHIFT);
    if (implied_shift) key_step(KEY_ID_SHIFT, NI_PRESS);
    int result = key_action_with_platform_code(code, direction);
    pause_step();
    if (implied_shift) key_step(KEY_ID_SHIFT, NI_RELEASE);
    release_modifiers(modifiers);
    pthread_mutex_unlock(&g_key_inject_mutex);
    return result;
}

int keyboard_function_key(int key, int modifiers, int direction) {
    pthread_mutex_lock(&g_key_inject_mutex);
    press_modifiers(modifiers);
    int result = input_key_action(key, direction);
    pause_step();
    release_modifiers(modifiers);
    pthread_mutex_unlock(&g_key_inject_mutex);
    return result;
}
