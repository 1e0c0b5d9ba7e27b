// The GNOME synthesiser: mutter's remote-desktop session for pointer and keys. Keys go by evdev
// code through the compositor's keymap, read from a wl_keyboard of a Wayland connection of our
// own: mutter drops keysyms its keymap lacks without a word, so text the keymap cannot type
// fails here, for the caller to paste instead. Absolute motion needs the session's screen-cast
// stream; without one it fails.
#include "backend.h"
#include "pace.h"
#include "gnome_session.h"
#include "wl_common.h"
#include "wl_keys.h"

#include <wayland-client.h>

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <vector>

// A key whose tap does nothing on its own: mutter's seat has no keyboard until a first key
// event, which is lost, arrives.
static constexpr uint32_t KEY_LEFTSHIFT = 42;
// How long to wait for the seat's keyboard after that tap.
static constexpr int KEYBOARD_WAIT_STEPS = 100;
static constexpr useconds_t KEYBOARD_WAIT_STEP_US = 10000;

namespace {
struct gnome_synth_t {
    gnome_session_t session;
    wl_keys_conn_t wl; // the keymap's connection
    ~gnome_synth_t();
};
} // namespace

// Handles the Wayland events that arrived (keymap changes) without waiting.
static void take_events(gnome_synth_t *s) {
    while (wl_display_prepare_read(s->wl.display.get()) != 0)
        wl_display_dispatch_pending(s->wl.display.get());
    wl_display_flush(s->wl.display.get());
    pollfd fd = {wl_display_get_fd(s->wl.display.get()), POLLIN, 0};
    if (poll(&fd, 1, 0) > 0) {
        wl_display_read_events(s->wl.display.get());
    } else {
        wl_display_cancel_read(s->wl.display.get());
    }
    wl_display_dispatch_pending(s->wl.display.get());
}

static int post_key(void *context, uint32_t evdev, bool down) {
    auto *s = static_cast<gnome_synth_t *>(context);
    return gnome_session_call(&s->session, "NotifyKeyboardKeycode", "ub", evdev, down ? 1 : 0);
}

// The keys go up through the session before it closes; the connection goes last.
gnome_synth_t::~gnome_synth_t() {
    if (wl.keys.keyboard) wl_keys_fini(&wl.keys);
    gnome_session_close(&session);
}

static void synth_destroy(void *p) {
    delete static_cast<gnome_synth_t *>(p);
}

// Waits, a little at a time, until the seat has a keyboard.
static bool wait_keyboard(gnome_synth_t *s) {
    for (int i = 0; i < KEYBOARD_WAIT_STEPS; i++) {
        if (wl_display_roundtrip(s->wl.display.get()) < 0) return false;
        if (s->wl.seat_caps & WL_SEAT_CAPABILITY_KEYBOARD) return true;
        usleep(KEYBOARD_WAIT_STEP_US);
    }
    return false;
}

static void *synth_create(const char *, const char **error) {
    std::unique_ptr<gnome_synth_t> s = ni_make<gnome_synth_t>(error);
    if (!s) return nullptr;
    std::vector<ni_wl_global_t> globals;
    if (wl_keys_connect(&s->wl, &globals, error) != 0) return nullptr;
    if (gnome_session_open(&s->session, true, error) != 0) {
        // error set
    } else if (post_key(s.get(), KEY_LEFTSHIFT, true) != 0 ||
               post_key(s.get(), KEY_LEFTSHIFT, false) != 0 || !wait_keyboard(s.get())) {
        *error = "NoKeyboard";
    } else if (wl_keys_init(&s->wl.keys, s->wl.seat.get(), post_key, s.get()) != 0 ||
               wl_display_roundtrip(s->wl.display.get()) < 0 || !s->wl.keys.keymap) {
        *error = "NoKeymap";
    } else {
        return s.release();
    }
    return nullptr;
}

static int synth_key(void *p, ni_key_t key, int direction) {
    auto *s = static_cast<gnome_synth_t *>(p);
    take_events(s);
    return wl_keys_key(&s->wl.keys, key, direction) == 0 ? 0 : -1;
}

