#include "input/keyboard/clipboard.h"

#include "input/facade.h"
#include "native_input.h"
#include "platform/shortcut.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/settings.h"

#include <cstdlib>
#include <cstring>

// How long the pasted text waits on the clipboard for the application to fetch it.
static constexpr int FETCH_TIMEOUT_MS = 1000;
// How long INPUT_GET waits for an application to copy after the copy keys.
static constexpr int COPY_TIMEOUT_MS = 1000;
static constexpr int CHAR_A = 97;

struct paste_keys_t {
    const char *name;
    int modifier; // library key identifier
    int key;
};

static constexpr paste_keys_t CTRL_V = {"Ctrl+V", NI_KEY_CONTROL, NI_KEY_V};
// Shift+Insert pastes in terminals too (they take it from PRIMARY, which holds the text as well
// while the paste is pending); Ctrl+V reaches a terminal as a literal ^V.
static constexpr paste_keys_t SHIFT_INSERT = {"Shift+Insert", NI_KEY_SHIFT, NI_KEY_INSERT};

static const paste_keys_t &selected_keys(zu_clipboard_config_t config) {
    return config.use_ctrl_v ? CTRL_V : SHIFT_INSERT;
}

zu_clipboard_config_t clipboard_config_read(const zu_config_t *config) {
    zu_clipboard_config_t read;
    const char *fallback = zu_config_get(config, "input", "clipboard_fallback");
    // Anything but a clear "on" turns the fallback off.
    bool on = false;
    if (fallback) read.enabled = zu_setting_switch(fallback, &on) && on;
    const char *paste_key = zu_config_get(config, "input", "clipboard_paste_key");
    if (paste_key) read.use_ctrl_v = strcmp(paste_key, "ctrl_v") == 0;
    LOG_DEBUG("Clipboard helper initialized: enabled=%d, paste_key=%s", read.enabled ? 1 : 0,
              selected_keys(read).name);
    return read;
}

int clipboard_paste_text(zu_clipboard_config_t config, const char *text) {
    if (!text || text[0] == '\0') return -3;
    if (!config.enabled) {
        LOG_DEBUG("Clipboard fallback disabled by config");
        return -4;
    }
    const paste_keys_t &keys = selected_keys(config);
    int result = ni_paste_text(text, keys.modifier, keys.key, FETCH_TIMEOUT_MS);
    // -1: the keys were sent and one failed; the library said why.
    if (result == 0 || result == 1 || result == -1)
        LOG_DEBUG("clipboard fallback: sending %s", keys.name);
    if (result != 1) return result;
    LOG_DEBUG("clipboard fallback: no application fetched the text within %d ms", FETCH_TIMEOUT_MS);
    return 0;
}

// Sends select-all and copy (Control+A, Control+Insert: terminals take Control+C as an interrupt
// and ignore Control+Insert); false when a key failed, with the modifier released all the same.
static bool send_copy_keys() {
    if (input_key_action(ZU_SHORTCUT_MODIFIER_KEY, NI_PRESS) != 0) return false;
    bool ok = ni_key_action_with_code(CHAR_A, NI_CLICK) == 0 &&
              input_key_action(NI_KEY_INSERT, NI_CLICK) == 0;
    return input_key_action(ZU_SHORTCUT_MODIFIER_KEY, NI_RELEASE) == 0 && ok;
}

char *clipboard_capture_selection(void) {
    // In a terminal Control+A and Control+Insert reach the program running there (Control+A is
    // the tmux and screen prefix and readline's line start): no key is sent, the answer is the
    // text the user selected there, which terminals hold as the primary selection.
    if (ni_focus_is_terminal() == 1) {
        ni_string_ptr selected(ni_primary_get());
        LOG_DEBUG("INPUT_GET: a terminal has the focus; answering its selection (%zu bytes)",
                  selected ? strlen(selected.get()) : size_t{0});
        return strdup(selected ? selected.get() : "");
    }

    ni_clipboard_content_ptr saved(ni_clipboard_save());
    long changes = ni_clipboard_change_count();
    bool sent = send_copy_keys();
    bool copied = sent && changes >= 0 && ni_clipboard_wait_change(changes, COPY_TIMEOUT_MS) == 0;
    bool clicked = sent && input_mouse_click(NI_BUTTON_LEFT, 1) == 0;
    ni_string_ptr captured(copied && clicked ? ni_clipboard_get() : nullptr);
    // the clipboard goes back whatever failed on the way
    if (saved) ni_clipboard_restore(saved.get());
    if (!clicked) return nullptr;
    if (!captured) LOG_INFO("INPUT_GET: no application copied a selection");
    return strdup(captured ? captured.get() : "");
}
