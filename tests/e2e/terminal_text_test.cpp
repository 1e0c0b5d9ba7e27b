// Text into a real terminal (Debian's xterm with a raw-mode tty reader inside) through the real
// server on a private Xvfb: pasted texts arrive whole with the default paste key, texts of any
// layout group are typed, spare keycodes are found afresh after other programs used them and
// after a layout change, and the keymap's other keys stay as the layout has them.
#include "harness/input_server.h"
#include "harness/keymap_watch.h"
#include "harness/x_client.h"
#include "harness/xterm.h"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t T_TEXT = 5, T_GET = 6;

// Standard output of a shell command, nullopt when it fails.
std::optional<std::string> run(const std::string &command) {
    FILE *p = popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (pclose(p) != 0) return std::nullopt;
    return out;
}

// Sets the layout; false, with what setxkbmap said, when it cannot.
::testing::AssertionResult set_layout(const std::string &display, const std::string &args) {
    std::string command = "setxkbmap -display " + display + " " + args + " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    if (!p) return ::testing::AssertionFailure() << "popen failed";
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    if (status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << command << ": status " << status << ": " << out;
}

// The keymap as xkbcomp writes it out: the symbols of every key, as "<NAME> {...}" (keycodes
// without a name all read "<>"), sorted.
std::vector<std::string> key_symbols(const std::string &display) {
    std::vector<std::string> keys;
    std::optional<std::string> dump = run("xkbcomp -xkb " + display + " - 2>/dev/null");
    if (!dump) return keys;
    size_t at = dump->find("xkb_symbols");
    while (at != std::string::npos && (at = dump->find("key <", at)) != std::string::npos) {
        size_t end = dump->find("};", at);
        if (end == std::string::npos) break;
        keys.push_back(dump->substr(at + 4, end - at - 4));
        at = end;
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The whole keymap as xkbcomp writes it out.
std::string keymap_dump(const std::string &display) {
    return run("xkbcomp -xkb " + display + " - 2>/dev/null").value_or("");
}

// `n` letters the us layout lacks, from `first` on: Cyrillic, Greek, Armenian.
std::string letters(uint32_t first, int n) {
    std::string out;
    for (uint32_t cp = first; cp < first + static_cast<uint32_t>(n); cp++)
        out += {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
    return out;
}

// Keycodes without symbols, as another program would find them.
std::vector<int> empty_keycodes(Display *dpy) {
    int min_kc, max_kc, per;
    XDisplayKeycodes(dpy, &min_kc, &max_kc);
    KeySym *map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
    std::vector<int> out;
    for (int kc = min_kc; kc <= max_kc; kc++) {
        bool empty = true;
        for (int i = 0; i < per; i++)
            empty &= map[(kc - min_kc) * per + i] == NoSymbol;
        if (empty) out.push_back(kc);
    }
    XFree(map);
    return out;
}

class TerminalText : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<InputServer>("", false);
        ASSERT_TRUE(server_->xvfb.ok());
    }
    // The terminal, then the server with the shipped paste settings (none: the defaults).
    void start(const std::string &layout = "us") {
        ASSERT_TRUE(set_layout(display(), layout)) << "setxkbmap " << layout;
        term_ = std::make_unique<XTerm>(display(), server_->dir);
        if (!term_->ok()) GTEST_SKIP() << term_->why();
        server_->start();
        ASSERT_TRUE(server_->ok()) << server_->log();
        client_ = std::make_unique<SessionPeer>(server_->ports.session);
        ASSERT_TRUE(client_->authorize()) << server_->log();
    }
    void TearDown() override {
        client_.reset();
        if (server_ && server_->server) {
            EXPECT_EQ(server_->server->stop(), 0) << server_->log();
        }
    }
    // Sends the text and waits until the server has performed it.
    void send_text(const std::string &text) {
        ASSERT_TRUE(client_->send_request(T_TEXT, mp_str(text)));
        ASSERT_TRUE(client_->sync()) << server_->log();
    }
    const std::string &display() const { return server_->display(); }
    int pastes() const {
        int n = 0;
        std::string log = server_->log();
        for (size_t at = 0; (at = log.find("clipboard fallback: sending", at)) != std::string::npos;
             at++)
            n++;
        return n;
    }

    std::unique_ptr<InputServer> server_;
    std::unique_ptr<XTerm> term_;
    std::unique_ptr<SessionPeer> client_;
};

// Texts the keymap cannot type go through the clipboard with the default paste key and reach the
// terminal whole: the 2,000-character mixed text, a Russian sentence with more distinct letters
// than there are spare keycodes, and a short one while every spare keycode is taken by another
// program; a text the keymap can type is typed.
TEST_F(TerminalText, PastedAndTypedTextsArriveWhole) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (!term_->ok()) return;
    std::string mixed;
    const std::string pieces[] = {"Grüße, ",       letters(0x410, 32), " ", letters(0x3B1, 20),
                                  " ok 日本語 😀 ", letters(0x561, 10), "\t"};
    while (mixed.size() < 4000)
        for (const std::string &p : pieces)
            mixed += p;
    std::string expected;
    struct Case {
        std::string text;
        bool take_spares; // another program holds every spare keycode
        bool pasted;
    };
    const Case cases[] = {
        {mixed, false, true},
        {"Hello, World! ~", false, false},
        {"Hello пример 7", true, true},
        {"Съешь же ещё этих мягких французских булок, да выпей чаю.", false, true},
    };
    Display *other = XOpenDisplay(display().c_str());
    ASSERT_NE(other, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        if (c.take_spares) {
            KeySym filler = XK_F35;
            for (int kc : empty_keycodes(other))
                XChangeKeyboardMapping(other, kc, 1, &filler, 1);
            XSync(other, False);
        }
        int pasted_before = pastes();
        ASSERT_NO_FATAL_FAILURE(send_text(c.text));
        expected += c.text;
        EXPECT_TRUE(term_->wait_received(expected)) << term_->received() << "\n" << server_->log();
        EXPECT_EQ(pastes() - pasted_before, c.pasted ? 1 : 0);
    }
    XCloseDisplay(other);
}

// With two layouts and the second active, a Latin text is typed with the first group locked for
// it, and the Russian group is active again afterwards; a Russian text with the first active.
TEST_F(TerminalText, CharactersOfAnyLayoutGroupAreTyped) {
    ASSERT_NO_FATAL_FAILURE(start("-layout us,ru"));
    if (!term_->ok()) return;
    Display *dpy = XOpenDisplay(display().c_str());
    ASSERT_NE(dpy, nullptr);
    std::string expected;
    const std::string before = keymap_dump(display());
    for (unsigned group : {1u, 0u}) {
        SCOPED_TRACE(group);
        XkbLockGroup(dpy, XkbUseCoreKbd, group);
        XSync(dpy, False);
        const std::string text =
            group == 1 ? "The quick brown fox jumps over the lazy dog." : "Жук, ёж и щи; ЭХО!";
        ASSERT_NO_FATAL_FAILURE(send_text(text));
        expected += text;
        EXPECT_TRUE(term_->wait_received(expected)) << term_->received() << "\n" << server_->log();
        XkbStateRec state;
        ASSERT_EQ(XkbGetState(dpy, XkbUseCoreKbd, &state), Success);
        EXPECT_EQ(state.locked_group, group);
    }
    XCloseDisplay(dpy);
    EXPECT_EQ(pastes(), 0) << server_->log();
    EXPECT_EQ(keymap_dump(display()), before); // no spare keycode was needed
}

// A spare keycode that another program holds is not taken (and keeps its symbol); once that
// program has cleared it again (as xmodmap and xdotool do), it is lent again.
TEST_F(TerminalText, SpareKeycodesAreFoundAfresh) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (!term_->ok()) return;
    Display *other = XOpenDisplay(display().c_str());
    ASSERT_NE(other, nullptr);
    const std::vector<int> empty = empty_keycodes(other);
    const int spares = static_cast<int>(empty.size());
    ASSERT_GT(spares, 2);
    std::string expected;

    // another program holds one: a text lacking as many characters as there were spare
    // keycodes is pasted whole
    KeySym mine = XK_F34;
    XChangeKeyboardMapping(other, empty[0], 1, &mine, 1);
    XSync(other, False);
    const std::string cyrillic = letters(0x410, spares);
    ASSERT_NO_FATAL_FAILURE(send_text(cyrillic));
    expected += cyrillic;
    EXPECT_TRUE(term_->wait_received(expected)) << term_->received() << "\n" << server_->log();
    EXPECT_EQ(pastes(), 1) << server_->log();
    int per = 0;
    KeySym *syms = XGetKeyboardMapping(other, static_cast<KeyCode>(empty[0]), 1, &per);
    ASSERT_NE(syms, nullptr);
    EXPECT_EQ(syms[0], XK_F34);
    XFree(syms);

    // the other program gives its keycode back
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(other, empty[0], 1, &none, 1);
    XSync(other, False);
    const std::string greek = letters(0x3B1, spares);
    ASSERT_NO_FATAL_FAILURE(send_text(greek));
    expected += greek;
    EXPECT_TRUE(term_->wait_received(expected)) << term_->received() << "\n" << server_->log();
    EXPECT_EQ(pastes(), 1) << server_->log(); // typed
    XCloseDisplay(other);
}

