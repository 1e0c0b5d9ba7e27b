// The native input library posting into a private Xvfb: what arrives at a focused window and
// where the pointer lands.
#include <gtest/gtest.h>

#include "native_input.h"

#include "harness/recorder.h"
#include "harness/x_client.h"
#include "harness/xvfb.h"

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

// Each test runs ni_ calls on a short-lived thread, then checks what a Recorder on the same
// display collected. The thread is joined first, but its events may still be in transit, so the
// checks wait for a minimum count, and add wait_quiet where a surplus event must also be noticed.
// Tests of refused calls finish with a key that must arrive, which shows that silence before it
// was real. This global hands a keycode from one such thread to its test; the join orders the
// write before the read.
int g_last_keycode = 0;

// Library calls run on a thread of their own, so every test gets a fresh synthesiser and sees
// it destroyed when the thread ends.
template <typename F> void on_thread(F f) {
    // Joining before returning lets f capture the test's locals by reference. A fatal assertion
    // inside f leaves only f, so the test body carries on after it.
    std::thread t(f);
    t.join();
}

class NativeInputX11 : public XvfbSuite {
  protected:
    void SetUp() override {
        // A fatal failure in the base SetUp returns only from that function; without this wrapper
        // the next line would still go on to use xvfb.
        ASSERT_NO_FATAL_FAILURE(XvfbSuite::SetUp());
        rec = std::make_unique<Recorder>(xvfb->display());
        ASSERT_TRUE(rec->ok());
    }

    // Waits for n key presses and returns their keysyms.
    std::vector<unsigned long> pressed_keysyms(int n) {
        // This is EXPECT because ASSERT cannot be used in a function that returns a value. After a
        // timeout the list is shorter than n, so callers check its size, or compare it whole,
        // before indexing.
        EXPECT_TRUE(rec->wait_until([n](const auto &ev) { return count_of(ev, KeyPress) >= n; }));
        std::vector<unsigned long> syms;
        for (const RecordedEvent &e : rec->events_of(KeyPress))
            syms.push_back(e.keysym);
        return syms;
    }

    std::unique_ptr<Recorder> rec;
};

TEST_F(NativeInputX11, MovesLandWhereExpected) {
    on_thread([] {
        EXPECT_EQ(ni_move_mouse(100, 200, 0), 0);
        PointerPosition p = pointer_position(xvfb->display());
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.x, 100);
        EXPECT_EQ(p.y, 200);
        // Relative steps add to the current position: 100 + 30 = 130 and 200 - 50 = 150, so a
        // negative dy moves up. The next step gives 130 + 400 = 530 and 150 + 300 = 450.
        EXPECT_EQ(ni_move_mouse(30, -50, 1), 0);
        p = pointer_position(xvfb->display());
        EXPECT_EQ(p.x, 130);
        EXPECT_EQ(p.y, 150);
        // a large relative step is not scaled by pointer acceleration
        EXPECT_EQ(ni_move_mouse(400, 300, 1), 0);
        p = pointer_position(xvfb->display());
        EXPECT_EQ(p.x, 530);
        EXPECT_EQ(p.y, 450);
    });
    EXPECT_TRUE(rec->wait_until([](const auto &ev) {
        return !ev.empty() && ev.back().type == MotionNotify && ev.back().x == 530 &&
               ev.back().y == 450;
    }));
}

TEST_F(NativeInputX11, ButtonsAndWheelArriveAsXButtons) {
    // X uses buttons 4 to 7 for the wheel, so codes 3 and 4 skip over them to 8 and 9, while wheel
    // codes 5 to 8 land on 4 to 7.
    struct {
        int code;
        unsigned x_button;
    } const cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 8}, {4, 9}, {5, 4}, {6, 5}, {7, 6}, {8, 7}};
    on_thread([&] {
        ni_move_mouse(640, 512, 0);
        for (const auto &c : cases)
            EXPECT_EQ(ni_mouse_button(c.code, 2), 0) << c.code;
        // a wheel release does nothing; press alone scrolls one line
        EXPECT_EQ(ni_mouse_button(5, 1), 0);
        // A wheel step has no held state, so this lone press must still produce a full press and
        // release pair, the tenth.
        EXPECT_EQ(ni_mouse_button(6, 0), 0);
        EXPECT_EQ(ni_mouse_button(9, 2), -1);
        EXPECT_EQ(ni_mouse_button(0, 3), -1);
    });
    // Nine clicks and one wheel press make ten pairs. The exact sizes are checked only after the
    // stream is quiet, so an event from the wheel release or the two refused calls would show as
    // an eleventh.
    ASSERT_TRUE(rec->wait_until([](const auto &ev) { return count_of(ev, ButtonRelease) >= 10; }));
    rec->wait_quiet();
    std::vector<RecordedEvent> presses = rec->events_of(ButtonPress);
    std::vector<RecordedEvent> releases = rec->events_of(ButtonRelease);
    ASSERT_EQ(presses.size(), 10u);
    ASSERT_EQ(releases.size(), 10u);
    for (size_t i = 0; i < 9; i++) {
        EXPECT_EQ(presses[i].button, cases[i].x_button) << "code " << cases[i].code;
        EXPECT_EQ(releases[i].button, cases[i].x_button) << "code " << cases[i].code;
        EXPECT_EQ(presses[i].x, 640);
    }
    EXPECT_EQ(presses[9].button, 5u);
}

