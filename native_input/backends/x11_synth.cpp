// The X11 synthesiser: XTest key, button and motion events on the display named by DISPLAY.
//
// Characters are typed with the key of the current keymap that produces them (with Shift for the
// second level). A character no key produces is typed by binding its keysym to a spare keycode
// (one with no symbols at creation), pressing it, and clearing the binding afterwards. Clients
// translate a keycode with the keymap they fetch after the server's mapping notification, so a
// keycode re-bound before they have read the previous key gives them the wrong character: text
// binds several spare keycodes per batch, pauses before and after typing the batch, and never
// re-binds a keycode inside one batch.
#include "backend.h"
#include "x11_common.h"
#include "x11_keys.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <climits>
#include <new>
#include <vector>

// Time given to clients to take in a keymap change before and after keys that use it.
static constexpr int REMAP_PAUSE_MS = 10;

namespace {
// A character or named key held down by a press without its release yet.
struct held_sym_t {
    KeySym sym;
    int keycode;
    bool spare;
};

struct x11_synth_t {
    Display *dpy = nullptr;
    int min_keycode = 0;
    int max_keycode = 0;
    int per_keycode = 0;
    std::vector<KeySym> keymap;   // (max - min + 1) * per_keycode
    std::vector<int> spares;      // keycodes without symbols at creation
    std::array<int, 256> held{};  // key presses without release, per keycode
    std::array<int, 10> buttons{}; // X buttons 1..9 held
    std::vector<held_sym_t> held_syms;
    std::vector<int> bound;       // spare keycodes currently bound by us
};

struct key_place_t {
    int keycode;
    bool shift;
};
} // namespace

static KeySym *keysyms_of(x11_synth_t *s, int keycode) {
    return &s->keymap[static_cast<size_t>(keycode - s->min_keycode) * s->per_keycode];
}

static bool load_keymap(x11_synth_t *s) {
    int count = s->max_keycode - s->min_keycode + 1;
    int per = 0;
    KeySym *map = XGetKeyboardMapping(s->dpy, static_cast<KeyCode>(s->min_keycode), count, &per);
    if (!map) return false;
    s->per_keycode = per;
    s->keymap.assign(map, map + static_cast<size_t>(count) * per);
    XFree(map);
    return true;
}

// The effective keyboard group, whose keysyms sit in core columns 2g and 2g+1.
static int current_group(x11_synth_t *s) {
    XkbStateRec state;
    if (XkbGetState(s->dpy, XkbUseCoreKbd, &state) != Success) return 0;
    return state.group;
}

// Where the current keymap has sym at the first or second level of the group; keycode 0 if
// nowhere. Spare keycodes we bound are skipped: they are about to change.
static key_place_t find_key(x11_synth_t *s, KeySym sym, int group) {
    int col = 2 * group + 1 < s->per_keycode ? 2 * group : 0;
    for (int level = 0; level < 2 && col + level < s->per_keycode; level++) {
        for (int kc = s->min_keycode; kc <= s->max_keycode; kc++) {
            if (std::find(s->bound.begin(), s->bound.end(), kc) != s->bound.end()) continue;
            if (keysyms_of(s, kc)[col + level] == sym) return {kc, level == 1};
        }
    }
    return {0, false};
}

static int shift_keycode(x11_synth_t *s) {
    KeyCode kc = XKeysymToKeycode(s->dpy, XK_Shift_L);
    return kc ? kc : x11_position_keycode(0x38);
}

// Waits until the server has taken every request, and drops the events the connection received
// meanwhile (mapping notifications), which nothing else reads.
static bool sync_ok(x11_synth_t *s) {
    if (x11_lost(s->dpy)) return false;
    XSync(s->dpy, False);
    while (!x11_lost(s->dpy) && XPending(s->dpy)) {
        XEvent event;
        XNextEvent(s->dpy, &event);
    }
    return x11_take_error(s->dpy) == 0 && !x11_lost(s->dpy);
}

static void fake_key(x11_synth_t *s, int keycode, bool down) {
    if (keycode <= 0 || keycode > 255) return;
    XTestFakeKeyEvent(s->dpy, static_cast<unsigned>(keycode), down ? True : False, CurrentTime);
    if (down) {
        s->held[keycode]++;
    } else if (s->held[keycode] > 0) {
        s->held[keycode]--;
    }
}

// Presses and/or releases a key; shift wraps each event in a Shift press when Shift is not down.
static void post_key(x11_synth_t *s, key_place_t key, int direction) {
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
}

