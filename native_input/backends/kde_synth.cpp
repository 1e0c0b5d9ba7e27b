// The KDE synthesiser: KWin's fake-input protocol on a Wayland connection of its own, for
// pointer motion (relative and absolute), buttons, the wheel and keys by evdev code. Keys and
// characters go through the compositor's keymap, read from a wl_keyboard of the same
// connection; text the keymap cannot type fails, for the caller to paste instead.
//
// KWin offers fake input only to programs a .desktop file grants it
// (X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input, Exec= the program's absolute path); without
// it creation fails and says once what is missing.
#include "backend.h"
#include "wl_keys.h"

#include "fake-input-client-protocol.h"

#include <spdlog/spdlog.h>
#include <wayland-client.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <string>

// Wheel distance of one line, as a wheel notch reports it.
static constexpr double WHEEL_LINE = 15.0;

namespace {
struct kde_synth_t {
    wl_display *display = nullptr;
    wl_registry *registry = nullptr;
    wl_seat *seat = nullptr;
    uint32_t seat_caps = 0;
    org_kde_kwin_fake_input *fake = nullptr;
    bool kde_globals = false; // the compositor offers KDE's own interfaces
    wl_keys_t keys;
    std::array<int, 5> buttons{}; // presses without release, per library button code
};
} // namespace

// Linux input codes of the library's buttons 0..4: left, middle, right, back, forward.
static constexpr uint32_t BUTTON_CODES[5] = {0x110, 0x112, 0x111, 0x113, 0x114};

static void on_global(void *data, wl_registry *registry, uint32_t name, const char *interface,
                      uint32_t version) {
    auto *s = static_cast<kde_synth_t *>(data);
    if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && !s->fake) {
        s->fake = static_cast<org_kde_kwin_fake_input *>(wl_registry_bind(
            registry, name, &org_kde_kwin_fake_input_interface, std::min(version, 4u)));
    } else if (strcmp(interface, wl_seat_interface.name) == 0 && !s->seat) {
        s->seat = static_cast<wl_seat *>(
            wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
        wl_keys_watch_seat(s->seat, &s->seat_caps);
    } else if (strncmp(interface, "org_kde_", 8) == 0) {
        s->kde_globals = true;
    }
}

static void on_global_remove(void *, wl_registry *, uint32_t) {}

static const wl_registry_listener REGISTRY_LISTENER = {on_global, on_global_remove};

// Waits until the compositor has handled every request; false when the connection is gone.
static bool sync_ok(kde_synth_t *s) {
    return wl_display_roundtrip(s->display) >= 0;
}

static int post_key(void *context, uint32_t evdev, bool down) {
    auto *s = static_cast<kde_synth_t *>(context);
    if (org_kde_kwin_fake_input_get_version(s->fake) < 4) return -1;
    org_kde_kwin_fake_input_keyboard_key(s->fake, evdev, down ? 1 : 0);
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
        log->error("KWin does not grant org_kde_kwin_fake_input to {}: input needs a .desktop file "
                   "in share/applications with Exec={} and "
                   "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input",
                   exe, exe);
    } else {
        log->error("the Wayland compositor offers no org_kde_kwin_fake_input: it is not KWin");
    }
}

static void synth_destroy(void *p) {
    auto *s = static_cast<kde_synth_t *>(p);
    if (s->fake) {
        for (int b = 0; b < 5; b++)
            for (; s->buttons[b] > 0; s->buttons[b]--)
                org_kde_kwin_fake_input_button(s->fake, BUTTON_CODES[b], 0);
    }
    if (s->keys.keyboard) wl_keys_fini(&s->keys);
    if (s->display) wl_display_roundtrip(s->display);
    if (s->fake) org_kde_kwin_fake_input_destroy(s->fake);
    if (s->seat) wl_seat_destroy(s->seat);
    if (s->registry) wl_registry_destroy(s->registry);
    if (s->display) wl_display_disconnect(s->display);
    delete s;
}