TEST_F(NativeInputX11, TwoClicksAreTwoPressReleasePairsAndHeldButtonDrags) {
    on_thread([] {
        ni_move_mouse(10, 10, 0);
        EXPECT_EQ(ni_mouse_button(0, 2), 0);
        EXPECT_EQ(ni_mouse_button(0, 2), 0);
        EXPECT_EQ(ni_mouse_button(0, 0), 0);
        // The drag ends at 10 + 50 = 60 and 10 + 60 = 70, the point the loop below looks for.
        EXPECT_EQ(ni_move_mouse(50, 60, 1), 0);
        EXPECT_EQ(ni_mouse_button(0, 1), 0);
    });
    ASSERT_TRUE(rec->wait_until([](const auto &ev) { return count_of(ev, ButtonRelease) >= 3; }));
    std::vector<int> kinds;
    bool dragged = false;
    for (const RecordedEvent &e : rec->events()) {
        if (e.type == ButtonPress || e.type == ButtonRelease) kinds.push_back(e.type);
        // The state of an X event holds the buttons that were down just before it, so Button1Mask
        // on this motion proves that the button was held while moving.
        if (e.type == MotionNotify && e.x == 60 && e.y == 70) dragged = (e.state & Button1Mask);
    }
    EXPECT_EQ(kinds, (std::vector<int>{ButtonPress, ButtonRelease, ButtonPress, ButtonRelease,
                                       ButtonPress, ButtonRelease}));
    EXPECT_TRUE(dragged);
}

TEST_F(NativeInputX11, NamedAndCharacterKeysArriveWithTheirKeysym) {
    struct {
        int id;
        unsigned long keysym;
    } const cases[] = {
        {0, XK_0},
        {7, XK_7},
        {10, XK_a},
        {31, XK_v},
        {35, XK_z},
        {261, XK_Return},
        {175, XK_Left},
        {262, XK_Right},
        {279, XK_Up},
        {81, XK_Down},
        {88, XK_F1},
        {107, XK_F20},
        {272, XK_Shift_L},
        {265, XK_Shift_R},
        {187, XK_Super_L},
        {40, XK_Alt_L},
        {61, XK_Control_L},
        {43, XK_BackSpace},
        {85, XK_Escape},
        {275, XK_space},
        {277, XK_Tab},
        {79, XK_Delete},
        {154, XK_Home},
        {250, XK_Next},
        {123, 0x100811D0 /* XF86Fn */},
        {283, XF86XK_AudioRaiseVolume},
        {282, XF86XK_AudioMute},
        {47, XF86XK_MonBrightnessUp},
        {183, XF86XK_AudioPlay},
        {82, XF86XK_Eject},
        {160, XF86XK_KbdLightOnOff},
    };
    on_thread([&] {
        for (const auto &c : cases)
            EXPECT_EQ(ni_key_action(c.id, 2), 0) << c.id;
        // the contrast keys have no X keysym
        EXPECT_EQ(ni_key_action(59, 2), -1);
        EXPECT_EQ(ni_key_action(60, 2), -1);
    });
    std::vector<unsigned long> syms = pressed_keysyms(std::size(cases));
    // Modifier presses are recorded too, so equal sizes mean that no identifier brought an extra
    // key with it. That also keeps syms[i] in step with cases[i].
    ASSERT_EQ(syms.size(), std::size(cases));
    for (size_t i = 0; i < syms.size(); i++)
        EXPECT_EQ(syms[i], cases[i].keysym) << "identifier " << cases[i].id;
}

