// Clipboard paste fallback: types a text by putting it on the clipboard, sending the paste keys,
// waiting (at most a second) until the application has fetched it and putting the clipboard's
// previous content back as it was (every type its owner offered; empty when it was empty). And
// INPUT_GET's capture of the selected text through the clipboard.
#pragma once

struct zu_config_t;

struct zu_clipboard_config_t {
    bool enabled;    // whether clipboard_paste_text may paste at all
    bool use_ctrl_v; // paste key: true Ctrl+V, false Shift+Insert
};

// Reads clipboard_fallback and clipboard_paste_key of section "input" from the server's
// configuration and sets the fallback's configuration from them; run once at start-up. Until then
// the fallback is enabled and pastes with Shift+Insert.
void clipboard_helper_init(const zu_config_t *config);
// Sets the fallback's configuration; for a start without a configuration.
void clipboard_helper_configure(zu_clipboard_config_t config);
// 0 pasted; -3 null or empty text; -4 fallback disabled; -5 nothing done, since input cannot
// reach the desktop; else the library's failing result. One call into the library.
int clipboard_paste_text(const char *text);
// Where a terminal has the focus, its selection (the primary selection), without a key.
// Elsewhere selects all and copies, waits until an application has taken the clipboard, clicks
// the left button and gives what the application copied: an empty text when nobody copied
// within the time, never what was on the clipboard before. The clipboard then gets its previous
// content back as it was. A new string (free), or null when a key or the click failed.
char *clipboard_capture_selection(void);
