// A Wayland client for the end-to-end tests: one fullscreen xdg-shell window that records the
// input it is given and reaches the clipboard as an ordinary application does. It reports on
// standard output, one line per event, flushed at once, and takes commands on standard input.
//
// Lines written (X Y in surface coordinates, HEX a UTF-8 text in lower-case hex, "-" when empty;
// MODS a mask of the active modifiers: 1 Shift, 2 Control, 4 Alt, 8 Logo):
//   ready W H                 mapped with a buffer of W x H (the keyboard focus comes with "focus
//                             1", once the seat has a keyboard)
//   enter X Y | leave         the pointer entered or left the window
//   motion X Y
//   button CODE STATE         evdev button code, 1 pressed, 0 released
//   axis AXIS VALUE           0 vertical, 1 horizontal
//   discrete AXIS STEPS
//   key STATE CODE KEYSYM MODS HEX   evdev key code, keysym in hex, modifiers before the key,
//                             the text the key types (presses only)
//   modifiers MODS
//   focus 1|0                 keyboard focus gained or lost
//   selection HEX | selection none   answer to "paste"
//   copied | copy-failed      answer to "copy"
//   key-copied                Control+C or Control+Insert put the selected text on the clipboard
//   pasted HEX | pasted none  Control+V or Shift+Insert read the clipboard, as an editor pastes
//   sent                      another client read our clipboard text
//   cancelled                 another client took the clipboard from us
// With the argument --devices the client also makes a virtual keyboard and pointer of its own
// where the compositor offers them, so that a seat without devices has them all along (the
// window gets the keyboard focus, and another client's devices may come and go).
// With --slow the client reads like an application that falls behind: at most one keyboard event
// a millisecond, and none at all for 2 s once it has had 2,000 of them.
// With --late-paste-end MS a paste reads the clipboard as GTK 3 does: after each piece it reads,
// the client handles its other events for MS ms before it reads on (and so sees the end of the
// text late), and it drops the transfer ("pasted none") when the clipboard changes meanwhile.
// Commands:
//   sync                      a round trip with the compositor; answer "synced" (or no answer
//                             when the connection is gone)
//   copy HEX                  puts the text on the clipboard
//   select HEX                the window's selected text, which Control+C copies; answer "selected"
//   paste                     reads the clipboard as text
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {
struct app_t {
    wl_display *display = nullptr;
    wl_compositor *compositor = nullptr;
    wl_shm *shm = nullptr;
    xdg_wm_base *wm = nullptr;
    wl_seat *seat = nullptr;
    wl_data_device_manager *ddm = nullptr;
    zwp_virtual_keyboard_manager_v1 *vkm = nullptr;
    zwp_virtual_keyboard_v1 *vk = nullptr;
    zwlr_virtual_pointer_manager_v1 *vpm = nullptr;
    zwlr_virtual_pointer_v1 *vp = nullptr;
    wl_data_device *data_device = nullptr;
    wl_pointer *pointer = nullptr;
    wl_keyboard *keyboard = nullptr;
    wl_surface *surface = nullptr;
    xdg_surface *xsurface = nullptr;
    xdg_toplevel *toplevel = nullptr;
    wl_buffer *buffer = nullptr;
    int width = 0, height = 0;               // as configured
    int buffer_width = 0, buffer_height = 0; // of the buffer attached
    bool sized = false, drawn = false, focused = false, announced = false;
    uint32_t serial = 0; // the latest input serial, for set_selection

    xkb_context *xkb = nullptr;
    xkb_keymap *keymap = nullptr;
    xkb_state *state = nullptr;

    wl_data_offer *pending_offer = nullptr; // introduced, not yet the selection
    std::vector<std::string> pending_types;
    wl_data_offer *selection = nullptr;
    std::vector<std::string> selection_types;

    wl_data_source *source = nullptr;
    std::string source_text;
    std::string selected;       // what Control+C copies
    bool paste_pending = false; // Control+V pressed: read the clipboard once events are handled
    bool quit = false;
    bool slow = false;          // --slow
    long keyboard_events = 0;   // key and modifiers events so far
    long long next_read_ns = 0; // --slow: the monotonic time the next event may be read
    int late_end_ms = 0;        // --late-paste-end
};

app_t g_app;
} // namespace

