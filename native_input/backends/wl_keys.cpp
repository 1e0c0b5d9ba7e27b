/*
 * Types characters and keys on a Wayland seat: it searches the compositor's keymap for a key and
 * modifiers that give a keysym, then passes evdev codes to a callback. wl_keys_connect gets the
 * display and seat, wl_keys_init takes the keyboard, and on_keymap stores the keymap once events
 * are dispatched, which must happen before a keysym lookup can succeed. The key and text calls
 * build strokes that post_stroke sends through post, whose counts let wl_keys_fini release what is
 * still down.
 */
#include "wl_keys.h"

#include "keys.h"
#include "pace.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

// A key that sets modifiers while it is held (Shift, Control, AltGr, ...), by the mask it sets.
namespace {
struct mod_key_t {
    xkb_keycode_t keycode;
    xkb_mod_mask_t mods;
};
} // namespace

struct wl_keymap_t {
    ni_owned_t<xkb_context, xkb_context_unref> context;
    ni_owned_t<xkb_keymap, xkb_keymap_unref> keymap;
    std::vector<mod_key_t> mod_keys;
};

// evdev codes are XKB keycodes less 8.
static constexpr uint32_t EVDEV_OFFSET = 8;

// Whether pressing the key sets modifiers and releasing it leaves no lock or layout change.
static xkb_mod_mask_t held_mods(xkb_keymap *keymap, xkb_keycode_t kc) {
    // A fresh state per key keeps earlier keys out of the result. A usual Shift sets its mask
    // while down and nothing after release, so the mask is returned; a usual Caps Lock leaves its
    // lock behind, so the answer is 0.
    xkb_state *state = xkb_state_new(keymap);
    if (!state) return 0;
    xkb_state_update_key(state, kc, XKB_KEY_DOWN);
    xkb_mod_mask_t held = xkb_state_serialize_mods(
        state, xkb_state_component(XKB_STATE_MODS_DEPRESSED | XKB_STATE_MODS_LATCHED));
    xkb_state_update_key(state, kc, XKB_KEY_UP);
    xkb_mod_mask_t left = xkb_state_serialize_mods(state, XKB_STATE_MODS_EFFECTIVE);
    xkb_layout_index_t layout = xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE);
    xkb_state_unref(state);
    return left || layout ? 0 : held;
}

// The keys that set modifiers while held, one per mask: the modifier keys of a PC keyboard
// first (keymaps also give the masks to keycodes no keyboard has), then any other.
static void find_mod_keys(wl_keymap_t *m) {
    static constexpr uint32_t PC_MODIFIERS[] = {42, 54, 29, 97, 56, 100, 125, 126};
    std::vector<xkb_keycode_t> order;
    for (uint32_t code : PC_MODIFIERS)
        order.push_back(code + EVDEV_OFFSET);
    // Not below the offset: taking EVDEV_OFFSET from a smaller unsigned keycode would wrap round
    // to a huge evdev code.
    xkb_keycode_t min =
        std::max<xkb_keycode_t>(xkb_keymap_min_keycode(m->keymap.get()), EVDEV_OFFSET);
    for (xkb_keycode_t kc = min; kc <= xkb_keymap_max_keycode(m->keymap.get()); kc++)
        order.push_back(kc);
    for (xkb_keycode_t kc : order) {
        xkb_mod_mask_t held = held_mods(m->keymap.get(), kc);
        if (!held) continue;
        // The first key for a mask wins, which is why the order matters. PC keys met again in the
        // full range are dropped here because their mask is already known.
        bool known = std::any_of(m->mod_keys.begin(), m->mod_keys.end(),
                                 [held](const mod_key_t &k) { return k.mods == held; });
        if (!known) m->mod_keys.push_back({kc, held});
    }
}