TEST_F(NativeInputX11, ShiftHeldThenRawCodeZeroTypesCapitalA) {
    on_thread([] {
        EXPECT_EQ(ni_key_action(272, 0), 0);
        EXPECT_EQ(ni_key_action_with_platform_code(0, 2), 0);
        EXPECT_EQ(ni_key_action(272, 1), 0);
        EXPECT_EQ(ni_key_action_with_platform_code(0x7A, 2), 0); // F1 position
        // Codes outside 0 to 65535 are refused, and so is 0x34, which is in range but has no key
        // here. All three give -1, not the -3 of a bad identifier.
        EXPECT_EQ(ni_key_action_with_platform_code(65536, 2), -1);
        EXPECT_EQ(ni_key_action_with_platform_code(-1, 2), -1);
        EXPECT_EQ(ni_key_action_with_platform_code(0x34, 2), -1); // no key there
    });
    std::vector<unsigned long> syms = pressed_keysyms(3);
    EXPECT_EQ(syms, (std::vector<unsigned long>{XK_Shift_L, XK_A, XK_F1}));
    EXPECT_EQ(rec->typed_text(), "A");
}

TEST_F(NativeInputX11, CharacterFamilyTypesItsCharacters) {
    on_thread([] {
        EXPECT_EQ(ni_key_action_with_code(353, 2), 0);  // low byte 0x61
        EXPECT_EQ(ni_key_action_with_code(0xE9, 2), 0); // é, not on a US keymap
        EXPECT_EQ(ni_key_ascii_action(32, 2), 0);
        EXPECT_EQ(ni_key_ascii_action('!', 2), 0);       // needs Shift
        EXPECT_EQ(ni_key_unicode_action(0x263A, 2), 0);  // ☺ through a spare keycode
        EXPECT_EQ(ni_key_unicode_action(0x1F600, 0), 0); // press and release apart
        EXPECT_EQ(ni_key_unicode_action(0x1F600, 1), 0);
        EXPECT_EQ(ni_key_unicode_action(0, 2), 0); // nothing
        EXPECT_EQ(ni_key_action(10, 2), 0);        // "a" again: Shift was not left down
    });
    // Seven characters are typed, but a Shift release for '!' counts as well, so seven can be
    // reached before the final "a" is in; wait_quiet picks up the rest.
    ASSERT_TRUE(rec->wait_until([](const auto &ev) { return count_of(ev, KeyRelease) >= 7; }));
    rec->wait_quiet();
    EXPECT_EQ(rec->typed_text(), "a\xC3\xA9 !\xE2\x98\xBA\xF0\x9F\x98\x80"
                                 "a");
}

TEST_F(NativeInputX11, EnterTextArrivesCharacterForCharacter) {
    // The piece has 5 + 4 + 6 + 2 + 1 = 18 distinct characters beyond a US keymap, which fits the
    // 19 spare keycodes. Adding more new ones could turn this into the refused case tested below.
    std::string piece = "Hello, World! 0123 ~`@#$%^&*()_+{}|:\"<>? "
                        "\xC3\xA9\xC3\xA0\xC3\xBC\xC3\x9F\xC3\xB1 "         // éàüßñ
                        "\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xA9 "                 // αβγΩ
                        "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 " // привет
                        "\xE4\xBD\xA0\xE5\xA5\xBD "                         // 你好
                        "\xF0\x9F\x98\x80\n";                               // 😀
    std::string text;
    size_t chars = 0;
    while (chars < 500) {
        for (const char *c = piece.c_str(); *c && chars < 500; chars++) {
            const char *start = c;
            c++;
            // UTF-8 continuation bytes have the top bits 10. For é, C3 starts the character and A9
            // is skipped over, so two bytes are copied and chars grows by one; the cut at 500
            // never splits a character.
            while ((*c & 0xC0) == 0x80)
                c++;
            text.append(start, c);
        }
    }
    on_thread([&] { EXPECT_EQ(ni_enter_text(text.c_str()), 0); });
    std::string expected = text;
    for (char &c : expected)
        if (c == '\n') c = '\r'; // Return types a carriage return
    ASSERT_TRUE(
        rec->wait_until([&](const auto &ev) { return count_of(ev, KeyRelease) >= 500; }, 15000));
    rec->wait_quiet();
    EXPECT_EQ(rec->typed_text(), expected);
}

