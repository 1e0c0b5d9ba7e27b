#include "input/keyboard/clipboard.h"

#include "input/facade.h"
#include "native_input.h"
#include "zu_config.h"
#include "zu_logger.h"

#include <cstring>
#include <unistd.h>

zu_clipboard_config_t g_clipboard_config = {true, false};
pthread_mutex_t g_clipboard_paste_mutex = PTHREAD_MUTEX_INITIALIZER;

static constexpr useconds_t STEP_PAUSE_US = 10000;
// How long the pasted text waits on the clipboard for the application to fetch it.
static constexpr int FETCH_TIMEOUT_MS = 1000;

struct paste_keys_t {
    const char *name;
    int modifier; // library key identifier
    int key;
};

static constexpr paste_keys_t CTRL_V = {"Ctrl+V", 61, 31};
// Shift+Insert pastes in terminals too (they take it from PRIMARY, which holds the text as well
// while the paste is pending); Ctrl+V reaches a terminal as a literal ^V.
static constexpr paste_keys_t SHIFT_INSERT = {"Shift+Insert", 272, 163};

static const paste_keys_t &selected_keys(void) {
    return g_clipboard_config.use_ctrl_v ? CTRL_V : SHIFT_INSERT;
}

static bool is_true_word(const char *value) {
    static constexpr const char *words[] = {"1", "true", "on", "yes"};
    for (const char *word : words)
        if (strcmp(value, word) == 0) return true;
    return false;
}

void clipboard_helper_init(const zu_config_t *config) {
    const char *fallback = zu_config_get(config, "input", "clipboard_fallback");
    if (fallback) g_clipboard_config.enabled = is_true_word(fallback);
    const char *paste_key = zu_config_get(config, "input", "clipboard_paste_key");
    if (paste_key) g_clipboard_config.use_ctrl_v = strcmp(paste_key, "ctrl_v") == 0;
    LOG_INFO("Clipboard helper initialized: enabled=%d, paste_key=%s",
             g_clipboard_config.enabled ? 1 : 0, selected_keys().name);
}

// Sends modifier down, key click, modifier up under the paste lock; the modifier is released
// whenever it was pressed. Gives the first failure of key or release, else 0.
static int send_paste_keys(const paste_keys_t &keys) {
    pthread_mutex_lock(&g_clipboard_paste_mutex);
    LOG_DEBUG("clipboard fallback: sending %s", keys.name);
    int result = input_key_action(keys.modifier, NI_PRESS);
    if (result == 0) {
        usleep(STEP_PAUSE_US);
        int key_result = input_key_action(keys.key, NI_CLICK);
        usleep(STEP_PAUSE_US);
        int release_result = input_key_action(keys.modifier, NI_RELEASE);
        result = key_result != 0 ? key_result : release_result;
    }
    pthread_mutex_unlock(&g_clipboard_paste_mutex);
    return result;
}

int clipboard_paste_text(const char *text) {
    if (!text || text[0] == '\0') return -3;
    if (!g_clipboard_config.enabled) {
        LOG_DEBUG("Clipboard fallback disabled by config");
        return -4;
    }
    char *saved = clipboard_get();
    int result = clipboard_set_wait_fetch(text, 0);
    if (result < 0) {
        free_string(saved);
        return result;
    }
    result = send_paste_keys(selected_keys());
    // The text stays until the application has fetched it: restoring at once would paste the
    // old text into an application that reads the clipboard a little later.
    int fetched = clipboard_set_wait_fetch(text, result == 0 ? FETCH_TIMEOUT_MS : 0);
    if (result == 0 && fetched == 1)
        LOG_DEBUG("clipboard fallback: no application fetched the text within %d ms",
                  FETCH_TIMEOUT_MS);
    if (saved) {
        clipboard_set(saved);
        free_string(saved);
    }
    return result;
}
