// The KDE synthesiser: KWin's fake-input protocol on a Wayland connection of its own, for
// pointer motion (relative and absolute), buttons, the wheel and keys by evdev code. Keys and
// characters go through the compositor's keymap, read from a wl_keyboard of the same
// connection; text the keymap cannot type fails, for the caller to paste instead.
//
// KWin offers fake input only to programs a .desktop file grants it
// (X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input, Exec= the program's absolute path); without
// it creation fails and says once what is missing.
#include "backend.h"
#include "pace.h"
#include "wl_common.h"
#include "wl_keys.h"

#include "fake-input-client-protocol.h"

#include <spdlog/spdlog.h>
#include <wayland-client.h>

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Wheel distance of one line, as a wheel notch reports it.
static constexpr double WHEEL_LINE = 15.0;

namespace {
struct kde_synth_t {
    wl_keys_conn_t wl; // the keymap's connection, and the compositor's for fake input
    ni_owned_t<org_kde_kwin_fake_input, org_kde_kwin_fake_input_destroy> fake;
    bool kde_globals = false; // the compositor offers KDE's own interfaces
    ~kde_synth_t();
};
} // namespace

// Waits until the compositor has handled every request; false when the connection is gone.
static bool sync_ok(kde_synth_t *s) {
    return wl_display_roundtrip(s->wl.display.get()) >= 0;
}

static int post_key(void *context, uint32_t evdev, bool down) {
    auto *s = static_cast<kde_synth_t *>(context);
    if (org_kde_kwin_fake_input_get_version(s->fake.get()) < 4) return -1;
    org_kde_kwin_fake_input_keyboard_key(s->fake.get(), evdev, down ? 1 : 0);
    return 0;
}

// The one line that says why fake input is missing, once per process.
static void report_missing(kde_synth_t *s) {
    static std::atomic<bool> reported{false};
    if (reported.exchange(true)) return;
    spdlog::logger *log = ni_logger();
    if (!log) return;
    if (s->kde_globals) {
        char exe[PATH_MAX] = "";
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        exe[n > 0 ? n : 0] = '\0';
        log->warn("KWin does not grant org_kde_kwin_fake_input to {}: input needs a .desktop file "
                  "in share/applications with Exec={} and "
                  "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input",
                  exe, exe);
    } else {
        log->warn("the Wayland compositor offers no org_kde_kwin_fake_input: it is not KWin");
    }
}

// The keys go up through fake input before it goes; the connection goes last.
kde_synth_t::~kde_synth_t() {
    if (wl.keys.keyboard) wl_keys_fini(&wl.keys);
    if (wl.display) wl_display_roundtrip(wl.display.get());
}

static void synth_destroy(void *p) {
    delete static_cast<kde_synth_t *>(p);
}

static void *synth_create(const char *, const char **error) {
    std::unique_ptr<kde_synth_t> s = ni_make<kde_synth_t>(error);
    if (!s) return nullptr;
    std::vector<ni_wl_global_t> globals;
    if (wl_keys_connect(&s->wl, &globals, error) != 0) return nullptr;
    if (const ni_wl_global_t *g = ni_wl_find(globals, org_kde_kwin_fake_input_interface.name)) {
        wl_registry *registry = wl_display_get_registry(s->wl.display.get());
        s->fake.reset(static_cast<org_kde_kwin_fake_input *>(
            ni_wl_bind(registry, *g, &org_kde_kwin_fake_input_interface, 4)));
        wl_registry_destroy(registry);
    }
    s->kde_globals = ni_wl_is_kwin(globals);
    if (!s->fake.get()) {
        report_missing(s.get());
        *error = s->kde_globals ? "FakeInputNotGranted" : "NoFakeInput";
    } else if (wl_display_roundtrip(s->wl.display.get()) < 0 ||
               !(s->wl.seat_caps & WL_SEAT_CAPABILITY_KEYBOARD)) {
        *error = "NoKeyboard";
    } else if (wl_keys_init(&s->wl.keys, s->wl.seat.get(), post_key, s.get()) != 0) {
        *error = "NoKeyboard";
    } else {
        s->wl.keys.sync = [](void *p) { return sync_ok(static_cast<kde_synth_t *>(p)); };
        org_kde_kwin_fake_input_authenticate(s->fake.get(), "zu_server",
                                             "remote control of pointer and keyboard");
        if (!sync_ok(s.get()) || !s->wl.keys.keymap) {
            *error = "NoKeymap";
        } else {
            return s.release();
        }
    }
    return nullptr;
}

