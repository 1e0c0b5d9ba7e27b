// The keys of the Wayland backends without a compositor: where a compositor's keymap (here one
// compiled from the system's layouts) types a character, and the evdev events posted for keys
// and texts.
#include <gtest/gtest.h>

#include "backends/wl_keys.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// evdev codes
constexpr uint32_t KEY_2 = 3, KEY_Q = 16, KEY_A = 30, KEY_ENTER = 28, KEY_LEFTSHIFT = 42,
                   KEY_F1 = 59, KEY_LEFTCTRL = 29, KEY_RIGHTALT = 100;

// The keymap text a compositor with this layout would send.
std::string keymap_text(const char *layout) {
    xkb_context *ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    // Under the evdev rules an xkb keycode is the evdev code plus 8, so "a" is 38 in the keymap
    // text, while the tests expect plain evdev codes such as 30 for KEY_A.
    xkb_rule_names names = {"evdev", "pc105", layout, "", ""};
    xkb_keymap *km = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    std::string text;
    if (km) {
        // The library allocates this string for the caller, so it is copied into text and then
        // released with free().
        char *s = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1);
        text = s;
        free(s);
    }
    xkb_keymap_unref(km);
    xkb_context_unref(ctx);
    return text;
}

struct KeymapOf {
    explicit KeymapOf(const char *layout) {
        std::string text = keymap_text(layout);
        // The size counts the terminating NUL, as sizeof does for the garbage array further down.
        keymap = wl_keymap_new(text.c_str(), text.size() + 1);
    }
    ~KeymapOf() { wl_keymap_free(keymap); }
    wl_keymap_t *keymap;
};

// found is the value wl_keymap_find must return; key and mods are compared only when it is 0, so
// the -1 rows leave them empty.
struct Case {
    const char *layout;
    uint32_t code_point;
    int found;
    uint32_t key;
    std::vector<uint32_t> mods;
};

TEST(WlKeymap, FindsTheKeyAndModifiersOfACharacter) {
    const Case cases[] = {
        {"us", 'a', 0, KEY_A, {}},
        {"us", 'A', 0, KEY_A, {KEY_LEFTSHIFT}},
        {"us", '@', 0, KEY_2, {KEY_LEFTSHIFT}},
        {"us", '\n', 0, KEY_ENTER, {}},
        {"de", '@', 0, KEY_Q, {KEY_RIGHTALT}}, // AltGr, the third level
        {"fr", 0xE9, 0, KEY_2, {}},            // é
        {"us", 0xE9, -1, 0, {}},
        {"us", 0x4E2D, -1, 0, {}},  // 中
        {"us", 0x1F600, -1, 0, {}}, // an emoji
        {"us", 0x07, -1, 0, {}},    // a control character has no keysym
    };
    for (const Case &c : cases) {
        KeymapOf km(c.layout);
        ASSERT_NE(km.keymap, nullptr) << c.layout;
        wl_stroke_t stroke;
        SCOPED_TRACE(std::string(c.layout) + " U+" + std::to_string(c.code_point));
        // Fatal on a mismatch, because the lines below build a vector from stroke.mods and
        // stroke.mod_count, which hold something to read only after a successful lookup.
        ASSERT_EQ(wl_keymap_find(km.keymap, wl_char_keysym(c.code_point), &stroke), c.found);
        if (c.found != 0) continue;
        EXPECT_EQ(stroke.key, c.key);
        EXPECT_EQ(std::vector<uint32_t>(stroke.mods, stroke.mods + stroke.mod_count), c.mods);
    }
}

TEST(WlKeymap, RejectsTextThatIsNotAKeymap) {
    const char garbage[] = "xkb_keymap { nonsense";
    EXPECT_EQ(wl_keymap_new(garbage, sizeof garbage), nullptr);
}