// A layout change between two texts: the keymap is read again before the second, whose
// characters the new layout lacks as well.
TEST_F(TerminalText, ALayoutChangeBetweenTextsIsFollowed) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (!term_->ok()) return;
    std::string expected;
    for (const char *layout : {"de", "fr", "us"}) {
        SCOPED_TRACE(layout);
        ASSERT_NO_FATAL_FAILURE(send_text("Жук "));
        expected += "Жук ";
        ASSERT_TRUE(term_->wait_received(expected)) << term_->received() << "\n" << server_->log();
        ASSERT_TRUE(set_layout(display(), layout));
        ASSERT_NO_FATAL_FAILURE(send_text("Жук"));
        expected += "Жук";
        EXPECT_TRUE(term_->wait_received(expected)) << term_->received() << "\n" << server_->log();
    }
    EXPECT_EQ(pastes(), 0) << server_->log();
}

// Typing with spare keycodes changes no other key (its groups and levels stay as the layout has
// them), binds a text's characters in one keymap change and clears them in one; afterwards the
// keymap is as it was.
TEST_F(TerminalText, SpareBindingsLeaveTheOtherKeysAlone) {
    for (const char *layout : {"de", "us"}) {
        SCOPED_TRACE(layout);
        ASSERT_NO_FATAL_FAILURE(start(layout));
        if (!term_->ok()) return;
        const std::string dump_before = keymap_dump(display());
        std::vector<std::string> before = key_symbols(display());
        ASSERT_FALSE(before.empty());
        KeymapWatch watch(display());
        ASSERT_TRUE(watch.ok());
        const std::string text = "ab " + letters(0x410, 5) + " cd";
        ASSERT_NO_FATAL_FAILURE(send_text(text));
        ASSERT_TRUE(term_->wait_received(text)) << term_->received() << "\n" << server_->log();
        EXPECT_EQ(watch.changes(), 1);
        // every key as it was, and five spare keycodes, empty before, with one letter each
        std::vector<std::string> bound = key_symbols(display());
        std::vector<std::string> kept, added;
        std::set_intersection(bound.begin(), bound.end(), before.begin(), before.end(),
                              std::back_inserter(kept));
        std::set_difference(bound.begin(), bound.end(), before.begin(), before.end(),
                            std::back_inserter(added));
        EXPECT_EQ(kept, before);
        // (xkbcomp writes one of the keycodes without a name only)
        EXPECT_GE(added.size(), 1u);
        for (const std::string &key : added)
            EXPECT_TRUE(matches_regex(key, "^<[A-Z0-9]*> *\\{ *\\[ *U04[0-9A-F]{2} *\\] *$"))
                << key;
        Display *dpy = XOpenDisplay(display().c_str());
        ASSERT_NE(dpy, nullptr);
        for (uint32_t cp = 0x410; cp < 0x415; cp++)
            EXPECT_NE(XKeysymToKeycode(dpy, 0x1000000 | cp), 0) << cp;
        XCloseDisplay(dpy);
        client_.reset();
        EXPECT_EQ(server_->server->stop(), 0) << server_->log();
        EXPECT_EQ(watch.changes(), 2); // the bindings cleared together at the stop
        EXPECT_EQ(keymap_dump(display()), dump_before);
        server_->server.reset();
        term_.reset();
    }
}

