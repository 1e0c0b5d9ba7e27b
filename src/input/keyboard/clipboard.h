// Clipboard paste fallback: types a text by putting it on the clipboard, sending the paste keys,
// waiting (at most a second) until the application has fetched it and putting the clipboard's
// previous content back as it was (every type its owner offered; empty when it was empty). And
// INPUT_GET's capture of the selected text through the clipboard.
#pragma once

struct zu_config_t;

// The fallback's settings; the server holds them (read at its start).
struct zu_clipboard_config_t {
    bool enabled = true;     // whether clipboard_paste_text may paste at all
    bool use_ctrl_v = false; // paste key: true Ctrl+V, false Shift+Insert
};

// The settings clipboard_fallback and clipboard_paste_key of section "input" of the server's
// configuration give (absent: enabled, Shift+Insert); logged at DEBUG.
zu_clipboard_config_t clipboard_config_read(const zu_config_t *config);
// 0 pasted; -3 null or empty text; -4 fallback disabled; -5 nothing done, since input cannot
// reach the desktop; else the library's failing result. One call into the library.
int clipboard_paste_text(zu_clipboard_config_t config, const char *text);
// Where a terminal has the focus, its selection (the primary selection), without a key.
// Elsewhere selects all and copies, waits until an application has taken the clipboard, clicks
// the left button and gives what the application copied: an empty text when nobody copied
// within the time, never what was on the clipboard before. The clipboard then gets its previous
// content back as it was. A new string (free), or null when a key or the click failed.
char *clipboard_capture_selection(void);
