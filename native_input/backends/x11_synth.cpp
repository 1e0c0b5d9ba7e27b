// The X11 synthesiser: XTest key, button and motion events on the display named by DISPLAY.
//
// Characters are typed with the key of the keymap that produces them (with Shift for the level
// Shift selects): in the active layout group when it has the character, else in another group,
// which is locked for the key and given back afterwards. A character no group produces is typed
// by binding its keysym to a spare keycode (one without symbols) and pressing that. The spare
// keycodes are looked for afresh whenever the keymap changed (another program may have used one
// and given it back, or hold one now, or the layout may have changed), and only they are ever
// changed: bindings go through XKB, which carries every key of the changed range as it is, so
// no other key gains or loses groups or levels. Clients look a keycode up in the keymap they
// fetch after the server's mapping notification, often only when they read the key, so a
// keycode re-bound before they have read the previous key gives them the wrong character. Hence:
// a text binds all the characters it lacks in one keymap change and never re-binds one while it
// types (a text that needs more than the spare keycodes is refused whole); it pauses after
// binding, before typing; a spare keycode is re-bound only after a guard interval since its last
// key (the least recently used goes first); a character still bound is typed again without
// re-binding; and bindings unused for a while are cleared together, in one change (all of them
// when the synthesiser is destroyed).
#include "backend.h"
#include "keys.h"
#include "pace.h"
#include "spares.h"
#include "x11_common.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

// Time given to clients to take in a keymap change before keys that use it.
static constexpr int REMAP_PAUSE_MS = 10;
// A spare keycode is bound to another symbol only this long after its last key.
static constexpr auto REBIND_GUARD = std::chrono::milliseconds(50);
// A binding unused this long is cleared.
static constexpr auto BINDING_EXPIRY = std::chrono::seconds(2);

namespace {
using clock_type = std::chrono::steady_clock;

// Where a key gives a symbol: its keycode, whether Shift is needed, and the layout group to
// lock for it (-1: whatever group is active, as for named keys and spare keycodes).
struct key_place_t {
    int keycode;
    bool shift;
    int group;
};

// A character or named key held down by a press without its release yet.
struct held_sym_t {
    KeySym sym;
    key_place_t place;
    bool spare;
};

struct xkb_free {
    void operator()(XkbDescPtr xkb) const { XkbFreeKeyboard(xkb, XkbAllComponentsMask, True); }
};

struct x11_synth_t {
    ni_owned_t<Display, x11_close> dpy;
    std::unique_ptr<XkbDescRec, xkb_free> xkb; // key types and symbols of the keymap
    int groups = 1;                            // layout groups of the keymap
    // The keymap's places of each symbol, for the group `index_group` is active: that group
    // first, then the others in order. Spare keycodes are not in it.
    std::unordered_map<KeySym, key_place_t> index;
    int index_group = -1;
    ni_spares_t spares;          // keycodes without symbols, and ours bound
    std::array<int, 256> held{}; // key presses without release, per keycode
    std::vector<held_sym_t> held_syms;
    bool keymap_stale = true; // a mapping notification arrived since the last fetch
    int xkb_event = -1;       // event code of the XKB extension
};
} // namespace

// Reads the events that arrived (mapping notifications, which nothing else reads) without
// waiting; a mapping change marks the cached keymap stale.
static void drain_events(x11_synth_t *s) {
    while (!x11_lost(s->dpy.get()) && XPending(s->dpy.get())) {
        XEvent event;
        XNextEvent(s->dpy.get(), &event);
        if (event.type == MappingNotify) s->keymap_stale = true;
        if (event.type == s->xkb_event) {
            int xkb_type = reinterpret_cast<XkbAnyEvent *>(&event)->xkb_type;
            if (xkb_type == XkbMapNotify || xkb_type == XkbNewKeyboardNotify)
                s->keymap_stale = true;
        }
    }
}

static int num_groups(const x11_synth_t *s, int kc) {
    return XkbKeyNumGroups(s->xkb.get(), kc);
}

static bool key_is_empty(const x11_synth_t *s, int kc) {
    return num_groups(s, kc) == 0 || XkbKeyNumSyms(s->xkb.get(), kc) == 0;
}

