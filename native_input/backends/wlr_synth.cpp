// The wlroots synthesiser: a virtual pointer and a virtual keyboard of our own on the seat of the
// compositor named by WAYLAND_DISPLAY (sway and the other wlroots compositors).
//
// The keyboard carries a keymap we make: the US layout, and on the keycodes it leaves empty the
// characters it lacks, bound as they are needed (the least recently used binding goes first) and
// uploaded again. Clients get the new keymap on the same connection before the keys that use
// it, so no pause is needed. The compositor takes the modifier state only from our modifiers
// requests: we keep it in an xkb state of our own, fed with our keys.
//
// Every operation ends with a round trip, so its events have reached the compositor; a text
// also after every run of keys, and waits there for applications that fall behind (pace.h).
#include "backend.h"
#include "keys.h"
#include "pace.h"
#include "spares.h"
#include "wl_common.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

// One wheel line, in the axis units of a physical wheel.
static constexpr double WHEEL_STEP = 15.0;

namespace {
using clock_type = std::chrono::steady_clock;

struct output_t {
    ni_owned_t<wl_output, wl_output_destroy> output;
    int32_t x = 0, y = 0, width = 0, height = 0, scale = 1;
};

struct key_place_t {
    int keycode; // 0: none
    bool shift;
};

// Members go in reverse order: the xkb objects, then every proxy, the connection last.
struct wlr_synth_t {
    ni_owned_t<wl_display, wl_display_disconnect> dpy;
    ni_owned_t<wl_seat, wl_seat_destroy> seat;
    ni_owned_t<zwlr_virtual_pointer_manager_v1, zwlr_virtual_pointer_manager_v1_destroy>
        pointer_manager;
    ni_owned_t<zwp_virtual_keyboard_manager_v1, zwp_virtual_keyboard_manager_v1_destroy>
        keyboard_manager;
    ni_owned_t<zwlr_virtual_pointer_v1, zwlr_virtual_pointer_v1_destroy> pointer;
    ni_owned_t<zwp_virtual_keyboard_v1, zwp_virtual_keyboard_v1_destroy> keyboard;
    std::vector<std::unique_ptr<output_t>> outputs;

    ni_owned_t<xkb_context, xkb_context_unref> xkb;
    ni_owned_t<xkb_keymap, xkb_keymap_unref> base;
    std::string base_text;
    size_t symbols_end = 0; // where key definitions may be added to base_text
    std::unordered_map<xkb_keysym_t, key_place_t> places; // keysyms of the base keymap
    ni_spares_t spares;                              // keycodes of the base keymap without symbols
    ni_owned_t<xkb_keymap, xkb_keymap_unref> keymap; // the one uploaded
    ni_owned_t<xkb_state, xkb_state_unref> state;    // our keyboard's state, fed with our keys
    xkb_mod_mask_t shift_mask = 0;
    int shift_keycode = 0;

    std::array<int, 256> held{};   // presses without release, per keycode
    std::vector<uint32_t> buttons; // evdev buttons held, in press order

    ~wlr_synth_t();
};
} // namespace

// ---- outputs, for the extent of absolute motion

static void output_geometry(void *data, wl_output *, int32_t x, int32_t y, int32_t, int32_t,
                            int32_t, const char *, const char *, int32_t) {
    auto *o = static_cast<output_t *>(data);
    o->x = x, o->y = y;
}
static void output_mode(void *data, wl_output *, uint32_t flags, int32_t w, int32_t h, int32_t) {
    auto *o = static_cast<output_t *>(data);
    if (flags & WL_OUTPUT_MODE_CURRENT) o->width = w, o->height = h;
}
static void output_done(void *, wl_output *) {}
static void output_scale(void *data, wl_output *, int32_t scale) {
    static_cast<output_t *>(data)->scale = scale > 0 ? scale : 1;
}
static const wl_output_listener OUTPUT = {output_geometry, output_mode, output_done,
                                          output_scale,    nullptr,     nullptr};