// A keyboard over a "us" keymap whose events are recorded as (code, down).
struct RecordedKeys {
    RecordedKeys() {
        std::string text = keymap_text("us");
        keys.keymap = wl_keymap_new(text.c_str(), text.size() + 1);
        keys.post = [](void *ctx, uint32_t code, bool down) {
            static_cast<RecordedKeys *>(ctx)->posted.emplace_back(code, down);
            return 0;
        };
        // The callback gets this pointer back as ctx and appends to posted, so the object has to
        // stay at its address for as long as keys is in use.
        keys.context = this;
    }
    // Releases posted from here still reach the callback: members are destroyed after the
    // destructor body, so posted is alive while wl_keys_fini runs.
    ~RecordedKeys() { wl_keys_fini(&keys); }
    wl_keys_t keys;
    std::vector<std::pair<uint32_t, bool>> posted;
};

using Events = std::vector<std::pair<uint32_t, bool>>;

TEST(WlKeys, TextTypesWithShiftWhereNeeded) {
    RecordedKeys k;
    ASSERT_EQ(wl_keys_text(&k.keys, "aA"), 0);
    EXPECT_EQ(k.posted, (Events{{KEY_A, true},
                                {KEY_A, false},
                                {KEY_LEFTSHIFT, true},
                                {KEY_A, true},
                                {KEY_A, false},
                                {KEY_LEFTSHIFT, false}}));
}

TEST(WlKeys, TextTheKeymapCannotTypeFailsWithoutTypingAnything) {
    RecordedKeys k;
    // The letters before é can all be typed, so an empty record shows that the whole text is
    // looked up before the first event goes out.
    EXPECT_EQ(wl_keys_text(&k.keys, "abc é"), -1);
    EXPECT_TRUE(k.posted.empty());
}

TEST(WlKeys, TextLetsGoOfHeldModifiersAndPressesThemAgain) {
    RecordedKeys k;
    ASSERT_EQ(wl_keys_key(&k.keys, {NI_KEY_VK, 59}, NI_PRESS), 0); // Control
    k.posted.clear();
    ASSERT_EQ(wl_keys_text(&k.keys, "a"), 0);
    // Control goes up first so that the letter is not taken as Control+A, and comes down again
    // because its press has not been ended by the caller.
    EXPECT_EQ(k.posted,
              (Events{{KEY_LEFTCTRL, false}, {KEY_A, true}, {KEY_A, false}, {KEY_LEFTCTRL, true}}));
}

TEST(WlKeys, NamedAndRawKeysAndTheirRelease) {
    RecordedKeys k;
    ASSERT_EQ(wl_keys_key(&k.keys, {NI_KEY_VK, 122}, NI_CLICK), 0); // F1
    ASSERT_EQ(wl_keys_raw(&k.keys, 0x00, NI_CLICK), 0);             // the key at "a"
    EXPECT_EQ(wl_keys_raw(&k.keys, 65536, NI_CLICK), -1);
    EXPECT_EQ(wl_keys_key(&k.keys, {NI_KEY_SYS, 11}, NI_CLICK), -1); // contrast: no key
    EXPECT_EQ(k.posted, (Events{{KEY_F1, true}, {KEY_F1, false}, {KEY_A, true}, {KEY_A, false}}));
}

TEST(WlKeys, FiniReleasesWhatIsStillDown) {
    RecordedKeys k;
    ASSERT_EQ(wl_keys_key(&k.keys, {NI_KEY_CHAR, 'A'}, NI_PRESS), 0);
    ASSERT_EQ(wl_keys_key(&k.keys, {NI_KEY_VK, 59}, NI_PRESS), 0);
    k.posted.clear();
    // The destructor calls wl_keys_fini again on the same object, so a second call has to be
    // harmless.
    wl_keys_fini(&k.keys);
    // Typing 'A' on this layout needs Shift, yet no Shift release is expected here: by now it is
    // already up, and only the letter key and Control are still down.
    Events expected = {{KEY_LEFTCTRL, false}, {KEY_A, false}};
    // Both lists are sorted because the order of these releases is not part of what is checked.
    std::sort(k.posted.begin(), k.posted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(k.posted, expected);
}

} // namespace
