/* Native input library: synthesises pointer, key and text input on the desktop and reaches the
 * clipboard. Plain C interface; every integer result is 0 done, -1 synthesiser missing or failed,
 * -2 clipboard write failed, -3 argument rejected. One synthesiser and one clipboard instance per
 * calling thread, created on first use. */
#ifndef NATIVE_INPUT_H
#define NATIVE_INPUT_H

#include "native_input_codes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* coordinate: 0 absolute, 1 relative */
int ni_move_mouse(int x, int y, int coordinate);
/* button: 0 left, 1 middle, 2 right, 3 back, 4 forward, 5..8 wheel up, down, left, right;
 * direction: 0 press, 1 release, 2 click */
int ni_mouse_button(int button, int direction);
/* key: key identifier NI_KEY_* */
int ni_key_action(int key, int direction);
/* types the character U+00xx, xx = code & 0xFF; negative codes are rejected */
int ni_key_action_with_code(int code, int direction);
/* posts a macOS virtual key code (a key position) */
int ni_key_action_with_platform_code(int code, int direction);
/* printable ASCII 32..126 */
int ni_key_ascii_action(int ch, int direction);
/* Unicode scalar value; 0 does nothing */
int ni_key_unicode_action(int code_point, int direction);
/* Types a UTF-8 text, no faster than the display server's applications read their input (an
 * application that falls behind is waited for). -4 when an application read nothing for 10 s:
 * the rest of the text is not typed, so that the compositor does not close the application. */
int ni_enter_text(const char *text);
/* new copy of the clipboard's text, released with ni_free_string; NULL when there is none */
char *ni_clipboard_get(void);
int ni_clipboard_set(const char *text);
void ni_free_string(char *s);
/* Puts the text on the clipboard (and on the primary selection where the desktop has one) and
 * waits until another application has fetched it, at most timeout_ms milliseconds.
 * 0 fetched, 1 not fetched in time (the text stays set), -2 clipboard write failed,
 * -3 argument rejected. A call with the very text the previous call of this thread set, while
 * that text is still on the clipboard, does not set it again but counts the fetches since that
 * call returned: a paste sets the text with timeout 0, sends the paste keys, then waits with a
 * second call. The primary selection gets back what it held before (on X11 its text) when such a
 * waiting call returns, or at the next ni_clipboard_set or ni_clipboard_restore. */
int ni_clipboard_set_wait_fetch(const char *text, int timeout_ms);
/* Everything the clipboard holds now, every type its owner offers with its bytes (images, rich
 * text), to be put back with ni_clipboard_restore and released with ni_clipboard_content_free;
 * NULL when the clipboard cannot be read. Where the desktop's clipboard cannot be read whole, the
 * plain text is kept. */
typedef struct ni_clipboard_content ni_clipboard_content_t;
ni_clipboard_content_t *ni_clipboard_save(void);
/* Puts a saved content back as it was: an empty clipboard is left empty again (where the desktop
 * lets a program give the clipboard up). While an application may still be taking a text of
 * ours (100 ms after it read the last of it), the content goes back once that time is over:
 * through data control the call returns at once, on GNOME it waits. 0 done or to be done,
 * -2 failed, -3 null. */
int ni_clipboard_restore(const ni_clipboard_content_t *content);
void ni_clipboard_content_free(ni_clipboard_content_t *content);
/* new copy of the primary selection's text (the text the user selected last, where the desktop
 * has such a selection), released with ni_free_string; NULL when there is none */
char *ni_primary_get(void);
/* 1 when the window with the keyboard focus is a terminal (known by its window class, on X11),
 * 0 when it is not or cannot be known */
int ni_focus_is_terminal(void);
/* Pastes a text (where typing it failed): saves everything the clipboard holds, puts the text
 * on it (and on the primary selection) as ni_clipboard_set_wait_fetch does, presses `modifier`,
 * clicks `key` and releases `modifier` (NI_KEY_* identifiers, 10 ms apart, no other thread's
 * paste keys between them), waits at most timeout_ms until an application has fetched the
 * text, then 100 ms more so that input sent next reaches the application after the pasted text,
 * and puts the saved content back whole (as ni_clipboard_restore does). 0 pasted and
 * fetched; 1 pasted, not fetched in time; -5 nothing done, since the last attempt to reach the
 * desktop failed (ni_status); -2 or -3 (a text that is not UTF-8, an unknown key) from the
 * clipboard write or the arguments, no key sent; else the keys' first failure (-1), the
 * clipboard given back all the same. */
int ni_paste_text(const char *text, int modifier, int key, int timeout_ms);
/* How many times another application has taken the clipboard since this thread's clipboard
 * instance was made; -1 when the clipboard cannot be reached. */
long ni_clipboard_change_count(void);
/* Waits until another application has taken the clipboard after change count `count`, at most
 * timeout_ms: 0 taken, 1 not in time, -1 clipboard unreachable. */
int ni_clipboard_wait_change(long count, int timeout_ms);
/* Routes the library's log lines to `sink` (level 0 trace .. 5 critical, message without a
 * stamp) instead of standard error; null restores standard error. With a sink every record is
 * passed on unless SPDLOG_LEVEL sets a filter: the host filters by level. */
void ni_set_log_sink(void (*sink)(int level, const char *message));
/* Selects the backend of the instances made from now on by name: "x11", "wlroots", "kde",
 * "gnome", "trace" or "trace:PATH"; null, "" or "auto" chooses by what the session offers (the
 * default). ZU_INPUT_BACKEND, when set and not empty, wins over it: it is the user's word.
 * 0, or -3 when the name names no backend (the selection stays as it was). */
int ni_select_backend(const char *name);
/* 1 when ni_select_backend takes `name` (a backend's name, optionally followed by ':' and its
 * argument, or null, "" or "auto"), else 0. */
int ni_backend_known(const char *name);
/* The backends' names for people, in the order the choice by the session asks them:
 * "kde, gnome, wlroots, x11 or trace". */
const char *ni_backend_names(void);
/* Which backend the library drives now ("x11", "wlroots", "kde", "gnome", "trace"), chosen from
 * ZU_INPUT_BACKEND, ni_select_backend and the session as the backend selection does. */
const char *ni_backend_name(void);
/* 0 when the chosen backend can drive the desktop now; -1 with a one-line reason in `reason`
 * (what is missing, e.g. "no DISPLAY and no WAYLAND_DISPLAY") otherwise. Has no effect on the
 * desktop (no device, session or key is made); what it finds is what ni_status says next. */
int ni_probe(char *reason, unsigned long size);
/* What the last attempt to reach the desktop found, from the library's state alone (no I/O):
 * "available: BACKEND" (0), "unavailable: REASON" or "unavailable: lost since TIME (REASON)"
 * (-1). A lost desktop is retried in the background, and the next input connects again. */
int ni_status(char *text, unsigned long size);

#ifdef __cplusplus
}

#include <memory>

/* A string of the library (ni_clipboard_get) that frees itself with ni_free_string. */
struct ni_string_free {
    void operator()(char *s) const { ni_free_string(s); }
};
using ni_string_ptr = std::unique_ptr<char, ni_string_free>;

/* A saved clipboard content (ni_clipboard_save) that frees itself. */
struct ni_clipboard_content_free_t {
    void operator()(ni_clipboard_content_t *c) const { ni_clipboard_content_free(c); }
};
using ni_clipboard_content_ptr =
    std::unique_ptr<ni_clipboard_content_t, ni_clipboard_content_free_t>;
#endif

#endif
