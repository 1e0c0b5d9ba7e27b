#include "input/keyboard/clipboard.h"
#include "input/keyboard/clipboard_internal.h"

#include "native_input.h"
#include "zu_config.h"
#include "zu_logger.h"
#include "zu_settings.h"

#include <cstring>

// Set at start, before the worker pastes; read by the worker.
static zu_clipboard_config_t g_clipboard_config = {true, false};
// How long the pasted text waits on the clipboard for the application to fetch it.
static constexpr int FETCH_TIMEOUT_MS = 1000;

struct paste_keys_t {
    const char *name;
    int modifier; // library key identifier
    int key;
};

static constexpr paste_keys_t CTRL_V = {"Ctrl+V", NI_KEY_CONTROL, NI_KEY_V};
// Shift+Insert pastes in terminals too (they take it from PRIMARY, which holds the text as well
// while the paste is pending); Ctrl+V reaches a terminal as a literal ^V.
static constexpr paste_keys_t SHIFT_INSERT = {"Shift+Insert", NI_KEY_SHIFT, NI_KEY_INSERT};

static const paste_keys_t &selected_keys(void) {
    return g_clipboard_config.use_ctrl_v ? CTRL_V : SHIFT_INSERT;
}

void clipboard_helper_configure(zu_clipboard_config_t config) {
    g_clipboard_config = config;
}

zu_clipboard_config_t clipboard_helper_config(void) {
    return g_clipboard_config;
}

void clipboard_helper_init(const zu_config_t *config) {
    zu_clipboard_config_t read = g_clipboard_config;
    const char *fallback = zu_config_get(config, "input", "clipboard_fallback");
    // Anything but a clear "on" turns the fallback off.
    bool on = false;
    if (fallback) read.enabled = zu_setting_switch(fallback, &on) && on;
    const char *paste_key = zu_config_get(config, "input", "clipboard_paste_key");
    if (paste_key) read.use_ctrl_v = strcmp(paste_key, "ctrl_v") == 0;
    clipboard_helper_configure(read);
    LOG_DEBUG("Clipboard helper initialized: enabled=%d, paste_key=%s",
             g_clipboard_config.enabled ? 1 : 0, selected_keys().name);
}

int clipboard_paste_text(const char *text) {
    if (!text || text[0] == '\0') return -3;
    if (!g_clipboard_config.enabled) {
        LOG_DEBUG("Clipboard fallback disabled by config");
        return -4;
    }
    const paste_keys_t &keys = selected_keys();
    int result = ni_paste_text(text, keys.modifier, keys.key, FETCH_TIMEOUT_MS);
    // -1: the keys were sent and one failed; the library said why.
    if (result == 0 || result == 1 || result == -1)
        LOG_DEBUG("clipboard fallback: sending %s", keys.name);
    if (result != 1) return result;
    LOG_DEBUG("clipboard fallback: no application fetched the text within %d ms", FETCH_TIMEOUT_MS);
    return 0;
}
