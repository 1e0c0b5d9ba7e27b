#include "input/keyboard/clipboard.h"
#include "input/keyboard/clipboard_internal.h"

#include "input/facade.h"
#include "native_input.h"
#include "zu_config.h"
#include "zu_logger.h"
#include "zu_settings.h"

#include <cstring>
#include <mutex>
#include <unistd.h>

// Set at start, before the worker pastes; read by the worker.
static zu_clipboard_config_t g_clipboard_config = {true, false};
// Held while the paste keys are sent.
static std::mutex g_clipboard_paste_mutex;

static constexpr useconds_t STEP_PAUSE_US = 10000;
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

// Sends modifier down, key click, modifier up under the paste lock; the modifier is released
// whenever it was pressed. Gives the first failure of key or release, else 0.
static int send_paste_keys(const paste_keys_t &keys) {
    std::lock_guard<std::mutex> lock(g_clipboard_paste_mutex);
    LOG_DEBUG("clipboard fallback: sending %s", keys.name);
    int result = input_key_action(keys.modifier, NI_PRESS);
    if (result == 0) {
        usleep(STEP_PAUSE_US);
        int key_result = input_key_action(keys.key, NI_CLICK);
        usleep(STEP_PAUSE_US);
        int release_result = input_key_action(keys.modifier, NI_RELEASE);
        result = key_result != 0 ? key_result : release_result;
    }
    return result;
}

int clipboard_paste_text(const char *text) {
    if (!text || text[0] == '\0') return -3;
    if (!g_clipboard_config.enabled) {
        LOG_DEBUG("Clipboard fallback disabled by config");
        return -4;
    }
    // Everything the clipboard holds goes back afterwards, an image as much as a text, and an
    // empty clipboard is empty again.
    ni_clipboard_content_ptr saved(ni_clipboard_save());
    int result = ni_clipboard_set_wait_fetch(text, 0);
    if (result < 0) return result;
    result = send_paste_keys(selected_keys());
    // The text stays until the application has fetched it: restoring at once would paste the
    // old text into an application that reads the clipboard a little later.
    int fetched = ni_clipboard_set_wait_fetch(text, result == 0 ? FETCH_TIMEOUT_MS : 0);
    if (result == 0 && fetched == 1)
        LOG_DEBUG("clipboard fallback: no application fetched the text within %d ms",
                  FETCH_TIMEOUT_MS);
    if (saved) ni_clipboard_restore(saved.get());
    return result;
}