// A text that lacks more characters than there are spare keycodes (this keymap has 19) is
// refused whole, before any key.
TEST_F(NativeInputX11, EnterTextNeedingMoreSparesThanThereAreTypesNothing) {
    // The prefix can be typed without spares, so it would show up if the text were checked only as
    // it is typed.
    std::string text = "ok ";
    // For 0x4E00 the three bytes come out as E4 B8 80.
    for (uint32_t cp = 0x4E00; cp < 0x4E00 + 40; cp++) // 40 CJK ideographs, three bytes each
        text +=
            {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
    on_thread([&] { EXPECT_EQ(ni_enter_text(text.c_str()), -1); });
    on_thread([] { EXPECT_EQ(ni_key_action(10, 2), 0); }); // the marker: "a"
    ASSERT_TRUE(rec->wait_until([](const auto &ev) { return count_of(ev, KeyRelease) >= 1; }));
    rec->wait_quiet();
    EXPECT_EQ(rec->typed_text(), "a");
}

TEST_F(NativeInputX11, FollowsKeymapChangesOfOtherClients) {
    on_thread([] {
        // This first call matters: without it the synthesiser would start after the change below
        // and read the new keymap anyway.
        EXPECT_EQ(ni_key_action(10, 2), 0); // the synthesiser exists and has read the keymap
        // another client puts é on a free keycode (one that has no symbols)
        Display *dpy = XOpenDisplay(xvfb->display().c_str());
        ASSERT_NE(dpy, nullptr);
        int min, max, per;
        XDisplayKeycodes(dpy, &min, &max);
        KeySym *map = XGetKeyboardMapping(dpy, min, max - min + 1, &per);
        int free_kc = 0;
        for (int kc = min; kc <= max && !free_kc; kc++) {
            bool empty = true;
            // The map is one row of per keysyms for each keycode, starting at min, so a keycode
            // counts as free only if its whole row is NoSymbol.
            for (int i = 0; i < per; i++)
                empty &= map[(kc - min) * per + i] == NoSymbol;
            if (empty) free_kc = kc;
        }
        XFree(map);
        ASSERT_NE(free_kc, 0);
        KeySym e_acute[2] = {XK_eacute, XK_Eacute};
        XChangeKeyboardMapping(dpy, free_kc, 2, e_acute, 1);
        // Xlib buffers requests; the sync makes sure the server has applied the change before the
        // library is asked to type.
        XSync(dpy, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(ni_key_action_with_code(0xE9, 2), 0);
        // typed with the other client's key, not a spare keycode of ours
        EXPECT_EQ(XKeysymToKeycode(dpy, XK_eacute), free_kc);
        // A keymap change belongs to the server and outlasts the connection that made it, so it is
        // undone by hand.
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(dpy, free_kc, 2, none, 1);
        XSync(dpy, False);
        XCloseDisplay(dpy);
        // If an assertion above ends the thread early this stays 0, which is no valid X keycode,
        // so the final comparison fails.
        g_last_keycode = free_kc;
    });
    ASSERT_TRUE(rec->wait_until([](const auto &ev) { return count_of(ev, KeyPress) >= 2; }));
    std::vector<RecordedEvent> presses = rec->events_of(KeyPress);
    // Index 0 is the "a". The keycode is compared because a spare key bound to é would give the
    // same keysym.
    EXPECT_EQ(presses[1].keycode, static_cast<unsigned>(g_last_keycode));
}

TEST_F(NativeInputX11, TextIgnoresHeldModifiers) {
    on_thread([] {
        EXPECT_EQ(ni_key_action(272, 0), 0); // Shift
        EXPECT_EQ(ni_key_action(61, 0), 0);  // Control
        // Caps Lock toggles on a click, so the second click after the text is what switches it off
        // again.
        EXPECT_EQ(ni_key_action(56, 2), 0);  // Caps Lock on
        EXPECT_EQ(ni_enter_text("ab1\xCE\xB1"), 0);
        EXPECT_EQ(ni_key_action(56, 2), 0);
        EXPECT_EQ(ni_key_action(61, 1), 0);
        EXPECT_EQ(ni_key_action(272, 1), 0);
    });
    // Two Caps Lock clicks, four characters, Control and Shift give at least eight releases;
    // letting modifiers go around the text may add more.
    ASSERT_TRUE(rec->wait_until([](const auto &ev) { return count_of(ev, KeyRelease) >= 8; }));
    rec->wait_quiet();
    std::string typed;
    // Modifier presses are skipped here. 0x10003B1 is the X keysym for a Unicode character,
    // 0x1000000 plus the code point 0x3B1 of α.
    for (const RecordedEvent &e : rec->events_of(KeyPress))
        if (e.keysym == XK_a || e.keysym == XK_b || e.keysym == XK_1 || e.keysym == 0x10003B1) {
            typed += e.text;
            EXPECT_EQ(e.state & (ShiftMask | ControlMask | LockMask), 0u) << e.keysym;
        }
    EXPECT_EQ(typed, "ab1\xCE\xB1");
}

TEST_F(NativeInputX11, ThreadEndReleasesWhatItHeldAndRestoresTheKeymap) {
    on_thread([] {
        EXPECT_EQ(ni_key_action(272, 0), 0);
        EXPECT_EQ(ni_key_unicode_action(0x263A, 0), 0);
        EXPECT_EQ(ni_mouse_button(0, 0), 0);
        EXPECT_EQ(ni_mouse_button(2, 0), 0);
    });
    // Nothing above was released by a call, so two key and two button releases can come only from
    // the thread's end.
    ASSERT_TRUE(rec->wait_until([](const auto &ev) {
        return count_of(ev, KeyRelease) >= 2 && count_of(ev, ButtonRelease) >= 2;
    }));
    Display *dpy = XOpenDisplay(xvfb->display().c_str());
    ASSERT_NE(dpy, nullptr);
    // XQueryKeymap fills 32 bytes with one bit per keycode, 256 in all; a zero array means that no
    // key is down.
    char keys[32];
    XQueryKeymap(dpy, keys);
    for (char k : keys)
        EXPECT_EQ(k, 0);
    Window root, child;
    int rx, ry, wx, wy;
    // Starting with all bits set makes the check below fail if the query leaves the mask
    // unwritten.
    unsigned mask = ~0u;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    EXPECT_EQ(mask & (Button1Mask | Button3Mask | ShiftMask), 0u);
    // XKeysymToKeycode gives 0 when no key carries the keysym. This connection was opened after
    // the thread ended, so it sees the keymap as that left it.
    EXPECT_EQ(XKeysymToKeycode(dpy, 0x100263A), 0) << "spare keycode still bound";
    XCloseDisplay(dpy);
}

TEST_F(NativeInputX11, RejectedArgumentsPostNothing) {
    on_thread([] {
        // These are gaps in the identifier range, 36 to 39 and 164, and values beyond its ends;
        // 283 is still accepted.
        for (int id : {36, 37, 38, 39, 164, -1, 284, 1000})
            EXPECT_EQ(ni_key_action(id, 2), -3) << id;
        EXPECT_EQ(ni_key_action_with_code(-5, 2), -3);
        EXPECT_EQ(ni_key_ascii_action(31, 2), -3);
        EXPECT_EQ(ni_key_ascii_action(127, 2), -3);
        EXPECT_EQ(ni_key_unicode_action(0xD800, 2), -3);
        EXPECT_EQ(ni_key_unicode_action(0xDFFF, 2), -3);
        EXPECT_EQ(ni_key_unicode_action(0x110000, 2), -3);
        EXPECT_EQ(ni_key_unicode_action(-1, 2), -3);
        EXPECT_EQ(ni_enter_text(nullptr), -3);
        EXPECT_EQ(ni_enter_text("\xC3\x28"), -3);
        EXPECT_EQ(ni_enter_text("\xED\xA0\x80"), -3); // an encoded surrogate
        // C0 AF would decode to 0x2F, '/', which has a one-byte form. ED A0 80 above would decode
        // to 0xD800, and in C3 28 the second byte is no continuation byte.
        EXPECT_EQ(ni_enter_text("\xC0\xAF"), -3);     // overlong
        EXPECT_EQ(ni_enter_text(""), 0);
        // the marker that shows the stream is live
        EXPECT_EQ(ni_key_action(35, 2), 0);
    });
    ASSERT_TRUE(rec->wait_until([](const auto &ev) { return count_of(ev, KeyRelease) >= 1; }));
    rec->wait_quiet();
    std::vector<RecordedEvent> ev = rec->events();
    // The press and release of "z" must be the only events; anything posted by a refused call
    // would come before them and break the count.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].keysym, static_cast<unsigned long>(XK_z));
}

} // namespace