wl_keymap_t *wl_keymap_new(const char *text, size_t size) {
    std::unique_ptr<wl_keymap_t> m(new (std::nothrow) wl_keymap_t);
    if (!m) return nullptr;
    m->context.reset(xkb_context_new(
        xkb_context_flags(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
    if (!m->context) return nullptr;
    // strnlen stops at the terminating NUL, or at size if there is none, so the read stays inside
    // the buffer.
    m->keymap.reset(xkb_keymap_new_from_buffer(m->context.get(), text, strnlen(text, size),
                                               XKB_KEYMAP_FORMAT_TEXT_V1,
                                               XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!m->keymap.get()) return nullptr;
    find_mod_keys(m.get());
    return m.release();
}

void wl_keymap_free(wl_keymap_t *m) {
    delete m;
}

// Holds the modifier keys whose masks make up `mask`; false when they cannot.
static bool mods_for_mask(const wl_keymap_t *m, xkb_mod_mask_t mask, wl_stroke_t *out) {
    // Covers the mask greedily. With mask 0x5 and keys setting 0x1 and 0x4, left goes from 0x5 to
    // 0x4 to 0, giving two modifiers. A mask of 0 succeeds at once with none.
    out->mod_count = 0;
    xkb_mod_mask_t left = mask;
    for (const mod_key_t &k : m->mod_keys) {
        if (!left) break;
        // Skips keys that would set a modifier outside the mask, keys that add nothing still
        // missing, and any key past the four that post_stroke has room for; a mask needing more
        // fails.
        if ((k.mods & ~mask) || !(k.mods & left) || out->mod_count == 4) continue;
        out->mods[out->mod_count++] = k.keycode - EVDEV_OFFSET;
        left &= ~k.mods;
    }
    return left == 0;
}

// Whether the stroke gives the keysym in a fresh keyboard state.
static bool stroke_types(const wl_keymap_t *m, const wl_stroke_t &s, uint32_t keysym) {
    xkb_state *state = xkb_state_new(m->keymap.get());
    if (!state) return false;
    for (int i = 0; i < s.mod_count; i++)
        xkb_state_update_key(state, s.mods[i] + EVDEV_OFFSET, XKB_KEY_DOWN);
    bool ok = xkb_state_key_get_one_sym(state, s.key + EVDEV_OFFSET) == keysym;
    xkb_state_unref(state);
    return ok;
}

int wl_keymap_find(const wl_keymap_t *m, uint32_t keysym, wl_stroke_t *out) {
    // out is written only on success; a missing keymap and a character without a keysym both end
    // here.
    if (!m || keysym == XKB_KEY_NoSymbol) return -1;
    xkb_keycode_t min =
        std::max<xkb_keycode_t>(xkb_keymap_min_keycode(m->keymap.get()), EVDEV_OFFSET);
    xkb_keycode_t max = xkb_keymap_max_keycode(m->keymap.get());
    // Lower levels first, so a key needs the fewest modifiers.
    for (xkb_level_index_t level = 0; level < 8; level++) {
        for (xkb_keycode_t kc = min; kc <= max; kc++) {
            // Only layout 0 is searched; keycodes with no key there report no levels.
            if (level >= xkb_keymap_num_levels_for_key(m->keymap.get(), kc, 0)) continue;
            const xkb_keysym_t *syms;
            if (xkb_keymap_key_get_syms_by_level(m->keymap.get(), kc, 0, level, &syms) != 1 ||
                syms[0] != keysym)
                continue;
            xkb_mod_mask_t masks[8];
            size_t n = xkb_keymap_key_get_mods_for_level(m->keymap.get(), kc, 0, level, masks, 8);
            // Several modifier masks can reach one level. A mask that the known modifier keys
            // cannot make, or that fails the replay in stroke_types, gives way to the next.
            for (size_t i = 0; i < n; i++) {
                wl_stroke_t stroke;
                stroke.key = kc - EVDEV_OFFSET;
                if (mods_for_mask(m, masks[i], &stroke) && stroke_types(m, stroke, keysym)) {
                    *out = stroke;
                    return 0;
                }
            }
        }
    }
    return -1;
}

uint32_t wl_char_keysym(uint32_t code_point) {
    uint32_t control = ni_control_keysym(code_point);
    return control ? control : xkb_utf32_to_keysym(code_point);
}

static void on_keymap(void *data, wl_keyboard *, uint32_t format, int32_t fd, uint32_t size) {
    auto *keys = static_cast<wl_keys_t *>(data);
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
        void *text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (text != MAP_FAILED) {
            // The old keymap is freed only once the new one has compiled, so a bad text leaves the
            // working one in place. Strokes in held_syms store key codes, not pointers into the
            // keymap, and outlive the swap.
            if (wl_keymap_t *m = wl_keymap_new(static_cast<const char *>(text), size)) {
                wl_keymap_free(keys->keymap);
                keys->keymap = m;
            }
            munmap(text, size);
        }
    }
    // The descriptor belongs to this client whatever the format, so each path closes it; otherwise
    // every keymap event would leak one.
    close(fd);
}

// libwayland aborts when an event meets a null listener entry, so ignored events need empty
// handlers.
static void on_enter(void *, wl_keyboard *, uint32_t, wl_surface *, wl_array *) {}
static void on_leave(void *, wl_keyboard *, uint32_t, wl_surface *) {}
static void on_key(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t, uint32_t) {}
static void on_modifiers(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
static void on_repeat(void *, wl_keyboard *, int32_t, int32_t) {}

static const wl_keyboard_listener KEYBOARD_LISTENER = {
    on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat,
};

int wl_keys_connect(wl_keys_conn_t *c, std::vector<ni_wl_global_t> *globals, const char **error) {
    c->display.reset(ni_wl_connect(error));
    if (!c->display) return -1;
    *globals = ni_wl_globals(c->display.get());
    if (globals->empty()) {
        *error = "WaylandUnreachable";
        return -1;
    }
    c->seat.reset(ni_wl_bind_seat(c->display.get(), *globals, &c->seat_caps));
    if (!c->seat) {
        *error = "NoSeat";
        return -1;
    }
    return 0;
}

wl_keys_conn_t::~wl_keys_conn_t() {
    // The body runs before the members are destroyed, so keys are let go while the display and
    // seat still exist.
    if (keys.keyboard) wl_keys_fini(&keys);
}

int wl_keys_init(wl_keys_t *keys, wl_seat *seat, wl_post_key_fn post, void *context) {
    keys->post = post;
    keys->context = context;
    keys->keyboard = wl_seat_get_keyboard(seat);
    if (!keys->keyboard) return -1;
    // keys becomes the listener's user data, so it must stay at the same address until
    // wl_keys_fini.
    wl_keyboard_add_listener(keys->keyboard, &KEYBOARD_LISTENER, keys);
    return 0;
}

void wl_keys_fini(wl_keys_t *keys) {
    // Calls the callback directly and ignores its result, so the count drops and the loop ends
    // even when posting fails; post would leave the count unchanged.
    for (uint32_t code = 0; code < keys->held.size(); code++)
        for (; keys->held[code] > 0; keys->held[code]--)
            keys->post(keys->context, code, false);
    keys->held_syms.clear();
    if (keys->keyboard) {
        if (wl_keyboard_get_version(keys->keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
            wl_keyboard_release(keys->keyboard);
        else
            wl_keyboard_destroy(keys->keyboard);
        keys->keyboard = nullptr;
    }
    wl_keymap_free(keys->keymap);
    keys->keymap = nullptr;
}

static int post(wl_keys_t *keys, uint32_t code, bool down) {
    // A code outside held could not be counted or let go later, so it is refused before anything
    // is sent.
    if (code >= keys->held.size()) return -1;
    if (keys->post(keys->context, code, down) != 0) return -1;
    if (down) {
        keys->held[code]++;
    } else if (keys->held[code] > 0) {
        keys->held[code]--;
    }
    return 0;
}

// Presses and/or releases the stroke's key; each modifier key not already down is pressed
// around each event.
static int post_stroke(wl_keys_t *keys, const wl_stroke_t &s, int direction) {
    // Settled before the first event, because posting the modifiers changes the counts read here.
    bool wrap[4] = {};
    for (int i = 0; i < s.mod_count; i++)
        wrap[i] = s.mods[i] < keys->held.size() && keys->held[s.mods[i]] == 0;
    // Failures gather in r without stopping the sequence, so the closing modifier releases are
    // still tried.
    int r = 0;
    auto mods = [&](bool down) {
        for (int i = 0; i < s.mod_count; i++)
            if (wrap[i]) r |= post(keys, s.mods[i], down);
    };
    // With modifier 42 and key 30, a press sends 42 down, 30 down, 42 up, leaving only 30 held. A
    // release sends 42 down, 30 up, 42 up. A click sends 42 down, 30 down, 30 up, 42 up.
    if (direction == NI_PRESS || direction == NI_CLICK) {
        mods(true);
        r |= post(keys, s.key, true);
        if (direction == NI_PRESS) mods(false);
    }
    if (direction == NI_RELEASE || direction == NI_CLICK) {
        if (direction == NI_RELEASE) mods(true);
        r |= post(keys, s.key, false);
        mods(false);
    }
    return r ? -1 : 0;
}

// Posts the key typing keysym; a release goes to the key its press went to.
static int post_sym(wl_keys_t *keys, uint32_t keysym, int direction) {
    if (direction < NI_PRESS || direction > NI_CLICK) return -1;
    auto held =
        std::find_if(keys->held_syms.begin(), keys->held_syms.end(),
                     [keysym](const wl_keys_t::held_sym_t &h) { return h.keysym == keysym; });
    if (direction == NI_RELEASE && held != keys->held_syms.end()) {
        // Copied before erase, which invalidates the iterator. Using the stored stroke means a
        // keymap change since the press cannot send the release to another key.
        wl_stroke_t stroke = held->stroke;
        keys->held_syms.erase(held);
        return post_stroke(keys, stroke, NI_RELEASE);
    }
    wl_stroke_t stroke;
    if (wl_keymap_find(keys->keymap, keysym, &stroke) != 0) return -1;
    if (direction == NI_PRESS) keys->held_syms.push_back({keysym, stroke});
    return post_stroke(keys, stroke, direction);
}

// The key at a macOS virtual key code's position, without modifiers.
static int post_position(wl_keys_t *keys, int vk, int direction) {
    int evdev = ni_position_evdev(vk);
    if (!evdev || direction < NI_PRESS || direction > NI_CLICK) return -1;
    wl_stroke_t stroke;
    stroke.key = static_cast<uint32_t>(evdev);
    return post_stroke(keys, stroke, direction);
}

int wl_keys_key(wl_keys_t *keys, ni_key_t key, int direction) {
    switch (key.kind) {
    case NI_KEY_CHAR:
        return post_sym(keys, wl_char_keysym(key.value), direction);
    case NI_KEY_VK: {
        // Named keys by their keysym where the keymap has it, else by position.
        uint32_t sym = ni_named_keysym(static_cast<int>(key.value));
        wl_stroke_t stroke;
        // This lookup only tests whether the keymap has the keysym; post_sym does its own.
        if (sym != 0 && wl_keymap_find(keys->keymap, sym, &stroke) == 0)
            return post_sym(keys, sym, direction);
        return post_position(keys, static_cast<int>(key.value), direction);
    }
    case NI_KEY_SYS: {
        uint32_t sym = ni_system_keysym(static_cast<int>(key.value));
        return sym ? post_sym(keys, sym, direction) : -1;
    }
    default:
        return -1;
    }
}

int wl_keys_raw(wl_keys_t *keys, int code, int direction) {
    // The limit passed is the highest evdev code held can count, which is also the highest post
    // accepts.
    ni_key_route_t route = ni_route_raw(code, static_cast<int>(keys->held.size()) - 1);
    if (route.evdev) return post_position(keys, code, direction);
    return route.keysym ? post_sym(keys, route.keysym, direction) : -1;
}

// Whether the key at the evdev code sets a modifier while held.
static bool sets_mods(const wl_keymap_t *m, uint32_t code) {
    xkb_state *state = m ? xkb_state_new(m->keymap.get()) : nullptr;
    if (!state) return false;
    xkb_state_update_key(state, code + EVDEV_OFFSET, XKB_KEY_DOWN);
    bool mods = xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED) != 0;
    xkb_state_unref(state);
    return mods;
}

int wl_keys_text(wl_keys_t *keys, const char *utf8) {
    std::vector<wl_stroke_t> strokes;
    // Every character is looked up before anything is posted, so a text with one that cannot be
    // typed fails with nothing typed.
    for (const char *c = utf8; *c;) {
        wl_stroke_t stroke;
        if (wl_keymap_find(keys->keymap, wl_char_keysym(ni_utf8_next(&c)), &stroke) != 0) return -1;
        strokes.push_back(stroke);
    }
    // Modifier keys held through this keyboard are let go while the text types.
    std::vector<uint32_t> lifted;
    for (uint32_t code = 0; code < keys->held.size(); code++)
        if (keys->held[code] > 0 && sets_mods(keys->keymap, code)) lifted.push_back(code);
    int r = 0;
    for (uint32_t code : lifted)
        r |= keys->post(keys->context, code, false);
    ni_pace_t pace;
    ni_pace_begin(&pace);
    int paced = 0;
    for (size_t i = 0; i < strokes.size() && r == 0 && paced == 0; i++) {
        r = post_stroke(keys, strokes[i], NI_CLICK);
        // The step gets the number of strokes sent so far; a nonzero result stops the loop before
        // the next one.
        if (r == 0) paced = ni_pace_step(&pace, i + 1, keys->sync, keys->context);
    }
    for (uint32_t code : lifted)
        keys->post(keys->context, code, true);
    // A stall keeps its own code so the caller can tell it from other failures, which all become
    // -1.
    if (r == 0 && paced == NI_TEXT_STALLED) return NI_TEXT_STALLED;
    return r || paced ? -1 : 0;
}
