// Clipboard paste fallback: types a text by putting it on the clipboard, sending the paste keys,
// waiting (at most a second) until the application has fetched it and putting the clipboard's
// previous text back.
#pragma once

#include <pthread.h>

struct zu_config_t;

struct zu_clipboard_config_t {
    bool enabled;    // whether clipboard_paste_text may paste at all
    bool use_ctrl_v; // paste key: true Ctrl+V, false Shift+Insert
};

// Defaults until clipboard_helper_init reads the configuration: enabled, Shift+Insert.
extern zu_clipboard_config_t g_clipboard_config;
// Held while the paste keys are sent.
extern pthread_mutex_t g_clipboard_paste_mutex;

// Reads clipboard_fallback and clipboard_paste_key of section "input" from the server's
// configuration; run once at start-up.
void clipboard_helper_init(const zu_config_t *config);
// 0 pasted; -3 null or empty text; -4 fallback disabled; else the library's failing result.
int clipboard_paste_text(const char *text);