static void say(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
}

static std::string to_hex(const std::string &text) {
    if (text.empty()) return "-";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

static std::string from_hex(const std::string &hex) {
    std::string out;
    if (hex == "-") return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

static void announce_if_ready(app_t *a) {
    if (!a->announced && a->drawn && a->sized) {
        a->announced = true;
        say("ready %d %d", a->buffer_width, a->buffer_height);
    }
}

// ---- drawing

static wl_buffer *make_buffer(app_t *a, int w, int h) {
    size_t size = static_cast<size_t>(w) * h * 4;
    int fd = memfd_create("zu-wl-recorder", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return nullptr;
    void *data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    auto *px = static_cast<uint32_t *>(data);
    for (size_t i = 0; i < size / 4; i++)
        px[i] = 0xff336699;
    munmap(data, size);
    wl_shm_pool *pool = wl_shm_create_pool(a->shm, fd, static_cast<int32_t>(size));
    wl_buffer *buffer = wl_shm_pool_create_buffer(pool, 0, w, h, w * 4, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    return buffer;
}

static void xsurface_configure(void *data, xdg_surface *s, uint32_t serial) {
    auto *a = static_cast<app_t *>(data);
    xdg_surface_ack_configure(s, serial);
    int w = a->width > 0 ? a->width : 640, h = a->height > 0 ? a->height : 480;
    if (!a->buffer || w != a->buffer_width || h != a->buffer_height) {
        if (a->buffer) wl_buffer_destroy(a->buffer);
        a->buffer = make_buffer(a, w, h);
        a->buffer_width = w, a->buffer_height = h;
    }
    wl_surface_attach(a->surface, a->buffer, 0, 0);
    wl_surface_damage(a->surface, 0, 0, w, h);
    wl_surface_commit(a->surface);
    a->drawn = true;
    announce_if_ready(a);
}
static const xdg_surface_listener XSURFACE = {xsurface_configure};

static void toplevel_configure(void *data, xdg_toplevel *, int32_t w, int32_t h, wl_array *) {
    auto *a = static_cast<app_t *>(data);
    // A first configure may leave the size to us; the fullscreen size follows.
    if (w > 0 && h > 0) a->width = w, a->height = h, a->sized = true;
}
static void toplevel_close(void *data, xdg_toplevel *) {
    static_cast<app_t *>(data)->quit = true;
}
static const xdg_toplevel_listener TOPLEVEL = {toplevel_configure, toplevel_close, nullptr,
                                               nullptr};

static void wm_ping(void *, xdg_wm_base *wm, uint32_t serial) {
    xdg_wm_base_pong(wm, serial);
}
static const xdg_wm_base_listener WM = {wm_ping};

// ---- pointer

static void pointer_enter(void *data, wl_pointer *, uint32_t serial, wl_surface *, wl_fixed_t x,
                          wl_fixed_t y) {
    static_cast<app_t *>(data)->serial = serial;
    say("enter %.2f %.2f", wl_fixed_to_double(x), wl_fixed_to_double(y));
}
static void pointer_leave(void *, wl_pointer *, uint32_t, wl_surface *) {
    say("leave");
}
static void pointer_motion(void *, wl_pointer *, uint32_t, wl_fixed_t x, wl_fixed_t y) {
    say("motion %.2f %.2f", wl_fixed_to_double(x), wl_fixed_to_double(y));
}
static void pointer_button(void *data, wl_pointer *, uint32_t serial, uint32_t, uint32_t button,
                           uint32_t state) {
    static_cast<app_t *>(data)->serial = serial;
    say("button %u %u", button, state);
}
static void pointer_axis(void *, wl_pointer *, uint32_t, uint32_t axis, wl_fixed_t value) {
    say("axis %u %.2f", axis, wl_fixed_to_double(value));
}
static void pointer_frame(void *, wl_pointer *) {}
static void pointer_axis_source(void *, wl_pointer *, uint32_t) {}
static void pointer_axis_stop(void *, wl_pointer *, uint32_t, uint32_t) {}
static void pointer_axis_discrete(void *, wl_pointer *, uint32_t axis, int32_t steps) {
    say("discrete %u %d", axis, steps);
}
static const wl_pointer_listener POINTER = {
    pointer_enter, pointer_leave,       pointer_motion,    pointer_button,        pointer_axis,
    pointer_frame, pointer_axis_source, pointer_axis_stop, pointer_axis_discrete, nullptr,
};

// ---- keyboard

static int active_mods(app_t *a) {
    if (!a->state) return 0;
    int mods = 0;
    const char *names[] = {XKB_MOD_NAME_SHIFT, XKB_MOD_NAME_CTRL, XKB_MOD_NAME_ALT,
                           XKB_MOD_NAME_LOGO};
    for (int i = 0; i < 4; i++)
        if (xkb_state_mod_name_is_active(a->state, names[i], XKB_STATE_MODS_EFFECTIVE) > 0)
            mods |= 1 << i;
    return mods;
}

static void keyboard_keymap(void *data, wl_keyboard *, uint32_t format, int fd, uint32_t size) {
    auto *a = static_cast<app_t *>(data);
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
        close(fd);
        return;
    }
    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return;
    xkb_keymap *keymap = xkb_keymap_new_from_buffer(
        a->xkb, static_cast<const char *>(map), strnlen(static_cast<const char *>(map), size),
        XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    munmap(map, size);
    if (!keymap) {
        say("keymap-failed");
        return;
    }
    if (a->state) xkb_state_unref(a->state);
    if (a->keymap) xkb_keymap_unref(a->keymap);
    a->keymap = keymap;
    a->state = xkb_state_new(keymap);
}

static void keyboard_enter(void *data, wl_keyboard *, uint32_t serial, wl_surface *, wl_array *) {
    auto *a = static_cast<app_t *>(data);
    a->serial = serial;
    a->focused = true;
    say("focus 1");
    announce_if_ready(a);
}
static void keyboard_leave(void *data, wl_keyboard *, uint32_t, wl_surface *) {
    static_cast<app_t *>(data)->focused = false;
    say("focus 0");
}

static void set_clipboard(app_t *a, const std::string &text, const char *done, bool wait);

// The pace of --slow, at every keyboard event: a millisecond after the previous one at the
// earliest (not a millisecond more than it took, which a loaded machine stretches).
static void read_slowly(app_t *a) {
    if (!a->slow) return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (++a->keyboard_events == 2000) now.tv_sec += 2;
    long long now_ns = now.tv_sec * 1000000000LL + now.tv_nsec;
    if (a->next_read_ns > now_ns) now_ns = a->next_read_ns;
    timespec until = {static_cast<time_t>(now_ns / 1000000000LL), now_ns % 1000000000LL};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    a->next_read_ns = now_ns + 1000000;
}

static void keyboard_key(void *data, wl_keyboard *, uint32_t serial, uint32_t, uint32_t key,
                         uint32_t state) {
    auto *a = static_cast<app_t *>(data);
    read_slowly(a);
    a->serial = serial;
    xkb_keysym_t sym = XKB_KEY_NoSymbol;
    std::string text;
    if (a->state) {
        sym = xkb_state_key_get_one_sym(a->state, key + 8);
        if (state == WL_KEYBOARD_KEY_STATE_PRESSED) {
            char buf[64];
            int n = xkb_state_key_get_utf8(a->state, key + 8, buf, sizeof buf);
            if (n > 0 && static_cast<size_t>(n) < sizeof buf)
                text.assign(buf, static_cast<size_t>(n));
        }
    }
    int mods = active_mods(a);
    say("key %u %u %x %d %s", state, key, sym, mods, to_hex(text).c_str());
    // An editor's copy (Control+C, Control+Insert) and paste (Control+V, Shift+Insert).
    bool pressed = state == WL_KEYBOARD_KEY_STATE_PRESSED;
    if (pressed && (mods & 2) && (sym == XKB_KEY_c || sym == XKB_KEY_C || sym == XKB_KEY_Insert))
        set_clipboard(a, a->selected, "key-copied", false);
    if (pressed && (((mods & 2) && (sym == XKB_KEY_v || sym == XKB_KEY_V)) ||
                    ((mods & 1) && sym == XKB_KEY_Insert)))
        a->paste_pending = true;
}

static void keyboard_modifiers(void *data, wl_keyboard *, uint32_t serial, uint32_t depressed,
                               uint32_t latched, uint32_t locked, uint32_t group) {
    auto *a = static_cast<app_t *>(data);
    read_slowly(a);
    a->serial = serial;
    if (a->state) xkb_state_update_mask(a->state, depressed, latched, locked, 0, 0, group);
    say("modifiers %d", active_mods(a));
}
static void keyboard_repeat(void *, wl_keyboard *, int32_t, int32_t) {}
static const wl_keyboard_listener KEYBOARD = {keyboard_keymap, keyboard_enter,     keyboard_leave,
                                              keyboard_key,    keyboard_modifiers, keyboard_repeat};

// Devices come and go (virtual ones with their clients): objects of a lost capability are
// released and made anew when it returns.
static void seat_capabilities(void *data, wl_seat *seat, uint32_t caps) {
    auto *a = static_cast<app_t *>(data);
    if ((caps & WL_SEAT_CAPABILITY_POINTER) && !a->pointer) {
        a->pointer = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(a->pointer, &POINTER, a);
    } else if (!(caps & WL_SEAT_CAPABILITY_POINTER) && a->pointer) {
        wl_pointer_release(a->pointer);
        a->pointer = nullptr;
    }
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !a->keyboard) {
        a->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(a->keyboard, &KEYBOARD, a);
    } else if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) && a->keyboard) {
        wl_keyboard_release(a->keyboard);
        a->keyboard = nullptr;
        a->focused = false;
        say("focus 0");
    }
}
static void seat_name(void *, wl_seat *, const char *) {}
static const wl_seat_listener SEAT = {seat_capabilities, seat_name};

// ---- clipboard

static void offer_offer(void *data, wl_data_offer *offer, const char *type) {
    auto *a = static_cast<app_t *>(data);
    if (offer == a->pending_offer) a->pending_types.push_back(type);
}
static void offer_source_actions(void *, wl_data_offer *, uint32_t) {}
static void offer_action(void *, wl_data_offer *, uint32_t) {}
static const wl_data_offer_listener OFFER = {offer_offer, offer_source_actions, offer_action};

static void device_data_offer(void *data, wl_data_device *, wl_data_offer *offer) {
    auto *a = static_cast<app_t *>(data);
    if (a->pending_offer) wl_data_offer_destroy(a->pending_offer);
    a->pending_offer = offer;
    a->pending_types.clear();
    wl_data_offer_add_listener(offer, &OFFER, a);
}
static void device_enter(void *, wl_data_device *, uint32_t, wl_surface *, wl_fixed_t, wl_fixed_t,
                         wl_data_offer *) {}
static void device_leave(void *, wl_data_device *) {}
static void device_motion(void *, wl_data_device *, uint32_t, wl_fixed_t, wl_fixed_t) {}
static void device_drop(void *, wl_data_device *) {}
static void device_selection(void *data, wl_data_device *, wl_data_offer *offer) {
    auto *a = static_cast<app_t *>(data);
    if (a->selection) wl_data_offer_destroy(a->selection);
    a->selection = offer;
    a->selection_types.clear();
    if (offer && offer == a->pending_offer) {
        a->selection_types = std::move(a->pending_types);
        a->pending_offer = nullptr;
    }
}
static const wl_data_device_listener DEVICE = {device_data_offer, device_enter, device_leave,
                                               device_motion,     device_drop,  device_selection};

static void source_target(void *, wl_data_source *, const char *) {}
static void source_send(void *data, wl_data_source *, const char *, int fd) {
    auto *a = static_cast<app_t *>(data);
    const char *p = a->source_text.data();
    size_t left = a->source_text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n, left -= static_cast<size_t>(n);
    }
    close(fd);
    say("sent");
}
static void source_cancelled(void *data, wl_data_source *source) {
    auto *a = static_cast<app_t *>(data);
    if (source == a->source) a->source = nullptr;
    wl_data_source_destroy(source);
    say("cancelled");
}
static const wl_data_source_listener SOURCE = {source_target, source_send, source_cancelled,
                                               nullptr,       nullptr,     nullptr};