// Gives keycode the symbol on every level (sym NoSymbol clears it). Not synced.
static void bind_keycode(x11_synth_t *s, int keycode, KeySym sym) {
    std::vector<KeySym> syms(static_cast<size_t>(s->per_keycode), NoSymbol);
    if (sym != NoSymbol) std::fill(syms.begin(), syms.begin() + std::min(2, s->per_keycode), sym);
    XChangeKeyboardMapping(s->dpy, keycode, s->per_keycode, syms.data(), 1);
    std::copy(syms.begin(), syms.end(), keysyms_of(s, keycode));
    auto it = std::find(s->bound.begin(), s->bound.end(), keycode);
    if (sym != NoSymbol && it == s->bound.end()) s->bound.push_back(keycode);
    if (sym == NoSymbol && it != s->bound.end()) s->bound.erase(it);
}

// Spare keycodes not held down by a character that is still pressed.
static std::vector<int> free_spares(x11_synth_t *s) {
    std::vector<int> free;
    for (int kc : s->spares) {
        bool busy = std::any_of(s->held_syms.begin(), s->held_syms.end(),
                                [kc](const held_sym_t &h) { return h.spare && h.keycode == kc; });
        if (!busy) free.push_back(kc);
    }
    return free;
}

static void release_binding(x11_synth_t *s, int keycode) {
    XSync(s->dpy, False);
    x11_pause_ms(REMAP_PAUSE_MS);
    bind_keycode(s, keycode, NoSymbol);
}

// Posts the key producing sym: from the keymap, else through a spare keycode. A press through a
// spare keeps its binding until the release.
static int post_sym(x11_synth_t *s, KeySym sym, int direction) {
    if (direction < NI_PRESS || direction > NI_CLICK) return -1;
    if (!load_keymap(s)) return -1;
    auto held = std::find_if(s->held_syms.begin(), s->held_syms.end(),
                             [sym](const held_sym_t &h) { return h.sym == sym; });
    if (direction == NI_RELEASE && held != s->held_syms.end()) {
        held_sym_t h = *held;
        s->held_syms.erase(held);
        key_place_t place = {h.keycode, false};
        if (!h.spare) place = find_key(s, sym, current_group(s));
        if (place.keycode != h.keycode) place = {h.keycode, false};
        post_key(s, place, NI_RELEASE);
        if (h.spare) release_binding(s, h.keycode);
        return sync_ok(s) ? 0 : -1;
    }
    key_place_t place = find_key(s, sym, current_group(s));
    if (place.keycode) {
        post_key(s, place, direction);
        if (direction == NI_PRESS) s->held_syms.push_back({sym, place.keycode, false});
        return sync_ok(s) ? 0 : -1;
    }
    if (direction == NI_RELEASE) return 0; // nothing of ours is down for it
    std::vector<int> spares = free_spares(s);
    if (spares.empty()) return -1;
    int kc = spares.front();
    bind_keycode(s, kc, sym);
    XSync(s->dpy, False);
    x11_pause_ms(REMAP_PAUSE_MS);
    post_key(s, {kc, false}, direction);
    if (direction == NI_PRESS) {
        s->held_syms.push_back({sym, kc, true});
    } else {
        release_binding(s, kc);
    }
    return sync_ok(s) ? 0 : -1;
}

static void synth_destroy(void *p) {
    auto *s = static_cast<x11_synth_t *>(p);
    if (!x11_lost(s->dpy)) {
        for (int kc = 0; kc < 256; kc++)
            while (s->held[kc] > 0) fake_key(s, kc, false);
        for (int b = 1; b < 10; b++)
            for (; s->buttons[b] > 0; s->buttons[b]--)
                XTestFakeButtonEvent(s->dpy, static_cast<unsigned>(b), False, CurrentTime);
        if (!s->bound.empty()) {
            XSync(s->dpy, False);
            x11_pause_ms(REMAP_PAUSE_MS);
            std::vector<int> bound = s->bound;
            for (int kc : bound) bind_keycode(s, kc, NoSymbol);
        }
        XSync(s->dpy, False);
    }
    x11_close(s->dpy);
    delete s;
}

static void *synth_create(const char *, const char **error) {
    Display *dpy = x11_open(error);
    if (!dpy) return nullptr;
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
        *error = "NoXTest";
        x11_close(dpy);
        return nullptr;
    }
    auto *s = new (std::nothrow) x11_synth_t;
    if (!s) {
        *error = "OutOfMemory";
        x11_close(dpy);
        return nullptr;
    }
    s->dpy = dpy;
    XDisplayKeycodes(dpy, &s->min_keycode, &s->max_keycode);
    s->max_keycode = std::min(s->max_keycode, 255);
    if (!load_keymap(s)) {
        *error = "NoKeymap";
        x11_close(dpy);
        delete s;
        return nullptr;
    }
    // Spare keycodes from the top down, where keymaps leave the most gaps.
    for (int kc = s->max_keycode; kc >= s->min_keycode; kc--) {
        KeySym *syms = keysyms_of(s, kc);
        if (std::all_of(syms, syms + s->per_keycode, [](KeySym k) { return k == NoSymbol; }))
            s->spares.push_back(kc);
    }
    XTestGrabControl(dpy, True); // our events pass even while another client grabs the server
    return s;
}