static void *synth_create(const char *, const char **error) {
    auto *s = new (std::nothrow) kde_synth_t;
    if (!s) {
        *error = "OutOfMemory";
        return nullptr;
    }
    s->display = wl_display_connect(nullptr);
    if (!s->display) {
        *error = "NoWaylandDisplay";
        synth_destroy(s);
        return nullptr;
    }
    s->registry = wl_display_get_registry(s->display);
    wl_registry_add_listener(s->registry, &REGISTRY_LISTENER, s);
    if (wl_display_roundtrip(s->display) < 0) {
        *error = "WaylandDisplayUnreachable";
    } else if (!s->fake) {
        report_missing(s);
        *error = s->kde_globals ? "FakeInputNotGranted" : "NoFakeInput";
    } else if (!s->seat) {
        *error = "NoSeat";
    } else if (wl_display_roundtrip(s->display) < 0 ||
               !(s->seat_caps & WL_SEAT_CAPABILITY_KEYBOARD)) {
        *error = "NoKeyboard";
    } else if (wl_keys_init(&s->keys, s->seat, post_key, s) != 0) {
        *error = "NoKeyboard";
    } else {
        org_kde_kwin_fake_input_authenticate(s->fake, "zu_server",
                                             "remote control of pointer and keyboard");
        if (!sync_ok(s) || !s->keys.keymap) {
            *error = "NoKeymap";
        } else {
            return s;
        }
    }
    synth_destroy(s);
    return nullptr;
}

static int synth_key(void *p, ni_key_t key, int direction) {
    auto *s = static_cast<kde_synth_t *>(p);
    int r = wl_keys_key(&s->keys, key, direction);
    return sync_ok(s) && r == 0 ? 0 : -1;
}

static int synth_raw(void *p, int code, int direction) {
    auto *s = static_cast<kde_synth_t *>(p);
    int r = wl_keys_raw(&s->keys, code, direction);
    return sync_ok(s) && r == 0 ? 0 : -1;
}

static int synth_button(void *p, int button, int direction) {
    auto *s = static_cast<kde_synth_t *>(p);
    if (button < 0 || button > 8 || direction < NI_PRESS || direction > NI_CLICK) return -1;
    if (button >= NI_BUTTON_WHEEL_UP) {
        // one line per press or click; the release has nothing to do
        if (direction == NI_RELEASE) return 0;
        int wheel = button - NI_BUTTON_WHEEL_UP; // up, down, left, right
        uint32_t axis =
            wheel < 2 ? WL_POINTER_AXIS_VERTICAL_SCROLL : WL_POINTER_AXIS_HORIZONTAL_SCROLL;
        double value = wheel % 2 == 0 ? -WHEEL_LINE : WHEEL_LINE;
        org_kde_kwin_fake_input_axis(s->fake, axis, wl_fixed_from_double(value));
        return sync_ok(s) ? 0 : -1;
    }
    if (direction == NI_PRESS || direction == NI_CLICK) {
        org_kde_kwin_fake_input_button(s->fake, BUTTON_CODES[button], 1);
        s->buttons[button]++;
    }
    if (direction == NI_RELEASE || direction == NI_CLICK) {
        org_kde_kwin_fake_input_button(s->fake, BUTTON_CODES[button], 0);
        if (s->buttons[button] > 0) s->buttons[button]--;
    }
    return sync_ok(s) ? 0 : -1;
}

static int synth_move(void *p, int x, int y, int coordinate) {
    auto *s = static_cast<kde_synth_t *>(p);
    if (coordinate == NI_RELATIVE) {
        org_kde_kwin_fake_input_pointer_motion(s->fake, wl_fixed_from_int(x), wl_fixed_from_int(y));
    } else if (coordinate == NI_ABSOLUTE) {
        if (org_kde_kwin_fake_input_get_version(s->fake) <
            ORG_KDE_KWIN_FAKE_INPUT_POINTER_MOTION_ABSOLUTE_SINCE_VERSION)
            return -1;
        org_kde_kwin_fake_input_pointer_motion_absolute(s->fake, wl_fixed_from_int(x),
                                                        wl_fixed_from_int(y));
    } else {
        return -1;
    }
    return sync_ok(s) ? 0 : -1;
}

static int synth_text(void *p, const char *utf8) {
    auto *s = static_cast<kde_synth_t *>(p);
    if (!*utf8) return 0;
    int r = wl_keys_text(&s->keys, utf8);
    return sync_ok(s) && r == 0 ? 0 : -1;
}

extern const ni_synth_ops_t NI_KDE_SYNTH = {
    "kde", synth_create, synth_destroy, synth_key, synth_raw, synth_button, synth_move, synth_text,
};