static int synth_raw(void *p, int code, int direction) {
    auto *s = static_cast<gnome_synth_t *>(p);
    take_events(s);
    return wl_keys_raw(&s->wl.keys, code, direction) == 0 ? 0 : -1;
}

static int synth_button(void *p, int button, int direction) {
    auto *s = static_cast<gnome_synth_t *>(p);
    if (button < 0 || button > 8 || direction < NI_PRESS || direction > NI_CLICK) return -1;
    if (button >= NI_BUTTON_WHEEL_UP) {
        // one line per press or click; the release has nothing to do
        if (direction == NI_RELEASE) return 0;
        ni_wl_wheel_t wheel = ni_wl_wheel(button); // mutter's axes are wl_pointer's
        return gnome_session_call(&s->session, "NotifyPointerAxisDiscrete", "ui", wheel.axis,
                                  static_cast<int32_t>(wheel.sign));
    }
    auto code = static_cast<int32_t>(NI_WL_BUTTONS[button]);
    int r = 0;
    if (direction == NI_PRESS || direction == NI_CLICK)
        r |= gnome_session_call(&s->session, "NotifyPointerButton", "ib", code, 1);
    if (direction == NI_RELEASE || direction == NI_CLICK)
        r |= gnome_session_call(&s->session, "NotifyPointerButton", "ib", code, 0);
    return r ? -1 : 0;
}

static int synth_move(void *p, int x, int y, int coordinate) {
    auto *s = static_cast<gnome_synth_t *>(p);
    if (coordinate == NI_RELATIVE)
        return gnome_session_call(&s->session, "NotifyPointerMotionRelative", "dd",
                                  static_cast<double>(x), static_cast<double>(y));
    if (coordinate != NI_ABSOLUTE || s->session.stream.empty()) return -1;
    return gnome_session_call(
        &s->session, "NotifyPointerMotionAbsolute", "sdd", s->session.stream.c_str(),
        static_cast<double>(x) - s->session.stream_x, static_cast<double>(y) - s->session.stream_y);
}

static int synth_text(void *p, const char *utf8) {
    auto *s = static_cast<gnome_synth_t *>(p);
    if (!*utf8) return 0;
    take_events(s);
    int r = wl_keys_text(&s->wl.keys, utf8);
    return r == NI_TEXT_STALLED ? r : r == 0 ? 0 : -1;
}

static int synth_probe(const char *, std::string *reason) {
    static const char *const needs[] = {wl_seat_interface.name, nullptr};
    if (ni_wl_probe(needs, reason) != 0) return -1;
    if (gnome_remote_desktop_present()) return 0;
    *reason = "no org.gnome.Mutter.RemoteDesktop on the session bus";
    return -1;
}

// Chosen for mutter's remote desktop on the session bus; the compositor's globals are not asked.
static bool synth_offered(const std::vector<ni_wl_global_t> &, std::string *has,
                          std::string *lacks) {
    bool present = gnome_remote_desktop_present();
    (present ? *has : *lacks) += " org.gnome.Mutter.RemoteDesktop on the session bus";
    return present;
}

static const char *synth_lost(void *p) {
    auto *s = static_cast<gnome_synth_t *>(p);
    if (const char *why = ni_wl_lost(s->wl.display.get())) return why;
    if (!s->session.bus || sd_bus_is_open(s->session.bus) <= 0)
        return "the session bus connection closed";
    if (!gnome_remote_desktop_present())
        return "org.gnome.Mutter.RemoteDesktop left the session bus";
    return nullptr;
}

static int synth_fd(void *p) {
    auto *s = static_cast<gnome_synth_t *>(p);
    return wl_display_get_fd(s->wl.display.get());
}

extern const ni_synth_ops_t NI_GNOME_SYNTH = {
    "gnome",    synth_create, synth_destroy, synth_key,     synth_raw,  synth_button,
    synth_move, synth_text,   synth_probe,   synth_offered, synth_lost, synth_fd,
};