static int synth_key(void *p, ni_key_t key, int direction) {
    auto *s = static_cast<x11_synth_t *>(p);
    if (x11_lost(s->dpy)) return -1;
    KeySym sym = NoSymbol;
    switch (key.kind) {
    case NI_KEY_CHAR:
        sym = x11_char_keysym(key.value);
        break;
    case NI_KEY_VK:
        sym = x11_named_keysym(static_cast<int>(key.value));
        if (sym == NoSymbol) {
            int kc = x11_position_keycode(static_cast<int>(key.value));
            if (!kc || direction < NI_PRESS || direction > NI_CLICK) return -1;
            post_key(s, {kc, false}, direction);
            return sync_ok(s) ? 0 : -1;
        }
        break;
    case NI_KEY_SYS:
        sym = x11_system_keysym(static_cast<int>(key.value));
        break;
    default:
        break;
    }
    if (sym == NoSymbol) return -1;
    return post_sym(s, sym, direction);
}

// A virtual key code is a key position; codes with no position on a PC keyboard fall back to
// the named key of that code.
static int synth_raw(void *p, int code, int direction) {
    auto *s = static_cast<x11_synth_t *>(p);
    if (x11_lost(s->dpy) || code < 0 || code > 65535) return -1;
    if (direction < NI_PRESS || direction > NI_CLICK) return -1;
    int kc = x11_position_keycode(code);
    if (!kc || kc < s->min_keycode || kc > s->max_keycode) {
        KeySym sym = x11_named_keysym(code);
        return sym == NoSymbol ? -1 : post_sym(s, sym, direction);
    }
    post_key(s, {kc, false}, direction);
    return sync_ok(s) ? 0 : -1;
}

static int synth_button(void *p, int button, int direction) {
    auto *s = static_cast<x11_synth_t *>(p);
    static constexpr unsigned X_BUTTONS[9] = {1, 2, 3, 8, 9, 4, 5, 6, 7};
    if (x11_lost(s->dpy) || button < 0 || button > 8) return -1;
    if (direction < NI_PRESS || direction > NI_CLICK) return -1;
    unsigned b = X_BUTTONS[button];
    if (button >= 5) {
        // one wheel line per press or click; the release has nothing to do
        if (direction == NI_RELEASE) return 0;
        XTestFakeButtonEvent(s->dpy, b, True, CurrentTime);
        XTestFakeButtonEvent(s->dpy, b, False, CurrentTime);
        return sync_ok(s) ? 0 : -1;
    }
    if (direction == NI_PRESS || direction == NI_CLICK) {
        XTestFakeButtonEvent(s->dpy, b, True, CurrentTime);
        s->buttons[b]++;
    }
    if (direction == NI_RELEASE || direction == NI_CLICK) {
        XTestFakeButtonEvent(s->dpy, b, False, CurrentTime);
        if (s->buttons[b] > 0) s->buttons[b]--;
    }
    return sync_ok(s) ? 0 : -1;
}

// Relative moves are made absolute from the queried position, so the server's pointer
// acceleration never scales them. A held button makes any move a drag on the server's side.
static int synth_move(void *p, int x, int y, int coordinate) {
    auto *s = static_cast<x11_synth_t *>(p);
    if (x11_lost(s->dpy)) return -1;
    long tx = x, ty = y;
    if (coordinate == 1) {
        Window root, child;
        int root_x, root_y, win_x, win_y;
        unsigned mask;
        if (!XQueryPointer(s->dpy, DefaultRootWindow(s->dpy), &root, &child, &root_x, &root_y,
                           &win_x, &win_y, &mask))
            return -1;
        tx = static_cast<long>(root_x) + x;
        ty = static_cast<long>(root_y) + y;
    } else if (coordinate != 0) {
        return -1;
    }
    tx = std::clamp(tx, static_cast<long>(INT_MIN / 2), static_cast<long>(INT_MAX / 2));
    ty = std::clamp(ty, static_cast<long>(INT_MIN / 2), static_cast<long>(INT_MAX / 2));
    XTestFakeMotionEvent(s->dpy, -1, static_cast<int>(tx), static_cast<int>(ty), CurrentTime);
    return sync_ok(s) ? 0 : -1;
}

