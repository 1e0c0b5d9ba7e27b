// What the library layer asks of a backend: an input-event synthesiser and a clipboard, each an
// opaque instance behind a constant table of operations. The vocabulary is the library's own
// (macOS virtual key codes, system key types, button and direction codes); each backend
// translates it.
#pragma once

#include "native_input.h"
#include "ni_utf8.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}
struct ni_wl_global_t;

// Owns a C object and frees it with Free (a proxy's destroy, an unref, XFree, a close) when it
// goes. Members of this type are declared in the order the objects are made, so that they go in
// reverse: every Wayland proxy before its connection.
template <auto Free> struct ni_free_with {
    template <class T> void operator()(T *p) const { Free(p); }
};
template <class T, auto Free> using ni_owned_t = std::unique_ptr<T, ni_free_with<Free>>;

// Lets a C function that hands an object out through a pointer argument fill an owner:
// f(..., ni_out(owner)). The owner takes the object when the call's full expression ends, so it
// is read in the next statement, not in the same expression.
template <class Owner> struct ni_out {
    Owner &owner;
    typename Owner::pointer raw = nullptr;
    explicit ni_out(Owner &o) : owner(o) {}
    ni_out(const ni_out &) = delete;
    ni_out &operator=(const ni_out &) = delete;
    ~ni_out() { owner.reset(raw); }
    operator typename Owner::pointer *() { return &raw; }
};

// A backend instance, new; null with *error "OutOfMemory" when it cannot be had.
template <class T> std::unique_ptr<T> ni_make(const char **error) {
    std::unique_ptr<T> made(new (std::nothrow) T);
    if (!made) *error = "OutOfMemory";
    return made;
}

// The pipe that wakes a clipboard's serving thread out of its poll; both ends close with it.
struct ni_wake_t {
    int fd[2] = {-1, -1};
    ni_wake_t() = default;
    ni_wake_t(const ni_wake_t &) = delete;
    ni_wake_t &operator=(const ni_wake_t &) = delete;
    ~ni_wake_t() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    bool open() { return pipe2(fd, O_CLOEXEC | O_NONBLOCK) == 0; }
    int poll_fd() const { return fd[0]; }
    void wake() {
        char b = 1;
        (void)!write(fd[1], &b, 1);
    }
    // Reads what woke the thread.
    void drain() {
        char buf[64];
        (void)!read(fd[0], buf, sizeof buf);
    }
};

enum ni_key_kind_t : int32_t {
    NI_KEY_NONE = 0, // not an accepted identifier
    NI_KEY_CHAR = 1, // value: Unicode scalar value, typed as the key producing it
    NI_KEY_VK = 2,   // value: macOS virtual key code of a named key
    NI_KEY_SYS = 3,  // value: macOS system key type (volume, brightness, media, ...)
};

struct ni_key_t {
    ni_key_kind_t kind;
    uint32_t value;
};

// Every operation returns 0 on success and -1 on failure. create returns null on failure and
// sets *error to the failure's variant name (a static string). arg is the text after "NAME:" of
// the backend selection, or null.
struct ni_synth_ops_t {
    const char *name;
    void *(*create)(const char *arg, const char **error);
    void (*destroy)(void *synth);
    int (*key)(void *synth, ni_key_t key, int direction);
    int (*raw)(void *synth, int code, int direction);
    int (*button)(void *synth, int button, int direction);
    int (*move)(void *synth, int x, int y, int coordinate);
    // Types in runs paced by ni_pace_step (pace.h); NI_TEXT_STALLED when the focused
    // application stopped reading and the rest was given up.
    int (*text)(void *synth, const char *utf8);
    // Whether the backend can drive the desktop now, with no effect on it (no device, session
    // or key made): 0, or -1 with *reason saying what is missing. Null: always.
    int (*probe)(const char *arg, std::string *reason);
    // For the choice by what a Wayland session offers (null: the backend is not chosen that
    // way): whether the compositor, whose globals are given (listed once for every backend), and
    // the session offer what the backend needs, with no effect on the desktop. true with *has
    // naming what it found, else false with *lacks naming what is missing (and how the desktop
    // grants it, where it can); each name follows a space.
    bool (*offered)(const std::vector<ni_wl_global_t> &globals, std::string *has,
                    std::string *lacks);
    // Why the instance's connection to the desktop is gone (a display error, the session or
    // its bus name gone), asked after an operation failed; null while it holds.
    const char *(*lost)(void *synth);
    // The descriptor of the instance's connection to the display server, which the library
    // watches for a hang-up so that a desktop that went away is noticed without a request; -1
    // (or a null op): none to watch.
    int (*fd)(void *synth);
};

// One type of what a clipboard held: its name (an X11 target, a MIME type) and the bytes its
// owner gave for it, with the X11 property type and format (8 elsewhere; with 32 the bytes are
// longs, as Xlib hands them over).
struct ni_clip_entry_t {
    std::string target;
    std::string type;
    int format = 8;
    std::string data;
};

// A clipboard's whole content; no entries: the clipboard had no owner.
struct ni_clip_content_t {
    std::vector<ni_clip_entry_t> entries;
};

struct ni_clipboard_ops_t {
    const char *name;
    void *(*create)(const char *arg, const char **error);
    void (*destroy)(void *clipboard);
    // Fills *out with the clipboard's plain text (UTF-8); -1 when there is none or it cannot be
    // read.
    int (*get)(void *clipboard, std::string *out);
    int (*set)(void *clipboard, const char *utf8);
    int (*set_wait_fetch)(void *clipboard, const char *utf8,
                          int timeout_ms); // 0 fetched, 1 timeout, -1 failed
    long (*change_count)(void *clipboard); // -1 failed
    int (*wait_change)(void *clipboard, long count,
                       int timeout_ms); // 0 changed, 1 timeout, -1 failed
    // Reads every type the clipboard's owner offers into *out (optional: without it the library
    // keeps the plain text); 0 read, -1 the clipboard cannot be read.
    int (*save)(void *clipboard, ni_clip_content_t *out);
    // Offers a saved content as it was, or gives the clipboard up when it had no owner (optional,
    // with save); 0 done, -1 failed.
    int (*restore)(void *clipboard, const ni_clip_content_t &content);
    // The primary selection's text (optional: desktops without one); -1 none.
    int (*get_primary)(void *clipboard, std::string *out);
    // 1 when the window with the keyboard focus is a terminal, 0 when not or not known
    // (optional).
    int (*focus_is_terminal)(void *clipboard);
};

// Every backend, one line each: NI_BACKEND(synthesiser ops, clipboard ops), in the order the
// choice by what the session offers asks them (those with `offered`). The synthesiser's name
// is the backend's. Adding a backend is its own files and one line here.
#define NI_BACKENDS(NI_BACKEND)                                                                    \
    NI_BACKEND(NI_KDE_SYNTH, NI_DATA_CONTROL_CLIPBOARD) /* KWin's fake input */                    \
    NI_BACKEND(NI_GNOME_SYNTH, NI_GNOME_CLIPBOARD)      /* mutter's remote desktop */              \
    NI_BACKEND(NI_WLR_SYNTH, NI_DATA_CONTROL_CLIPBOARD) /* wlroots' virtual devices */             \
    NI_BACKEND(NI_X11_SYNTH, NI_X11_CLIPBOARD)          /* XTest */                                \
    NI_BACKEND(NI_TRACE_SYNTH, NI_TRACE_CLIPBOARD)      /* a line per operation */

// The library's log writer, or null before it is configured (records are then dropped).
spdlog::logger *ni_logger();