// The symbol our binding gives a spare keycode, NoSymbol when the key holds anything else.
static KeySym bound_sym(const x11_synth_t *s, int kc) {
    XkbDescPtr xkb = s->xkb.get();
    if (num_groups(s, kc) != 1 || XkbKeyGroupWidth(xkb, kc, 0) != 1) return NoSymbol;
    return XkbKeySymEntry(xkb, kc, 0, 0);
}

// The group of key kc that layout group `group` selects (XKB's rule for keys with fewer groups).
static int key_group(const x11_synth_t *s, int kc, int group) {
    int n = num_groups(s, kc);
    if (group < n) return group;
    unsigned char info = XkbKeyGroupInfo(s->xkb.get(), kc);
    switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange:
        return n - 1;
    case XkbRedirectIntoRange: {
        int g = XkbOutOfRangeGroupNumber(info);
        return g < n ? g : 0;
    }
    default:
        return group % n;
    }
}

// The level that the modifiers `mods` select in a key type.
static int type_level(const XkbKeyTypeRec *type, unsigned mods) {
    for (int i = 0; i < type->map_count; i++) {
        const XkbKTMapEntryRec &e = type->map[i];
        if (e.active && (mods & type->mods.mask) == e.mods.mask) return e.level;
    }
    return 0;
}

// A spare we may bind now: not held down, and empty or still ours (a held spare stays listed
// for its release even when another program has bound its keycode meanwhile).
static bool lendable(const x11_synth_t *s, const ni_spare_t &sp) {
    return !sp.held && (key_is_empty(s, sp.keycode) ||
                        (sp.sym != NoSymbol && bound_sym(s, sp.keycode) == sp.sym));
}

// Indexes the keymap for the active group `group`: for each symbol the first place in the order
// active group, then the other groups; within a group the plain level before Shift.
static void build_index(x11_synth_t *s, int group) {
    s->index.clear();
    s->index_group = group;
    XkbDescPtr xkb = s->xkb.get();
    for (int i = 0; i < s->groups; i++) {
        int g = i == 0 ? group : (i <= group ? i - 1 : i);
        for (int shift = 0; shift < 2; shift++) {
            for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; kc++) {
                if (key_is_empty(s, kc) || s->spares.of_keycode(kc)) continue;
                int kg = key_group(s, kc, g);
                const XkbKeyTypeRec *type = XkbKeyKeyType(xkb, kc, kg);
                int level = type_level(type, shift ? ShiftMask : 0);
                if (level >= XkbKeyGroupWidth(xkb, kc, kg)) continue;
                // Shift reaching the plain level gives nothing new
                if (shift && level == type_level(type, 0)) continue;
                KeySym sym = XkbKeySymEntry(xkb, kc, level, kg);
                if (sym == NoSymbol) continue;
                key_place_t place{kc, shift != 0, g};
                s->index.emplace(sym, place);
                // A layout's own keysym of a character (Cyrillic_zhe, say) types the character
                // as its Unicode keysym would; function and keypad keysyms are keys, not text.
                if ((sym & 0xFF00) == 0xFF00 && sym < 0x1000000) continue;
                uint32_t cp = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
                if (cp) s->index.emplace(ni_char_keysym(cp), place);
            }
        }
    }
}