// Releases the modifier keys that are down (ours or the user's) and unlocks Caps Lock, so text
// comes out the same whatever is held; returns what to restore.
struct neutral_state_t {
    std::vector<int> released;
    int caps_keycode = 0;
};

static neutral_state_t neutralise_modifiers(x11_synth_t *s) {
    neutral_state_t st;
    char keys[32];
    XQueryKeymap(s->dpy, keys);
    XModifierKeymap *mods = XGetModifierMapping(s->dpy);
    if (mods) {
        for (int i = 0; i < 8 * mods->max_keypermod; i++) {
            int kc = mods->modifiermap[i];
            if (kc && (keys[kc / 8] & (1 << (kc % 8))) &&
                std::find(st.released.begin(), st.released.end(), kc) == st.released.end()) {
                XTestFakeKeyEvent(s->dpy, static_cast<unsigned>(kc), False, CurrentTime);
                st.released.push_back(kc);
            }
        }
        XFreeModifiermap(mods);
    }
    XkbStateRec state;
    if (XkbGetState(s->dpy, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask)) {
        KeyCode caps = XKeysymToKeycode(s->dpy, XK_Caps_Lock);
        if (caps) {
            XTestFakeKeyEvent(s->dpy, caps, True, CurrentTime);
            XTestFakeKeyEvent(s->dpy, caps, False, CurrentTime);
            st.caps_keycode = caps;
        }
    }
    return st;
}

static void restore_modifiers(x11_synth_t *s, const neutral_state_t &st) {
    if (st.caps_keycode) {
        XTestFakeKeyEvent(s->dpy, static_cast<unsigned>(st.caps_keycode), True, CurrentTime);
        XTestFakeKeyEvent(s->dpy, static_cast<unsigned>(st.caps_keycode), False, CurrentTime);
    }
    for (int kc : st.released)
        XTestFakeKeyEvent(s->dpy, static_cast<unsigned>(kc), True, CurrentTime);
}

static int synth_text(void *p, const char *utf8) {
    auto *s = static_cast<x11_synth_t *>(p);
    if (x11_lost(s->dpy)) return -1;
    if (!*utf8) return 0;
    if (!load_keymap(s)) return -1;
    std::vector<KeySym> syms;
    for (const char *c = utf8; *c;) syms.push_back(x11_char_keysym(ni_utf8_next(&c)));

    int group = current_group(s);
    std::vector<int> spares = free_spares(s);
    // Settle the modifier changes before re-binding keys: clients have been seen to translate the
    // next keys with a stale keymap when a Caps Lock change and a mapping change come together.
    neutral_state_t neutral = neutralise_modifiers(s);
    XSync(s->dpy, False);
    bool ok = true;
    size_t i = 0;
    while (ok && i < syms.size()) {
        // The batch: as many characters as fit with each spare keycode bound once.
        std::vector<std::pair<KeySym, int>> batch;
        std::vector<key_place_t> places;
        size_t j = i;
        for (; j < syms.size(); j++) {
            key_place_t place = find_key(s, syms[j], group);
            if (!place.keycode) {
                auto it = std::find_if(batch.begin(), batch.end(),
                                       [&](const auto &b) { return b.first == syms[j]; });
                if (it != batch.end()) {
                    place = {it->second, false};
                } else if (batch.size() < spares.size()) {
                    place = {spares[batch.size()], false};
                    batch.emplace_back(syms[j], place.keycode);
                } else {
                    break;
                }
            }
            places.push_back(place);
        }
        if (j == i) {
            ok = false; // no spare keycode at all
            break;
        }
        if (!batch.empty()) {
            for (const auto &b : batch) bind_keycode(s, b.second, b.first);
            XSync(s->dpy, False);
            x11_pause_ms(REMAP_PAUSE_MS);
        }
        for (const key_place_t &place : places) post_key(s, place, NI_CLICK);
        ok = sync_ok(s);
        if (!batch.empty()) x11_pause_ms(REMAP_PAUSE_MS);
        i = j;
    }
    std::vector<int> bound;
    for (int kc : s->bound)
        if (std::find(spares.begin(), spares.end(), kc) != spares.end()) bound.push_back(kc);
    for (int kc : bound) bind_keycode(s, kc, NoSymbol);
    restore_modifiers(s, neutral);
    return sync_ok(s) && ok ? 0 : -1;
}

extern const ni_synth_ops_t NI_X11_SYNTH = {
    "x11",     synth_create, synth_destroy, synth_key,
    synth_raw, synth_button, synth_move,    synth_text,
};
