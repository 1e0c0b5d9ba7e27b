/* Native input library: synthesises pointer, key and text input on the desktop and reaches the
 * clipboard. Plain C interface; every integer result is 0 done, -1 synthesiser missing or failed,
 * -2 clipboard write failed, -3 argument rejected. One synthesiser and one clipboard instance per
 * calling thread, created on first use. */
#ifndef NATIVE_INPUT_H
#define NATIVE_INPUT_H

#ifdef __cplusplus
extern "C" {
#endif

/* The library's codes, named for callers. */
enum {
    NI_PRESS = 0, /* direction */
    NI_RELEASE = 1,
    NI_CLICK = 2,
    NI_ABSOLUTE = 0, /* coordinate */
    NI_RELATIVE = 1,
    NI_BUTTON_LEFT = 0,
    NI_BUTTON_WHEEL_UP = 5 /* then wheel down, left, right */
};

/* Key identifiers of ni_key_action. 0..9 are the digits, 10..35 the letters a..z, typed as the
 * key that gives the character; the named keys follow. Any other value is rejected. */
enum {
    NI_KEY_DIGIT_0 = 0,
    NI_KEY_A = 10, /* then b..z */
    NI_KEY_V = 31,
    NI_KEY_OPTION = 40, /* Alt */
    NI_KEY_ALT = NI_KEY_OPTION,
    NI_KEY_BACKSPACE = 43,
    NI_KEY_BRIGHTNESS_DOWN = 46,
    NI_KEY_BRIGHTNESS_UP = 47,
    NI_KEY_CAPS_LOCK = 56,
    NI_KEY_CONTRAST_UP = 59,
    NI_KEY_CONTRAST_DOWN = 60,
    NI_KEY_CONTROL = 61,
    NI_KEY_FORWARD_DELETE = 79,
    NI_KEY_DOWN_ARROW = 81,
    NI_KEY_EJECT = 82,
    NI_KEY_END = 83,
    NI_KEY_ESCAPE = 85,
    NI_KEY_F1 = 88, /* then F2..F20 */
    NI_KEY_FUNCTION = 123,
    NI_KEY_HELP = 153,
    NI_KEY_HOME = 154,
    NI_KEY_ILLUMINATION_DOWN = 158,
    NI_KEY_ILLUMINATION_UP = 159,
    NI_KEY_ILLUMINATION_TOGGLE = 160,
    NI_KEY_INSERT = 163,
    NI_KEY_LAUNCHPAD = 171,
    NI_KEY_LAUNCH_PANEL = 172,
    NI_KEY_LEFT_CONTROL = 174,
    NI_KEY_LEFT_ARROW = 175,
    NI_KEY_LEFT_SHIFT = 178,
    NI_KEY_MEDIA_FAST_FORWARD = 181,
    NI_KEY_MEDIA_NEXT = 182,
    NI_KEY_MEDIA_PLAY_PAUSE = 183,
    NI_KEY_MEDIA_PREVIOUS = 184,
    NI_KEY_MEDIA_REWIND = 185,
    NI_KEY_COMMAND = 187, /* Meta */
    NI_KEY_META = NI_KEY_COMMAND,
    NI_KEY_MISSION_CONTROL = 188,
    NI_KEY_LEFT_OPTION = 247,
    NI_KEY_PAGE_DOWN = 250,
    NI_KEY_PAGE_UP = 251,
    NI_KEY_POWER = 254,
    NI_KEY_RIGHT_COMMAND = 258,
    NI_KEY_RIGHT_CONTROL = 259,
    NI_KEY_RETURN = 261,
    NI_KEY_RIGHT_ARROW = 262,
    NI_KEY_RIGHT_OPTION = 264,
    NI_KEY_RIGHT_SHIFT = 265,
    NI_KEY_SHIFT = 272,
    NI_KEY_SPACE = 275,
    NI_KEY_TAB = 277,
    NI_KEY_UP_ARROW = 279,
    NI_KEY_VIDEO_MIRROR = 280,
    NI_KEY_VOLUME_DOWN = 281,
    NI_KEY_MUTE = 282,
    NI_KEY_VOLUME_UP = 283,
    NI_KEY_COUNT = 284 /* identifiers are below this */
};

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
 * lets a program give the clipboard up). 0 done, -2 failed, -3 null. */
int ni_clipboard_restore(const ni_clipboard_content_t *content);
void ni_clipboard_content_free(ni_clipboard_content_t *content);
/* new copy of the primary selection's text (the text the user selected last, where the desktop
 * has such a selection), released with ni_free_string; NULL when there is none */
char *ni_primary_get(void);
/* 1 when the window with the keyboard focus is a terminal (known by its window class, on X11),
 * 0 when it is not or cannot be known */
int ni_focus_is_terminal(void);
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
/* Which backend the library drives now ("x11", "wlroots", "kde", "gnome", "trace"), chosen from
 * ZU_INPUT_BACKEND and the session as the backend selection does. */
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