// Fetches key types and symbols, and finds the spare keycodes afresh: every key without
// symbols, and every key still holding our binding; a key another program bound is no longer
// ours to lend, one it cleared is free again. What we knew of a spare (its last use, a press
// awaiting release) stays with its keycode.
static bool fetch_keymap(x11_synth_t *s) {
    std::unique_ptr<XkbDescRec, xkb_free> xkb(
        XkbGetMap(s->dpy.get(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    if (!xkb || !xkb->map) return false;
    s->xkb = std::move(xkb);
    s->keymap_stale = false;
    s->groups = 1;
    std::vector<ni_spare_t> spares;
    int top = std::min<int>(s->xkb->max_key_code, 255);
    // From the top down, where keymaps leave the most gaps.
    for (int kc = top; kc >= s->xkb->min_key_code; kc--) {
        s->groups = std::max(s->groups, num_groups(s, kc));
        ni_spare_t *known = s->spares.of_keycode(kc);
        bool empty = key_is_empty(s, kc);
        KeySym ours = known && known->sym != NoSymbol && bound_sym(s, kc) == known->sym
                          ? known->sym
                          : NoSymbol;
        if (!empty && ours == NoSymbol && !(known && known->held)) continue;
        ni_spare_t sp = known ? *known : ni_spare_t{kc};
        sp.sym = static_cast<uint32_t>(ours);
        spares.push_back(sp);
    }
    s->spares.list = std::move(spares);
    s->index_group = -1;
    return true;
}

// The effective keyboard group and the locked one.
static XkbStateRec keyboard_state(x11_synth_t *s) {
    XkbStateRec state{};
    if (XkbGetState(s->dpy.get(), XkbUseCoreKbd, &state) != Success) state = {};
    return state;
}

// The keymap as the server has it now (every notification sent before this call read), fetched
// again only after a change, and indexed for the active group.
static bool load_keymap(x11_synth_t *s) {
    if (x11_lost(s->dpy.get())) return false;
    XSync(s->dpy.get(), False);
    drain_events(s);
    if (s->keymap_stale && !fetch_keymap(s)) return false;
    int group = keyboard_state(s).group;
    if (s->index_group != group) build_index(s, group);
    return true;
}

// Where the keymap has sym; keycode 0 if nowhere. Our spare keycodes are not part of it.
static key_place_t find_key(x11_synth_t *s, KeySym sym) {
    auto it = s->index.find(sym);
    return it == s->index.end() ? key_place_t{0, false, -1} : it->second;
}

static int shift_keycode(x11_synth_t *s) {
    KeyCode kc = XKeysymToKeycode(s->dpy.get(), XK_Shift_L);
    return kc ? kc : ni_position_evdev(0x38) + 8;
}

// Waits until the server has taken every request.
static bool sync_ok(x11_synth_t *s) {
    if (x11_lost(s->dpy.get())) return false;
    XSync(s->dpy.get(), False);
    drain_events(s);
    return x11_take_error(s->dpy.get()) == 0 && !x11_lost(s->dpy.get());
}

static bool sync_of(void *s) {
    return sync_ok(static_cast<x11_synth_t *>(s));
}

static void fake_key(x11_synth_t *s, int keycode, bool down) {
    if (keycode <= 0 || keycode > 255) return;
    XTestFakeKeyEvent(s->dpy.get(), static_cast<unsigned>(keycode), down ? True : False,
                      CurrentTime);
    if (down) {
        s->held[keycode]++;
    } else if (s->held[keycode] > 0) {
        s->held[keycode]--;
    }
}

// Locks the layout group; synced, so that the keys after it are read in that group.
static void lock_group(x11_synth_t *s, int group) {
    XkbLockGroup(s->dpy.get(), XkbUseCoreKbd, static_cast<unsigned>(group));
    XSync(s->dpy.get(), False);
}

// Presses and/or releases a key; shift wraps each event in a Shift press when Shift is not down.
// A key of another group than the active one is posted with that group locked, and the locked
// group is given back after it.
static void post_key(x11_synth_t *s, key_place_t key, int direction) {
    int give_back = -1;
    if (key.group >= 0) {
        XkbStateRec state = keyboard_state(s);
        if (state.group != key.group) {
            give_back = state.locked_group;
            lock_group(s, key.group);
        }
    }
    int shift = key.shift ? shift_keycode(s) : 0;
    bool wrap = shift && s->held[shift] == 0;
    if (direction == NI_PRESS || direction == NI_CLICK) {
        if (wrap) fake_key(s, shift, true);
        fake_key(s, key.keycode, true);
        if (wrap && direction == NI_PRESS) fake_key(s, shift, false);
    }
    if (direction == NI_RELEASE || direction == NI_CLICK) {
        if (wrap && direction == NI_RELEASE) fake_key(s, shift, true);
        fake_key(s, key.keycode, false);
        if (wrap) fake_key(s, shift, false);
    }
    if (give_back >= 0) lock_group(s, give_back);
}

// Gives each spare keycode its symbol (NoSymbol clears it) in one keymap change over the range
// of keycodes they span; the keys between go with what the keymap has for them, unchanged.
// Waits out the guard interval of every spare that is re-bound first. Not synced.
static void bind_spares(x11_synth_t *s, const std::vector<std::pair<ni_spare_t *, KeySym>> &binds) {
    if (binds.empty()) return;
    XkbDescPtr xkb = s->xkb.get();
    int lo = INT_MAX, hi = INT_MIN;
    auto ready = clock_type::time_point::min();
    for (const auto &[sp, sym] : binds) {
        lo = std::min(lo, sp->keycode);
        hi = std::max(hi, sp->keycode);
        if (sp->sym != NoSymbol) ready = std::max(ready, sp->used + REBIND_GUARD);
    }
    auto now = clock_type::now();
    if (now < ready) {
        XFlush(s->dpy.get());
        std::this_thread::sleep_for(ready - now);
    }
    for (const auto &[sp, sym] : binds) {
        KeySym *syms = XkbResizeKeySyms(xkb, sp->keycode, sym != NoSymbol ? 1 : 0);
        if (!syms) continue;
        XkbSymMapRec &map = xkb->map->key_sym_map[sp->keycode];
        std::fill(std::begin(map.kt_index), std::end(map.kt_index), XkbOneLevelIndex);
        map.group_info = XkbSetNumGroups(0, sym != NoSymbol ? 1 : 0);
        map.width = sym != NoSymbol ? 1 : 0;
        if (sym != NoSymbol) syms[0] = sym;
        sp->sym = static_cast<uint32_t>(sym);
        sp->used = clock_type::now();
    }
    XkbMapChangesRec changes{};
    changes.changed = XkbKeySymsMask;
    changes.first_key_sym = static_cast<KeyCode>(lo);
    changes.num_key_syms = static_cast<unsigned char>(hi - lo + 1);
    XkbChangeMap(s->dpy.get(), xkb, &changes);
}

// Binds sym to the least recently used spare keycode that is not held, waiting out its guard
// interval; null when every spare is taken.
static ni_spare_t *take_spare(x11_synth_t *s, KeySym sym) {
    ni_spare_t *best = s->spares.pick([s](const ni_spare_t &sp) { return lendable(s, sp); });
    if (!best) return nullptr;
    bind_spares(s, {{best, sym}});
    return best;
}

// Clears the bindings nobody used for a while, together.
static void expire_spares(x11_synth_t *s) {
    auto now = clock_type::now();
    std::vector<std::pair<ni_spare_t *, KeySym>> clear;
    for (ni_spare_t &sp : s->spares.list)
        if (sp.sym != NoSymbol && !sp.held && now - sp.used > BINDING_EXPIRY)
            clear.push_back({&sp, NoSymbol});
    bind_spares(s, clear);
}

// Posts the key producing sym: from the keymap, else through a spare keycode. A press through a
// spare keeps it from being re-bound until the release.
static int post_sym(x11_synth_t *s, KeySym sym, int direction) {
    if (direction < NI_PRESS || direction > NI_CLICK) return -1;
    if (!load_keymap(s)) return -1;
    expire_spares(s);
    auto held = std::find_if(s->held_syms.begin(), s->held_syms.end(),
                             [sym](const held_sym_t &h) { return h.sym == sym; });
    if (direction == NI_RELEASE && held != s->held_syms.end()) {
        held_sym_t h = *held;
        s->held_syms.erase(held);
        post_key(s, h.place, NI_RELEASE);
        if (ni_spare_t *sp = h.spare ? s->spares.of_keycode(h.place.keycode) : nullptr) {
            sp->held = false;
            sp->used = clock_type::now();
        }
        return sync_ok(s) ? 0 : -1;
    }
    // A key already down stays down once: one release lets it up, as on the server.
    if (direction == NI_PRESS && held != s->held_syms.end()) return 0;
    key_place_t place = find_key(s, sym);
    if (place.keycode) {
        post_key(s, place, direction);
        if (direction == NI_PRESS) s->held_syms.push_back({sym, place, false});
        return sync_ok(s) ? 0 : -1;
    }
    if (direction == NI_RELEASE) return 0; // nothing of ours is down for it
    ni_spare_t *sp = s->spares.of_sym(static_cast<uint32_t>(sym));
    if (!sp) {
        sp = take_spare(s, sym);
        if (!sp) return -1;
        XSync(s->dpy.get(), False);
        x11_pause_ms(REMAP_PAUSE_MS);
    }
    place = {sp->keycode, false, -1};
    post_key(s, place, direction);
    sp->used = clock_type::now();
    if (direction == NI_PRESS) {
        sp->held = true;
        s->held_syms.push_back({sym, place, true});
    }
    return sync_ok(s) ? 0 : -1;
}

// Clears our bindings, in one change, after the guard interval of the last one used.
static void synth_destroy(void *p) {
    auto *s = static_cast<x11_synth_t *>(p);
    if (load_keymap(s)) {
        auto last = clock_type::time_point::min();
        std::vector<std::pair<ni_spare_t *, KeySym>> clear;
        for (ni_spare_t &sp : s->spares.list)
            if (sp.sym != NoSymbol) {
                last = std::max(last, sp.used);
                clear.push_back({&sp, NoSymbol});
            }
        auto now = clock_type::now();
        if (!clear.empty() && now < last + REBIND_GUARD)
            std::this_thread::sleep_for(last + REBIND_GUARD - now);
        bind_spares(s, clear);
        XSync(s->dpy.get(), False);
    }
    delete s;
}

static void *synth_create(const char *, const char **error) {
    ni_owned_t<Display, x11_close> owned(x11_open(error));
    if (!owned) return nullptr;
    Display *dpy = owned.get();
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
        *error = "NoXTest";
        return nullptr;
    }
    // The keymap is read and changed through XKB; an XKB client gets no core MappingNotify, it
    // asks for the XKB notifications instead.
    int opcode, xkb_error, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion, xkb_event;
    if (!XkbQueryExtension(dpy, &opcode, &xkb_event, &xkb_error, &xkb_major, &xkb_minor)) {
        *error = "NoXkb";
        return nullptr;
    }
    std::unique_ptr<x11_synth_t> s(new (std::nothrow) x11_synth_t);
    if (!s) {
        *error = "OutOfMemory";
        return nullptr;
    }
    s->dpy = std::move(owned);
    unsigned mask = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
    XkbSelectEvents(dpy, XkbUseCoreKbd, mask, mask);
    s->xkb_event = xkb_event;
    if (!load_keymap(s.get())) {
        *error = "NoKeymap";
        return nullptr;
    }
    XTestGrabControl(dpy, True); // our events pass even while another client grabs the server
    return s.release();
}

// Posts a routed key: at its position, or by keysym.
static int post_route(x11_synth_t *s, ni_key_route_t route, int direction) {
    if (route.keysym) return post_sym(s, route.keysym, direction);
    if (!route.evdev || direction < NI_PRESS || direction > NI_CLICK) return -1;
    post_key(s, {route.evdev + 8, false, -1}, direction);
    return sync_ok(s) ? 0 : -1;
}

static int synth_key(void *p, ni_key_t key, int direction) {
    auto *s = static_cast<x11_synth_t *>(p);
    if (x11_lost(s->dpy.get())) return -1;
    return post_route(s, ni_route_key(key), direction);
}

static int synth_raw(void *p, int code, int direction) {
    auto *s = static_cast<x11_synth_t *>(p);
    if (x11_lost(s->dpy.get()) || direction < NI_PRESS || direction > NI_CLICK) return -1;
    return post_route(s, ni_route_raw(code, s->xkb->max_key_code - 8), direction);
}

static int synth_button(void *p, int button, int direction) {
    auto *s = static_cast<x11_synth_t *>(p);
    static constexpr unsigned X_BUTTONS[9] = {1, 2, 3, 8, 9, 4, 5, 6, 7};
    if (x11_lost(s->dpy.get()) || button < 0 || button > 8) return -1;
    if (direction < NI_PRESS || direction > NI_CLICK) return -1;
    unsigned b = X_BUTTONS[button];
    if (button >= 5) {
        // one wheel line per press or click; the release has nothing to do
        if (direction == NI_RELEASE) return 0;
        XTestFakeButtonEvent(s->dpy.get(), b, True, CurrentTime);
        XTestFakeButtonEvent(s->dpy.get(), b, False, CurrentTime);
        return sync_ok(s) ? 0 : -1;
    }
    if (direction == NI_PRESS || direction == NI_CLICK) {
        XTestFakeButtonEvent(s->dpy.get(), b, True, CurrentTime);
    }
    if (direction == NI_RELEASE || direction == NI_CLICK) {
        XTestFakeButtonEvent(s->dpy.get(), b, False, CurrentTime);
    }
    return sync_ok(s) ? 0 : -1;
}

// Relative moves are made absolute from the queried position, so the server's pointer
// acceleration never scales them. A held button makes any move a drag on the server's side.
static int synth_move(void *p, int x, int y, int coordinate) {
    auto *s = static_cast<x11_synth_t *>(p);
    if (x11_lost(s->dpy.get())) return -1;
    long tx = x, ty = y;
    if (coordinate == 1) {
        Window root, child;
        int root_x, root_y, win_x, win_y;
        unsigned mask;
        if (!XQueryPointer(s->dpy.get(), DefaultRootWindow(s->dpy.get()), &root, &child, &root_x,
                           &root_y, &win_x, &win_y, &mask))
            return -1;
        tx = static_cast<long>(root_x) + x;
        ty = static_cast<long>(root_y) + y;
    } else if (coordinate != 0) {
        return -1;
    }
    tx = std::clamp(tx, static_cast<long>(INT_MIN / 2), static_cast<long>(INT_MAX / 2));
    ty = std::clamp(ty, static_cast<long>(INT_MIN / 2), static_cast<long>(INT_MAX / 2));
    XTestFakeMotionEvent(s->dpy.get(), -1, static_cast<int>(tx), static_cast<int>(ty), CurrentTime);
    return sync_ok(s) ? 0 : -1;
}

// Releases the modifier keys that are down (ours or the user's) and unlocks Caps Lock, so text
// comes out the same whatever is held; returns what to restore.
struct neutral_state_t {
    std::vector<int> released;
    bool caps_locked = false;
};

static neutral_state_t neutralise_modifiers(x11_synth_t *s) {
    neutral_state_t st;
    char keys[32];
    XQueryKeymap(s->dpy.get(), keys);
    ni_owned_t<XModifierKeymap, XFreeModifiermap> mods(XGetModifierMapping(s->dpy.get()));
    if (mods) {
        for (int i = 0; i < 8 * mods->max_keypermod; i++) {
            int kc = mods->modifiermap[i];
            if (kc && (keys[kc / 8] & (1 << (kc % 8))) &&
                std::find(st.released.begin(), st.released.end(), kc) == st.released.end()) {
                XTestFakeKeyEvent(s->dpy.get(), static_cast<unsigned>(kc), False, CurrentTime);
                st.released.push_back(kc);
            }
        }
    }
    XkbStateRec state;
    if (XkbGetState(s->dpy.get(), XkbUseCoreKbd, &state) == Success &&
        (state.locked_mods & LockMask)) {
        XkbLockModifiers(s->dpy.get(), XkbUseCoreKbd, LockMask, 0);
        st.caps_locked = true;
    }
    return st;
}

static void restore_modifiers(x11_synth_t *s, const neutral_state_t &st) {
    if (st.caps_locked) XkbLockModifiers(s->dpy.get(), XkbUseCoreKbd, LockMask, LockMask);
    for (int kc : st.released)
        XTestFakeKeyEvent(s->dpy.get(), static_cast<unsigned>(kc), True, CurrentTime);
}

// Types the whole text or, when it needs more characters the keymap lacks than there are spare
// keycodes to lend at once, none of it (-1): re-binding keycodes while typing gives applications
// that read their keys late the wrong characters, and makes window managers grab their keys
// anew at every change. The characters the text lacks are bound together, in one change; a
// character of another layout group is typed with that group locked, and the group the user had
// is locked again at the end.
static int synth_text(void *p, const char *utf8) {
    auto *s = static_cast<x11_synth_t *>(p);
    if (x11_lost(s->dpy.get())) return -1;
    if (!*utf8) return 0;
    if (!load_keymap(s)) return -1;
    expire_spares(s);
    std::vector<KeySym> syms;
    for (const char *c = utf8; *c;)
        syms.push_back(ni_char_keysym(ni_utf8_next(&c)));

    std::vector<KeySym> missing; // distinct symbols without a key of the keymap
    for (KeySym sym : syms)
        if (!find_key(s, sym).keycode &&
            std::find(missing.begin(), missing.end(), sym) == missing.end())
            missing.push_back(sym);
    // Spares already bound to one of them are kept; the others are lent, least recently used
    // first.
    std::vector<KeySym> unbound;
    for (KeySym sym : missing)
        if (!s->spares.of_sym(sym)) unbound.push_back(sym);
    std::vector<ni_spare_t *> free_spares;
    for (ni_spare_t &sp : s->spares.list)
        if (lendable(s, sp) && std::find(missing.begin(), missing.end(), sp.sym) == missing.end())
            free_spares.push_back(&sp);
    if (unbound.size() > free_spares.size()) return -1;
    // (in the order of the list, top down, where they lie together: the change's range stays
    // short)
    std::stable_sort(
        free_spares.begin(), free_spares.end(),
        [](const ni_spare_t *a, const ni_spare_t *b) { return ni_spare_before(*a, *b); });

    // Settle the modifier changes before binding keys: clients have been seen to translate the
    // next keys with a stale keymap when a lock change and a mapping change come together.
    neutral_state_t neutral = neutralise_modifiers(s);
    XSync(s->dpy.get(), False);
    std::vector<std::pair<ni_spare_t *, KeySym>> binds;
    for (size_t i = 0; i < unbound.size(); i++)
        binds.push_back({free_spares[i], unbound[i]});
    bind_spares(s, binds);
    if (!binds.empty()) {
        XSync(s->dpy.get(), False);
        x11_pause_ms(REMAP_PAUSE_MS);
    }
    XkbStateRec state = keyboard_state(s);
    int group = state.group;
    ni_pace_t pace;
    ni_pace_begin(&pace);
    int paced = 0;
    for (size_t i = 0; i < syms.size() && paced == 0; i++) {
        key_place_t place = find_key(s, syms[i]);
        if (!place.keycode) place = {s->spares.of_sym(syms[i])->keycode, false, -1};
        if (place.group >= 0 && place.group != group) {
            lock_group(s, place.group);
            group = place.group;
        }
        place.group = -1; // locked above
        post_key(s, place, NI_CLICK);
        paced = ni_pace_step(&pace, i + 1, sync_of, s);
    }
    if (group != state.group) lock_group(s, state.locked_group);
    bool ok = sync_ok(s) && paced == 0;
    auto now = clock_type::now();
    for (KeySym sym : missing)
        s->spares.of_sym(sym)->used = now;
    restore_modifiers(s, neutral);
    if (!sync_ok(s)) return -1;
    return paced == NI_TEXT_STALLED ? paced : ok ? 0 : -1;
}

static int synth_probe(const char *, std::string *reason) {
    const char *error = nullptr;
    ni_owned_t<Display, x11_close> dpy(x11_open(&error));
    if (!dpy) {
        *reason = error;
        return -1;
    }
    int event_base, error_base, major, minor;
    if (XTestQueryExtension(dpy.get(), &event_base, &error_base, &major, &minor)) return 0;
    *reason = "NoXTest";
    return -1;
}

static const char *synth_lost(void *p) {
    auto *s = static_cast<x11_synth_t *>(p);
    if (!x11_lost(s->dpy.get())) XSync(s->dpy.get(), False); // a broken socket shows here
    return x11_lost(s->dpy.get()) ? "the connection to the X server broke" : nullptr;
}

static int synth_fd(void *p) {
    auto *s = static_cast<x11_synth_t *>(p);
    return ConnectionNumber(s->dpy.get());
}

extern const ni_synth_ops_t NI_X11_SYNTH = {
    "x11",      synth_create, synth_destroy, synth_key, synth_raw,  synth_button,
    synth_move, synth_text,   synth_probe,   nullptr,   synth_lost, synth_fd,
};