// INPUT_GET with a terminal focused sends it no key (Control+A would reach tmux or readline):
// the answer is the selection, empty when there is none, and the clipboard stays as it was. The
// terminal is known with the focus on its window, and with the focus following the pointer into
// a window manager's frame around it.
TEST_F(TerminalText, InputGetSendsATerminalNoKey) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (!term_->ok()) return;
    std::unique_ptr<XClipboardOwner> clipboard =
        x_clipboard_set(display(), "clipboard text, maybe a password");
    ASSERT_TRUE(clipboard);
    struct Case {
        std::string selected; // the user's selection, none when empty
        bool framed;
    };
    const Case cases[] = {{"ls -la ~/Grüße", false}, {"", false}, {"make -j2", true}};
    Display *wm = XOpenDisplay(display().c_str()); // plays the window manager
    ASSERT_TRUE(wm);
    std::string expected;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.selected + (c.framed ? ", in a frame" : ""));
        if (c.framed) {
            Window frame = XCreateSimpleWindow(wm, DefaultRootWindow(wm), 0, 0, 600, 400, 0, 0, 0);
            XMapWindow(wm, frame);
            XAddToSaveSet(wm, term_->window());
            XReparentWindow(wm, term_->window(), frame, 4, 20);
            XWarpPointer(wm, None, term_->window(), 0, 0, 0, 0, 40, 40);
            XSetInputFocus(wm, PointerRoot, RevertToPointerRoot, CurrentTime);
            XSync(wm, False);
        }
        std::unique_ptr<XClipboardOwner> primary;
        if (!c.selected.empty()) {
            primary = x_clipboard_set(display(), c.selected, "PRIMARY");
            ASSERT_TRUE(primary);
        }
        uint32_t index = client_->next_index;
        ASSERT_TRUE(client_->send_request(T_GET));
        std::optional<std::string> answer = client_->read_frame(10s);
        ASSERT_TRUE(answer.has_value()) << server_->log();
        EXPECT_EQ(hex(*answer), hex(frame(client_->uid, T_GET, 2, index, mp_str(c.selected))));
        // the program reads the next text and nothing before it
        ASSERT_NO_FATAL_FAILURE(send_text("ok"));
        expected += "ok";
        EXPECT_TRUE(term_->wait_received(expected)) << term_->received();
        EXPECT_TRUE(clipboard->owner());
    }
    XCloseDisplay(wm);
}

} // namespace