// The bounding box of the outputs in layout coordinates: x_extent, y_extent from the origin.
static bool layout_extent(wlr_synth_t *s, uint32_t *w, uint32_t *h) {
    int32_t right = 0, bottom = 0;
    for (const auto &o : s->outputs) {
        right = std::max(right, o->x + o->width / o->scale);
        bottom = std::max(bottom, o->y + o->height / o->scale);
    }
    *w = static_cast<uint32_t>(right), *h = static_cast<uint32_t>(bottom);
    return right > 0 && bottom > 0;
}

// ---- keymap

static bool sync_ok(wlr_synth_t *s) {
    return wl_display_roundtrip(s->dpy.get()) >= 0 && wl_display_get_error(s->dpy.get()) == 0;
}

static bool sync_of(void *s) {
    return sync_ok(static_cast<wlr_synth_t *>(s));
}

// The base keymap's text with the spares' bindings added.
static std::string keymap_text(const wlr_synth_t *s) {
    std::string keys;
    char name[64];
    for (const ni_spare_t &sp : s->spares.list) {
        if (sp.sym == XKB_KEY_NoSymbol) continue;
        if (xkb_keysym_get_name(sp.sym, name, sizeof name) <= 0) continue;
        const char *key = xkb_keymap_key_get_name(s->base.get(), static_cast<uint32_t>(sp.keycode));
        keys += "    key <" + std::string(key) + "> { type= \"ONE_LEVEL\", symbols[Group1]= [ " +
                name + " ] };\n";
    }
    std::string text = s->base_text;
    text.insert(s->symbols_end, keys);
    return text;
}