static int synth_key(void *p, ni_key_t key, int direction) {
    auto *s = static_cast<kde_synth_t *>(p);
    int r = wl_keys_key(&s->wl.keys, key, direction);
    return sync_ok(s) && r == 0 ? 0 : -1;
}

static int synth_raw(void *p, int code, int direction) {
    auto *s = static_cast<kde_synth_t *>(p);
    int r = wl_keys_raw(&s->wl.keys, code, direction);
    return sync_ok(s) && r == 0 ? 0 : -1;
}

static int synth_button(void *p, int button, int direction) {
    auto *s = static_cast<kde_synth_t *>(p);
    if (button < 0 || button > 8 || direction < NI_PRESS || direction > NI_CLICK) return -1;
    if (button >= NI_BUTTON_WHEEL_UP) {
        // one line per press or click; the release has nothing to do
        if (direction == NI_RELEASE) return 0;
        ni_wl_wheel_t wheel = ni_wl_wheel(button);
        org_kde_kwin_fake_input_axis(s->fake.get(), wheel.axis,
                                     wl_fixed_from_double(wheel.sign * WHEEL_LINE));
        return sync_ok(s) ? 0 : -1;
    }
    if (direction == NI_PRESS || direction == NI_CLICK) {
        org_kde_kwin_fake_input_button(s->fake.get(), NI_WL_BUTTONS[button], 1);
    }
    if (direction == NI_RELEASE || direction == NI_CLICK) {
        org_kde_kwin_fake_input_button(s->fake.get(), NI_WL_BUTTONS[button], 0);
    }
    return sync_ok(s) ? 0 : -1;
}

static int synth_move(void *p, int x, int y, int coordinate) {
    auto *s = static_cast<kde_synth_t *>(p);
    if (coordinate == NI_RELATIVE) {
        org_kde_kwin_fake_input_pointer_motion(s->fake.get(), wl_fixed_from_int(x),
                                               wl_fixed_from_int(y));
    } else if (coordinate == NI_ABSOLUTE) {
        if (org_kde_kwin_fake_input_get_version(s->fake.get()) <
            ORG_KDE_KWIN_FAKE_INPUT_POINTER_MOTION_ABSOLUTE_SINCE_VERSION)
            return -1;
        org_kde_kwin_fake_input_pointer_motion_absolute(s->fake.get(), wl_fixed_from_int(x),
                                                        wl_fixed_from_int(y));
    } else {
        return -1;
    }
    return sync_ok(s) ? 0 : -1;
}

static int synth_text(void *p, const char *utf8) {
    auto *s = static_cast<kde_synth_t *>(p);
    if (!*utf8) return 0;
    int r = wl_keys_text(&s->wl.keys, utf8);
    if (!sync_ok(s)) return -1;
    return r == NI_TEXT_STALLED ? r : r == 0 ? 0 : -1;
}

// What the synthesiser needs of the compositor.
static const char *const NEEDS[] = {wl_seat_interface.name, org_kde_kwin_fake_input_interface.name,
                                    nullptr};

static int synth_probe(const char *, std::string *reason) {
    return ni_wl_probe(NEEDS, reason);
}

// KWin lists fake input only for a program a desktop entry grants it: the lack says how.
static bool synth_offered(const std::vector<ni_wl_global_t> &globals, std::string *has,
                          std::string *lacks) {
    if (ni_wl_offers(NEEDS, globals, has, lacks)) return true;
    if (ni_wl_is_kwin(globals))
        *lacks += ", which KWin grants to a program named by Exec=<absolute path> in a .desktop "
                  "file in share/applications with "
                  "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input";
    return false;
}

static const char *synth_lost(void *p) {
    return ni_wl_lost(static_cast<kde_synth_t *>(p)->wl.display.get());
}

static int synth_fd(void *p) {
    auto *s = static_cast<kde_synth_t *>(p);
    return wl_display_get_fd(s->wl.display.get());
}

extern const ni_synth_ops_t NI_KDE_SYNTH = {
    "kde",      synth_create, synth_destroy, synth_key,     synth_raw,  synth_button,
    synth_move, synth_text,   synth_probe,   synth_offered, synth_lost, synth_fd,
};
