/*
 * Tries typing first and turns to the clipboard only for failures other than -4, which ends the
 * attempt.
 */
#include "input/keyboard/text.h"

#include "core/logger.h"
#include "native_input.h"

void keyboard_enter_text(const char *text, zu_clipboard_config_t paste) {
    int result = ni_enter_text(text);
    if (result == 0 || result == -4) return;
    if (clipboard_paste_text(paste, text) == -5)
        LOG_DEBUG("INPUT_TEXT: input cannot reach the desktop; the text is dropped");
}