// Compiles and uploads the keymap with the current bindings; our state keeps its modifiers.
static bool upload_keymap(wlr_synth_t *s) {
    std::string text = keymap_text(s);
    xkb_keymap *keymap = xkb_keymap_new_from_string(
        s->xkb.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return false;
    int fd = memfd_create("zu-keymap", MFD_CLOEXEC);
    size_t size = text.size() + 1;
    bool written = fd >= 0 && write(fd, text.c_str(), size) == static_cast<ssize_t>(size);
    if (!written) {
        if (fd >= 0) close(fd);
        xkb_keymap_unref(keymap);
        return false;
    }
    zwp_virtual_keyboard_v1_keymap(s->keyboard.get(), WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<uint32_t>(size));
    close(fd);
    xkb_state *state = xkb_state_new(keymap);
    if (s->state.get()) {
        xkb_state_update_mask(
            state, xkb_state_serialize_mods(s->state.get(), XKB_STATE_MODS_DEPRESSED),
            xkb_state_serialize_mods(s->state.get(), XKB_STATE_MODS_LATCHED),
            xkb_state_serialize_mods(s->state.get(), XKB_STATE_MODS_LOCKED), 0, 0, 0);
    }
    s->state.reset(state);
    s->keymap.reset(keymap);
    return true;
}

static void send_modifiers(wlr_synth_t *s, xkb_mod_mask_t depressed, xkb_mod_mask_t latched,
                           xkb_mod_mask_t locked) {
    zwp_virtual_keyboard_v1_modifiers(s->keyboard.get(), depressed, latched, locked, 0);
}

static void send_state_modifiers(wlr_synth_t *s) {
    send_modifiers(s, xkb_state_serialize_mods(s->state.get(), XKB_STATE_MODS_DEPRESSED),
                   xkb_state_serialize_mods(s->state.get(), XKB_STATE_MODS_LATCHED),
                   xkb_state_serialize_mods(s->state.get(), XKB_STATE_MODS_LOCKED));
}

// Posts one key event and, when it changes our modifiers, the new modifier state.
static void post_key_event(wlr_synth_t *s, int keycode, bool down) {
    if (keycode < 8 || keycode > 255) return;
    zwp_virtual_keyboard_v1_key(
        s->keyboard.get(), ni_wl_now_ms(), static_cast<uint32_t>(keycode - 8),
        down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    if (down)
        s->held[keycode]++;
    else if (s->held[keycode] > 0)
        s->held[keycode]--;
    if (xkb_state_update_key(s->state.get(), static_cast<xkb_keycode_t>(keycode),
                             down ? XKB_KEY_DOWN : XKB_KEY_UP) != 0)
        send_state_modifiers(s);
}

// Presses and/or releases a key, wrapped in Shift when it needs Shift and Shift is not down.
static void post_key(wlr_synth_t *s, key_place_t key, int direction) {
    bool wrap = key.shift && s->held[s->shift_keycode] == 0;
    if (direction == NI_PRESS || direction == NI_CLICK) {
        if (wrap) post_key_event(s, s->shift_keycode, true);
        post_key_event(s, key.keycode, true);
        if (wrap && direction == NI_PRESS) post_key_event(s, s->shift_keycode, false);
    }
    if (direction == NI_RELEASE || direction == NI_CLICK) {
        if (wrap && direction == NI_RELEASE) post_key_event(s, s->shift_keycode, true);
        post_key_event(s, key.keycode, false);
        if (wrap) post_key_event(s, s->shift_keycode, false);
    }
}

// Binds sym to the least recently used spare keycode that is neither held nor bound to one of
// `keep` (not uploaded); null when there is none.
static ni_spare_t *lend_spare(wlr_synth_t *s, xkb_keysym_t sym,
                              const std::vector<xkb_keysym_t> &keep) {
    ni_spare_t *sp = s->spares.pick([&](const ni_spare_t &c) {
        return s->held[c.keycode] == 0 && std::find(keep.begin(), keep.end(), c.sym) == keep.end();
    });
    if (sp) {
        sp->sym = sym;
        sp->used = clock_type::now();
    }
    return sp;
}

// Where the keymap has sym, binding it to a spare keycode (uploaded at once) when the layout
// lacks it; keycode 0 when every spare is held.
static key_place_t place_of(wlr_synth_t *s, xkb_keysym_t sym) {
    auto it = s->places.find(sym);
    if (it != s->places.end()) return it->second;
    if (ni_spare_t *sp = s->spares.of_sym(sym)) {
        sp->used = clock_type::now();
        return {sp->keycode, false};
    }
    ni_spare_t *sp = lend_spare(s, sym, {});
    if (!sp) return {0, false};
    if (!upload_keymap(s)) {
        sp->sym = XKB_KEY_NoSymbol;
        return {0, false};
    }
    return {sp->keycode, false};
}

// Binds, in one upload, as many of the text's missing keysyms from `from` on as the spares
// take; returns where that batch ends.
static size_t bind_batch(wlr_synth_t *s, const std::vector<xkb_keysym_t> &syms, size_t from) {
    std::vector<xkb_keysym_t> batch;
    size_t free_spares = 0;
    for (const ni_spare_t &sp : s->spares.list)
        free_spares += s->held[sp.keycode] == 0;
    size_t end = from;
    for (; end < syms.size(); end++) {
        xkb_keysym_t sym = syms[end];
        if (s->places.count(sym) || std::find(batch.begin(), batch.end(), sym) != batch.end())
            continue;
        if (batch.size() == free_spares) break;
        batch.push_back(sym);
    }
    bool changed = false;
    for (xkb_keysym_t sym : batch) {
        if (ni_spare_t *sp = s->spares.of_sym(sym)) {
            sp->used = clock_type::now();
            continue;
        }
        if (!lend_spare(s, sym, batch)) break;
        changed = true;
    }
    if (changed && !upload_keymap(s)) return from;
    return end;
}

static bool load_base_keymap(wlr_synth_t *s) {
    xkb_rule_names names = {"evdev", "pc105", "us", "", ""};
    s->base.reset(xkb_keymap_new_from_names(s->xkb.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!s->base.get()) return false;
    ni_owned_t<char, free> text(xkb_keymap_get_as_string(s->base.get(), XKB_KEYMAP_FORMAT_TEXT_V1));
    if (!text) return false;
    s->base_text = text.get();
    size_t symbols = s->base_text.find("xkb_symbols");
    size_t end = symbols == std::string::npos ? symbols : s->base_text.find("\n};", symbols);
    if (end == std::string::npos) return false;
    s->symbols_end = end + 1;

    // Keysyms by the key and Shift state that type them, the plain level first.
    xkb_state *plain = xkb_state_new(s->base.get());
    xkb_state *shifted = xkb_state_new(s->base.get());
    xkb_mod_index_t shift = xkb_keymap_mod_get_index(s->base.get(), XKB_MOD_NAME_SHIFT);
    s->shift_mask = shift == XKB_MOD_INVALID ? 0 : 1u << shift;
    xkb_state_update_mask(shifted, s->shift_mask, 0, 0, 0, 0, 0);
    for (xkb_state *st : {plain, shifted}) {
        for (int kc = 8; kc <= 255; kc++) {
            xkb_keysym_t sym = xkb_state_key_get_one_sym(st, static_cast<xkb_keycode_t>(kc));
            if (sym != XKB_KEY_NoSymbol && !s->places.count(sym))
                s->places[sym] = {kc, st == shifted};
        }
    }
    xkb_state_unref(plain);
    xkb_state_unref(shifted);
    s->shift_keycode = s->places.count(XKB_KEY_Shift_L) ? s->places[XKB_KEY_Shift_L].keycode : 50;
    for (int kc = 255; kc >= 9; kc--) {
        const char *name = xkb_keymap_key_get_name(s->base.get(), static_cast<xkb_keycode_t>(kc));
        if (name &&
            xkb_keymap_num_layouts_for_key(s->base.get(), static_cast<xkb_keycode_t>(kc)) == 0)
            s->spares.list.push_back({kc});
    }
    return !s->spares.list.empty();
}

// ---- life

wlr_synth_t::~wlr_synth_t() {
    if (dpy && wl_display_get_error(dpy.get()) == 0) {
        // The library has released what it pressed; no modifier stays on after us.
        if (keyboard) send_modifiers(this, 0, 0, 0);
        keyboard.reset();
        pointer.reset();
        wl_display_roundtrip(dpy.get());
    }
}

static void synth_destroy(void *p) {
    delete static_cast<wlr_synth_t *>(p);
}

static void *synth_create(const char *, const char **error) {
    std::unique_ptr<wlr_synth_t> s = ni_make<wlr_synth_t>(error);
    if (!s) return nullptr;
    s->dpy.reset(ni_wl_connect(error));
    if (!s->dpy.get()) return nullptr;
    std::vector<ni_wl_global_t> globals = ni_wl_globals(s->dpy.get());
    const ni_wl_global_t *seat = ni_wl_find(globals, wl_seat_interface.name);
    const ni_wl_global_t *pm = ni_wl_find(globals, zwlr_virtual_pointer_manager_v1_interface.name);
    const ni_wl_global_t *km = ni_wl_find(globals, zwp_virtual_keyboard_manager_v1_interface.name);
    if (!seat || !pm || !km) {
        *error = !seat ? "NoSeat" : !pm ? "NoVirtualPointer" : "NoVirtualKeyboard";
        return nullptr;
    }
    wl_registry *registry = wl_display_get_registry(s->dpy.get());
    s->seat.reset(static_cast<wl_seat *>(ni_wl_bind(registry, *seat, &wl_seat_interface, 1)));
    s->pointer_manager.reset(static_cast<zwlr_virtual_pointer_manager_v1 *>(
        ni_wl_bind(registry, *pm, &zwlr_virtual_pointer_manager_v1_interface, 1)));
    s->keyboard_manager.reset(static_cast<zwp_virtual_keyboard_manager_v1 *>(
        ni_wl_bind(registry, *km, &zwp_virtual_keyboard_manager_v1_interface, 1)));
    for (const ni_wl_global_t &g : globals) {
        if (g.interface != wl_output_interface.name) continue;
        auto o = std::make_unique<output_t>();
        o->output.reset(static_cast<wl_output *>(ni_wl_bind(registry, g, &wl_output_interface, 2)));
        wl_output_add_listener(o->output.get(), &OUTPUT, o.get());
        s->outputs.push_back(std::move(o));
    }
    wl_registry_destroy(registry);
    s->xkb.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!s->xkb.get() || !load_base_keymap(s.get())) {
        *error = "NoKeymap";
        return nullptr;
    }
    s->pointer.reset(zwlr_virtual_pointer_manager_v1_create_virtual_pointer(
        s->pointer_manager.get(), s->seat.get()));
    s->keyboard.reset(zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(
        s->keyboard_manager.get(), s->seat.get()));
    if (!upload_keymap(s.get()) || !sync_ok(s.get())) {
        *error = "VirtualDevicesRefused";
        return nullptr;
    }
    return s.release();
}

// ---- operations

static int post_sym(wlr_synth_t *s, xkb_keysym_t sym, int direction) {
    if (direction < NI_PRESS || direction > NI_CLICK) return -1;
    key_place_t place = place_of(s, sym);
    if (!place.keycode) return -1;
    if (direction == NI_RELEASE && s->held[place.keycode] == 0) return 0; // not ours to release
    post_key(s, place, direction);
    return sync_ok(s) ? 0 : -1;
}

// Posts a routed key: at its position, or by keysym.
static int post_route(wlr_synth_t *s, ni_key_route_t route, int direction) {
    if (route.keysym) return post_sym(s, route.keysym, direction);
    if (!route.evdev || direction < NI_PRESS || direction > NI_CLICK) return -1;
    post_key(s, {route.evdev + 8, false}, direction);
    return sync_ok(s) ? 0 : -1;
}

static int synth_key(void *p, ni_key_t key, int direction) {
    return post_route(static_cast<wlr_synth_t *>(p), ni_route_key(key), direction);
}

static int synth_raw(void *p, int code, int direction) {
    if (direction < NI_PRESS || direction > NI_CLICK) return -1;
    return post_route(static_cast<wlr_synth_t *>(p), ni_route_raw(code, 255 - 8), direction);
}

static int synth_button(void *p, int button, int direction) {
    auto *s = static_cast<wlr_synth_t *>(p);
    if (button < 0 || button > 8 || direction < NI_PRESS || direction > NI_CLICK) return -1;
    uint32_t t = ni_wl_now_ms();
    if (button >= 5) {
        // one wheel line per press or click; the release has nothing to do
        if (direction == NI_RELEASE) return 0;
        ni_wl_wheel_t wheel = ni_wl_wheel(button);
        zwlr_virtual_pointer_v1_axis_source(s->pointer.get(), WL_POINTER_AXIS_SOURCE_WHEEL);
        zwlr_virtual_pointer_v1_axis_discrete(s->pointer.get(), t, wheel.axis,
                                              wl_fixed_from_double(wheel.sign * WHEEL_STEP),
                                              wheel.sign);
        zwlr_virtual_pointer_v1_frame(s->pointer.get());
        return sync_ok(s) ? 0 : -1;
    }
    uint32_t b = NI_WL_BUTTONS[button];
    if (direction == NI_PRESS || direction == NI_CLICK) {
        zwlr_virtual_pointer_v1_button(s->pointer.get(), t, b, WL_POINTER_BUTTON_STATE_PRESSED);
        zwlr_virtual_pointer_v1_frame(s->pointer.get());
        s->buttons.push_back(b);
    }
    if (direction == NI_RELEASE || direction == NI_CLICK) {
        auto held = std::find(s->buttons.begin(), s->buttons.end(), b);
        if (held == s->buttons.end()) return 0; // not ours to release
        s->buttons.erase(held);
        zwlr_virtual_pointer_v1_button(s->pointer.get(), t, b, WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(s->pointer.get());
    }
    return sync_ok(s) ? 0 : -1;
}

static int synth_move(void *p, int x, int y, int coordinate) {
    auto *s = static_cast<wlr_synth_t *>(p);
    if (coordinate == NI_RELATIVE) {
        zwlr_virtual_pointer_v1_motion(s->pointer.get(), ni_wl_now_ms(), wl_fixed_from_int(x),
                                       wl_fixed_from_int(y));
    } else if (coordinate == NI_ABSOLUTE) {
        uint32_t w = 0, h = 0;
        if (!layout_extent(s, &w, &h)) return -1;
        uint32_t cx = static_cast<uint32_t>(std::clamp<int64_t>(x, 0, w - 1));
        uint32_t cy = static_cast<uint32_t>(std::clamp<int64_t>(y, 0, h - 1));
        zwlr_virtual_pointer_v1_motion_absolute(s->pointer.get(), ni_wl_now_ms(), cx, cy, w, h);
    } else {
        return -1;
    }
    zwlr_virtual_pointer_v1_frame(s->pointer.get());
    return sync_ok(s) ? 0 : -1;
}

// Types the text with no modifier down (Caps Lock unlocked too), then restores the modifiers.
static int synth_text(void *p, const char *utf8) {
    auto *s = static_cast<wlr_synth_t *>(p);
    std::vector<xkb_keysym_t> syms;
    for (const char *c = utf8; *c;)
        syms.push_back(ni_char_keysym(ni_utf8_next(&c)));
    if (syms.empty()) return 0;
    bool modified = xkb_state_serialize_mods(s->state.get(), XKB_STATE_MODS_EFFECTIVE) != 0;
    if (modified) send_modifiers(s, 0, 0, 0);
    bool ok = true;
    int paced = 0;
    ni_pace_t pace;
    ni_pace_begin(&pace);
    for (size_t i = 0; i < syms.size() && ok;) {
        size_t end = bind_batch(s, syms, i);
        if (end == i) ok = false;
        for (; i < end && ok; i++) {
            key_place_t place = place_of(s, syms[i]);
            if (!place.keycode) {
                ok = false;
                break;
            }
            uint32_t t = ni_wl_now_ms();
            uint32_t code = static_cast<uint32_t>(place.keycode - 8);
            if (place.shift) send_modifiers(s, s->shift_mask, 0, 0);
            zwp_virtual_keyboard_v1_key(s->keyboard.get(), t, code, WL_KEYBOARD_KEY_STATE_PRESSED);
            zwp_virtual_keyboard_v1_key(s->keyboard.get(), t, code, WL_KEYBOARD_KEY_STATE_RELEASED);
            if (place.shift) send_modifiers(s, 0, 0, 0);
            paced = ni_pace_step(&pace, i + 1, sync_of, s);
            if (paced != 0) {
                ok = false;
                break;
            }
        }
    }
    if (modified) send_state_modifiers(s);
    if (paced == NI_TEXT_STALLED) return sync_ok(s) ? NI_TEXT_STALLED : -1;
    return sync_ok(s) && ok ? 0 : -1;
}

// What the synthesiser needs of the compositor.
static const char *const NEEDS[] = {wl_seat_interface.name,
                                    zwlr_virtual_pointer_manager_v1_interface.name,
                                    zwp_virtual_keyboard_manager_v1_interface.name, nullptr};

static int synth_probe(const char *, std::string *reason) {
    return ni_wl_probe(NEEDS, reason);
}

static bool synth_offered(const std::vector<ni_wl_global_t> &globals, std::string *has,
                          std::string *lacks) {
    return ni_wl_offers(NEEDS, globals, has, lacks);
}

static const char *synth_lost(void *p) {
    return ni_wl_lost(static_cast<wlr_synth_t *>(p)->dpy.get());
}

static int synth_fd(void *p) {
    auto *s = static_cast<wlr_synth_t *>(p);
    return wl_display_get_fd(s->dpy.get());
}

extern const ni_synth_ops_t NI_WLR_SYNTH = {
    "wlroots",  synth_create, synth_destroy, synth_key,     synth_raw,  synth_button,
    synth_move, synth_text,   synth_probe,   synth_offered, synth_lost, synth_fd,
};