// Takes the clipboard and says `done` once the request is sent, or with `wait` once the
// compositor has handled it (another client reading the clipboard then finds our text).
static void set_clipboard(app_t *a, const std::string &text, const char *done, bool wait) {
    if (!a->data_device) {
        say("copy-failed");
        return;
    }
    wl_data_source *source = wl_data_device_manager_create_data_source(a->ddm);
    wl_data_source_add_listener(source, &SOURCE, a);
    for (const char *type :
         {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"})
        wl_data_source_offer(source, type);
    a->source_text = text;
    wl_data_device_set_selection(a->data_device, source, a->serial);
    a->source = source;
    if (wait)
        wl_display_roundtrip(a->display);
    else
        wl_display_flush(a->display);
    say("%s", done);
}

// Reads the clipboard, dispatching events meanwhile (the text may be our own); the answer is
// "NAME HEX" or "NAME none".
static long long monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

static void paste(app_t *a, const char *name) {
    const char *type = nullptr;
    for (const char *want : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT"}) {
        for (const std::string &t : a->selection_types)
            if (t == want) type = want;
        if (type) break;
    }
    int fds[2];
    if (!a->selection || !type || pipe2(fds, O_CLOEXEC) != 0) {
        say("%s none", name);
        return;
    }
    wl_data_offer_receive(a->selection, type, fds[1]);
    close(fds[1]);
    const wl_data_offer *reading = a->selection;
    std::string text;
    bool done = false;
    long long read_from = 0; // --late-paste-end: the pipe is read again from then on
    while (!done) {
        while (wl_display_prepare_read(a->display) != 0)
            wl_display_dispatch_pending(a->display);
        wl_display_flush(a->display);
        long long left = read_from - monotonic_ms();
        bool pipe_due = left <= 0;
        pollfd p[2] = {{wl_display_get_fd(a->display), POLLIN, 0},
                       {pipe_due ? fds[0] : -1, POLLIN, 0}};
        int ready = poll(p, 2, pipe_due ? 5000 : static_cast<int>(left));
        if (ready < 0 || (ready == 0 && pipe_due)) {
            wl_display_cancel_read(a->display);
            break;
        }
        if (p[0].revents & POLLIN)
            wl_display_read_events(a->display);
        else
            wl_display_cancel_read(a->display);
        wl_display_dispatch_pending(a->display);
        if (a->late_end_ms > 0 && a->selection != reading) break; // dropped, as GTK 3 does
        if (p[1].revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n > 0) {
                text.append(buf, static_cast<size_t>(n));
                read_from = monotonic_ms() + a->late_end_ms;
            } else if (n == 0 || errno != EINTR) {
                done = true;
            }
        }
    }
    close(fds[0]);
    if (done)
        say("%s %s", name, to_hex(text).c_str());
    else
        say("%s none", name);
}

static void handle_command(app_t *a, const std::string &line) {
    if (line == "sync") {
        if (wl_display_roundtrip(a->display) >= 0) say("synced");
    } else if (line == "paste") {
        paste(a, "selection");
    } else if (line.rfind("copy ", 0) == 0) {
        set_clipboard(a, from_hex(line.substr(5)), "copied", true);
    } else if (line.rfind("select ", 0) == 0) {
        a->selected = from_hex(line.substr(7));
        say("selected");
    }
}

// ---- registry

static void registry_global(void *data, wl_registry *r, uint32_t name, const char *interface,
                            uint32_t version) {
    auto *a = static_cast<app_t *>(data);
    auto bind = [&](const wl_interface *iface, uint32_t max) {
        return wl_registry_bind(r, name, iface, version < max ? version : max);
    };
    if (strcmp(interface, wl_compositor_interface.name) == 0) {
        a->compositor = static_cast<wl_compositor *>(bind(&wl_compositor_interface, 4));
    } else if (strcmp(interface, wl_shm_interface.name) == 0) {
        a->shm = static_cast<wl_shm *>(bind(&wl_shm_interface, 1));
    } else if (strcmp(interface, xdg_wm_base_interface.name) == 0) {
        a->wm = static_cast<xdg_wm_base *>(bind(&xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(a->wm, &WM, a);
    } else if (strcmp(interface, wl_seat_interface.name) == 0 && !a->seat) {
        a->seat = static_cast<wl_seat *>(bind(&wl_seat_interface, 5));
        wl_seat_add_listener(a->seat, &SEAT, a);
    } else if (strcmp(interface, wl_data_device_manager_interface.name) == 0) {
        a->ddm = static_cast<wl_data_device_manager *>(bind(&wl_data_device_manager_interface, 3));
    } else if (strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        a->vkm = static_cast<zwp_virtual_keyboard_manager_v1 *>(
            bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    } else if (strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
        a->vpm = static_cast<zwlr_virtual_pointer_manager_v1 *>(
            bind(&zwlr_virtual_pointer_manager_v1_interface, 1));
    }
}
static void registry_remove(void *, wl_registry *, uint32_t) {}
static const wl_registry_listener REGISTRY = {registry_global, registry_remove};

// A virtual keyboard with the default keymap and a virtual pointer, which never send anything.
static void make_devices(app_t *a) {
    if (a->vpm) a->vp = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(a->vpm, a->seat);
    if (!a->vkm) return;
    xkb_keymap *keymap = xkb_keymap_new_from_names(a->xkb, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char *text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    int fd = text ? memfd_create("zu-wl-recorder-keymap", MFD_CLOEXEC) : -1;
    size_t size = text ? strlen(text) + 1 : 0;
    if (fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size)) {
        a->vk = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(a->vkm, a->seat);
        zwp_virtual_keyboard_v1_keymap(a->vk, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       static_cast<uint32_t>(size));
    }
    if (fd >= 0) close(fd);
    free(text);
    if (keymap) xkb_keymap_unref(keymap);
}

int main(int argc, char **argv) {
    app_t *a = &g_app;
    a->display = wl_display_connect(nullptr);
    if (!a->display) {
        say("error no-display");
        return 1;
    }
    a->xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    wl_registry *registry = wl_display_get_registry(a->display);
    wl_registry_add_listener(registry, &REGISTRY, a);
    wl_display_roundtrip(a->display);
    if (!a->compositor || !a->shm || !a->wm || !a->seat) {
        say("error missing-globals");
        return 1;
    }
    if (a->ddm) {
        a->data_device = wl_data_device_manager_get_data_device(a->ddm, a->seat);
        wl_data_device_add_listener(a->data_device, &DEVICE, a);
    }
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--devices") == 0) make_devices(a);
        if (strcmp(argv[i], "--slow") == 0) a->slow = true;
        if (strcmp(argv[i], "--late-paste-end") == 0 && i + 1 < argc)
            a->late_end_ms = atoi(argv[++i]);
    }
    a->surface = wl_compositor_create_surface(a->compositor);
    a->xsurface = xdg_wm_base_get_xdg_surface(a->wm, a->surface);
    xdg_surface_add_listener(a->xsurface, &XSURFACE, a);
    a->toplevel = xdg_surface_get_toplevel(a->xsurface);
    xdg_toplevel_add_listener(a->toplevel, &TOPLEVEL, a);
    xdg_toplevel_set_title(a->toplevel, "zu recorder");
    xdg_toplevel_set_fullscreen(a->toplevel, nullptr);
    wl_surface_commit(a->surface);

    std::string input;
    bool input_open = true;
    while (!a->quit) {
        while (wl_display_prepare_read(a->display) != 0)
            wl_display_dispatch_pending(a->display);
        if (wl_display_flush(a->display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(a->display);
            break;
        }
        pollfd p[2] = {{wl_display_get_fd(a->display), POLLIN, 0},
                       {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) {
            wl_display_cancel_read(a->display);
            break;
        }
        if (p[0].revents & POLLIN) {
            if (wl_display_read_events(a->display) < 0) break;
        } else {
            wl_display_cancel_read(a->display);
        }
        if (p[0].revents & (POLLERR | POLLHUP)) break;
        if (wl_display_dispatch_pending(a->display) < 0) break;
        if (a->paste_pending) {
            a->paste_pending = false;
            paste(a, "pasted");
        }
        if (p[1].revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                input_open = false; // the test went away: stop
                break;
            }
            input.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = input.find('\n')) != std::string::npos) {
                std::string line = input.substr(0, nl);
                input.erase(0, nl + 1);
                handle_command(a, line);
            }
        }
    }
    say("exit");
    wl_display_disconnect(a->display);
    return 0;
}
