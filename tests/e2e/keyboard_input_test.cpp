// Keyboard and text requests of an authorized client against the real server posting into a
// private Xvfb: keys with modifiers, typed text, the clipboard paste fallback when the keymap
// has no room for a character, capture of the selected text, and what is refused.
#include "harness/editor.h"
#include "harness/input_server.h"
#include "harness/recorder.h"
#include "harness/x_client.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t T_KEYBOARD = 4, T_TEXT = 5, T_GET = 6, T_CONTROL = 9;
constexpr unsigned MOD_MASKS = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

std::string key_body(int64_t code, int64_t action, int64_t modifiers) {
    return mp_array({mp_int(code), mp_int(action), mp_int(modifiers)});
}

// (keysym, modifier state) of the presses of keys that are not modifiers themselves.
std::vector<std::pair<unsigned long, unsigned>> key_presses(const std::vector<RecordedEvent> &ev) {
    std::vector<std::pair<unsigned long, unsigned>> out;
    for (const RecordedEvent &e : ev)
        if (e.type == KeyPress && !IsModifierKey(e.keysym))
            out.push_back({e.keysym, e.state & MOD_MASKS});
    return out;
}

// Concatenated texts of the key presses.
std::string typed(const std::vector<RecordedEvent> &ev) {
    std::string out;
    for (const RecordedEvent &e : ev)
        if (e.type == KeyPress) out += e.text;
    return out;
}

// Gives every keycode without symbols a symbol nobody types, so that a character the layout
// lacks finds no spare keycode to be typed on. Returns how many were filled.
int fill_empty_keycodes(const std::string &display) {
    Display *dpy = XOpenDisplay(display.c_str());
    if (!dpy) return -1;
    int min_kc, max_kc, per;
    XDisplayKeycodes(dpy, &min_kc, &max_kc);
    KeySym *map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
    int filled = 0;
    for (int kc = min_kc; kc <= max_kc; kc++) {
        KeySym *syms = map + (kc - min_kc) * per;
        bool empty = true;
        for (int i = 0; i < per; i++)
            empty &= syms[i] == NoSymbol;
        if (!empty) continue;
        KeySym filler = XK_F35;
        XChangeKeyboardMapping(dpy, kc, 1, &filler, 1);
        filled++;
    }
    XFree(map);
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return filled;
}

// Owns CLIPBOARD with data under several targets (an image and rich text, no plain text), as an
// image editor or a browser does, until destroyed or another client takes it.
class ImageOwner {
  public:
    ImageOwner(const std::string &display, std::vector<std::pair<std::string, std::string>> data)
        : data_(std::move(data)) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) return;
        window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
        XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
        XSync(dpy_, False);
        if (XGetSelectionOwner(dpy_, clipboard_) != window_) return;
        thread_ = std::thread([this] { serve(); });
    }
    ~ImageOwner() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return thread_.joinable(); }

  private:
    void serve() {
        Atom targets = XInternAtom(dpy_, "TARGETS", False);
        while (!stop_) {
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (ev.type != SelectionRequest) continue;
                const XSelectionRequestEvent &req = ev.xselectionrequest;
                XSelectionEvent n = {};
                n.type = SelectionNotify;
                n.requestor = req.requestor;
                n.selection = req.selection;
                n.target = req.target;
                n.time = req.time;
                Atom prop = req.property ? req.property : req.target;
                if (req.target == targets) {
                    std::vector<Atom> list = {targets};
                    for (const auto &[target, bytes] : data_)
                        list.push_back(XInternAtom(dpy_, target.c_str(), False));
                    XChangeProperty(dpy_, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char *>(list.data()),
                                    static_cast<int>(list.size()));
                    n.property = prop;
                }
                for (const auto &[target, bytes] : data_)
                    if (req.target == XInternAtom(dpy_, target.c_str(), False)) {
                        XChangeProperty(dpy_, req.requestor, prop, req.target, 8, PropModeReplace,
                                        reinterpret_cast<const unsigned char *>(bytes.data()),
                                        static_cast<int>(bytes.size()));
                        n.property = prop;
                    }
                XSendEvent(dpy_, req.requestor, False, 0, reinterpret_cast<XEvent *>(&n));
                XFlush(dpy_);
            }
            pollfd fd = {ConnectionNumber(dpy_), POLLIN, 0};
            poll(&fd, 1, 20);
        }
    }

    std::vector<std::pair<std::string, std::string>> data_;
    Display *dpy_ = nullptr;
    Window window_ = None;
    Atom clipboard_ = None;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// Whether CLIPBOARD has an owner.
bool clipboard_owned(const std::string &display) {
    Display *dpy = XOpenDisplay(display.c_str());
    if (!dpy) return false;
    bool owned = XGetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False)) != None;
    XCloseDisplay(dpy);
    return owned;
}

class KeyboardInput : public ::testing::Test {
  protected:
    void start(const std::string &extra = "") {
        if (!server_) server_ = std::make_unique<InputServer>(extra, false);
        ASSERT_TRUE(server_->xvfb.ok());
        if (server_->server) {
            EXPECT_EQ(server_->server->stop(), 0) << server_->log();
        }
        server_->start(extra);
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

    std::unique_ptr<InputServer> server_;
    std::unique_ptr<SessionPeer> client_;
};

TEST_F(KeyboardInput, KeysArriveWithTheirModifiers) {
    server_ = std::make_unique<InputServer>("", false);
    Recorder rec(server_->display());
    ASSERT_TRUE(rec.ok());
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        int64_t code, modifiers;
        unsigned long keysym;
        unsigned state;
    };
    const Case cases[] = {
        {'a', 0, XK_a, 0},
        {'A', 0, XK_A, ShiftMask}, // Shift implied by the character
        {'A', 1, XK_A, ShiftMask}, // and not pressed twice with the Shift bit
        {'~', 0, XK_asciitilde, ShiftMask},
        {0xE222, 0, XK_Return, 0},
        {0xE300, 0, XK_F1, 0},
        {0xE234, 0, XK_Left, 0},
        {0xE235, 0, XK_Up, 0},
        {0xE236, 0, XK_Right, 0},
        {0xE237, 0, XK_Down, 0},
        {'a', 2, XK_a, ControlMask},
        {0xE236, 1 | 4, XK_Right, ShiftMask | Mod1Mask},
    };
    for (const Case &k : cases)
        ASSERT_TRUE(client_->send_request(T_KEYBOARD, key_body(k.code, 2, k.modifiers)));
    size_t n = std::size(cases);
    EXPECT_TRUE(rec.wait_until([&](const auto &ev) { return key_presses(ev).size() >= n; }, 10000))
        << server_->log();
    rec.wait_quiet(200);
    std::vector<std::pair<unsigned long, unsigned>> expected;
    for (const Case &k : cases)
        expected.push_back({k.keysym, k.state});
    EXPECT_EQ(key_presses(rec.events()), expected);
    // Shift went down once for each of "A", "A" with the Shift bit, "~" and the last key.
    int shift_presses = 0;
    for (const RecordedEvent &e : rec.events_of(KeyPress))
        shift_presses += e.keysym == XK_Shift_L;
    EXPECT_EQ(shift_presses, 4);
    EXPECT_EQ(x_keys_down(server_->display()), std::vector<int>{});
}

// A character goes to the key (and level) that types it in the active layout, modifiers
// included: on German and French layouts, and Control+z with the key that gives z there.
TEST_F(KeyboardInput, CharactersFollowTheKeyboardLayout) {
    server_ = std::make_unique<InputServer>("", false);
    ASSERT_TRUE(server_->xvfb.ok());
    struct Layout {
        const char *name;
        std::string text;
    };
    const Layout layouts[] = {{"de", "zy@ä"}, {"fr", "aqz1"}};
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.name);
        std::string command = "setxkbmap -display " + server_->display() + " " + layout.name;
        if (system((command + " 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "setxkbmap (x11-xkb-utils) cannot set the layout: " << command;
        Recorder rec(server_->display());
        ASSERT_TRUE(rec.ok());
        ASSERT_NO_FATAL_FAILURE(start());
        size_t chars = 0;
        for (const char *c = layout.text.c_str(); *c; chars++) {
            uint32_t cp = static_cast<unsigned char>(*c++);
            if (cp >= 0x80) { // two-byte UTF-8 is all these texts hold
                cp = ((cp & 0x1F) << 6) | (static_cast<unsigned char>(*c++) & 0x3F);
            }
            ASSERT_TRUE(client_->send_request(T_KEYBOARD, key_body(cp, 2, 0)));
        }
        ASSERT_TRUE(client_->send_request(T_KEYBOARD, key_body('z', 2, 2)));
        EXPECT_TRUE(rec.wait_until(
            [&](const auto &ev) { return key_presses(ev).size() >= chars + 1; }, 10000))
            << server_->log();
        rec.wait_quiet(200);
        std::vector<RecordedEvent> presses;
        for (const RecordedEvent &e : rec.events_of(KeyPress))
            if (!IsModifierKey(e.keysym)) presses.push_back(e);
        ASSERT_EQ(presses.size(), chars + 1);
        std::string typed;
        for (size_t i = 0; i < chars; i++)
            typed += presses[i].text;
        EXPECT_EQ(typed, layout.text);
        Display *dpy = XOpenDisplay(server_->display().c_str());
        ASSERT_NE(dpy, nullptr);
        unsigned z_keycode = XKeysymToKeycode(dpy, XK_z);
        XCloseDisplay(dpy);
        EXPECT_EQ(presses[chars].keycode, z_keycode);
        EXPECT_EQ(presses[chars].keysym, XK_z);
        EXPECT_EQ(presses[chars].state & MOD_MASKS, unsigned{ControlMask});
        EXPECT_EQ(x_keys_down(server_->display()), std::vector<int>{});
    }
}

TEST_F(KeyboardInput, TextOfMixedScriptsArrivesExactly) {
    server_ = std::make_unique<InputServer>("", false);
    Recorder rec(server_->display());
    ASSERT_TRUE(rec.ok());
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string text = "Grüße, мир! 日本語 ελληνικά 😀 ok";
    ASSERT_TRUE(client_->send_request(T_TEXT, mp_str(text)));
    EXPECT_TRUE(
        rec.wait_until([&](const auto &ev) { return typed(ev).size() >= text.size(); }, 10000))
        << rec.typed_text() << "\n"
        << server_->log();
    rec.wait_quiet(200);
    EXPECT_EQ(rec.typed_text(), text);
    EXPECT_EQ(server_->log().find("clipboard fallback"), std::string::npos);
}

// A long text (printable ASCII, Shift and plain keys mixed) is typed whole and in order.
TEST_F(KeyboardInput, LongTextArrivesWhole) {
    server_ = std::make_unique<InputServer>("", false);
    Recorder rec(server_->display());
    ASSERT_TRUE(rec.ok());
    ASSERT_NO_FATAL_FAILURE(start());
    std::string text;
    for (uint32_t x = 12345; text.size() + 1 < 20000;) {
        x = x * 1103515245 + 12345;
        text += static_cast<char>(32 + (x >> 16) % 95);
    }
    text += ".";
    ASSERT_TRUE(client_->send_request(T_TEXT, mp_str(text)));
    // The text is worked out only once the last event is the release of a '.'.
    EXPECT_TRUE(rec.wait_until(
        [&](const std::vector<RecordedEvent> &ev) {
            return ev.size() >= 2 * text.size() && ev.back().type == KeyRelease &&
                   ev.back().keysym == XK_period && typed(ev).size() >= text.size();
        },
        120000))
        << rec.typed_text().size() << " of " << text.size() << "\n"
        << server_->log();
    EXPECT_TRUE(rec.typed_text() == text);
}

// A character the layout lacks, with no spare keycode left: typing fails and the configured
// fallback decides what happens; the clipboard holds its previous text again afterwards unless
// the fallback is off, in which case it was never touched.
TEST_F(KeyboardInput, UntypableTextGoesThroughTheClipboardFallback) {
    server_ = std::make_unique<InputServer>("", false);
    ASSERT_TRUE(server_->xvfb.ok());
    ASSERT_GT(fill_empty_keycodes(server_->display()), 0);
    Recorder rec(server_->display());
    ASSERT_TRUE(rec.ok());

    struct Variant {
        std::string config, info;
        std::vector<std::pair<unsigned long, unsigned>> keys; // presses, modifiers included
        bool clipboard_used;
    };
    const Variant variants[] = {
        {"[input]\nclipboard_paste_key = ctrl_v\n",
         "enabled=1, paste_key=Ctrl+V",
         {{XK_Control_L, 0}, {XK_v, ControlMask}},
         true},
        {"", "enabled=1, paste_key=Shift+Insert", {{XK_Shift_L, 0}, {XK_Insert, ShiftMask}}, true},
        {"[input]\nclipboard_fallback = no\nclipboard_paste_key = ctrl_v\n",
         "enabled=0, paste_key=Ctrl+V",
         {},
         false},
    };
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.info);
        ASSERT_NO_FATAL_FAILURE(start(v.config));
        EXPECT_TRUE(
            has_log_line(server_->log(), "DEBUG", "Clipboard helper initialized: " + v.info));
        std::unique_ptr<XClipboardOwner> before =
            x_clipboard_set(server_->display(), "previous clipboard text");
        ASSERT_TRUE(before);
        rec.wait_quiet();
        rec.clear();

        ASSERT_TRUE(client_->send_request(T_TEXT, mp_str("é")));
        ASSERT_TRUE(client_->sync()) << server_->log();
        rec.wait_quiet(200);

        std::vector<std::pair<unsigned long, unsigned>> presses;
        for (const RecordedEvent &e : rec.events_of(KeyPress))
            presses.push_back({e.keysym, e.state & MOD_MASKS});
        EXPECT_EQ(presses, v.keys) << server_->log();
        EXPECT_EQ(rec.events_of(KeyRelease).size(), v.keys.size());
        EXPECT_EQ(x_keys_down(server_->display()), std::vector<int>{});
        EXPECT_EQ(rec.typed_text().find("é"), std::string::npos);

        std::string now;
        EXPECT_TRUE(x_clipboard_get(server_->display(), &now));
        EXPECT_EQ(now, "previous clipboard text");
        // Used: the server took the selection to paste and kept it to put the old text back.
        EXPECT_EQ(before->owner(), !v.clipboard_used);
        EXPECT_EQ(has_log_line(server_->log(), "DEBUG", "Clipboard fallback disabled by config"),
                  !v.clipboard_used);
    }
}

// A text that lacks more characters than the keymap has spare keycodes (here 40 Cyrillic and
// Greek letters) is pasted whole, not typed by re-binding keycodes under an application that
// reads its keys late.
TEST_F(KeyboardInput, TextLackingManyCharactersArrivesWholeInASlowWindow) {
    server_ = std::make_unique<InputServer>("", false);
    ASSERT_TRUE(server_->xvfb.ok());
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<std::string> letters;
    for (uint32_t cp : {0x0410u, 0x03B1u}) // А.. and α..
        for (uint32_t i = 0; i < 20; i++)
            letters.push_back({char(0xC0 | ((cp + i) >> 6)), char(0x80 | ((cp + i) & 0x3F))});
    std::string text;
    for (size_t i = 0; i < 2000; i++)
        text += i % 3 == 2 ? std::string(1, 'a' + i % 26) : letters[i % letters.size()];
    Editor editor(server_->display(), "", -1, 0, 5);
    ASSERT_TRUE(editor.ok());
    ASSERT_TRUE(client_->send_request(T_TEXT, mp_str(text)));
    EXPECT_TRUE(editor.wait_pasted(1, 10000)) << server_->log();
    EXPECT_TRUE(editor.pasted() == std::vector<std::string>{text});
    EXPECT_EQ(editor.typed(), "");
}

TEST_F(KeyboardInput, ClipboardSettingsAreLoggedAtStart) {
    struct Variant {
        std::string input, info;
    };
    const Variant variants[] = {
        {"clipboard_fallback = 1\n", "enabled=1, paste_key=Shift+Insert"},
        {"clipboard_fallback = on\nclipboard_paste_key = ctrl_v\n", "enabled=1, paste_key=Ctrl+V"},
        {"clipboard_fallback = yes\nclipboard_paste_key = CTRL_V\n",
         "enabled=1, paste_key=Shift+Insert"},
        {"clipboard_fallback = TRUE\n", "enabled=1, paste_key=Shift+Insert"},
        {"clipboard_fallback = off\n", "enabled=0, paste_key=Shift+Insert"},
        {"clipboard_fallback = enabled\nclipboard_paste_key = shift_insert\n",
         "enabled=0, paste_key=Shift+Insert"},
    };
    for (const Variant &v : variants) {
        TempDir dir;
        ServerProcess server(
            dir, server_config_text(free_server_ports(), "DEBUG", "[input]\n" + v.input));
        EXPECT_TRUE(server.wait_for_log("Clipboard helper initialized")) << server.log();
        EXPECT_TRUE(has_log_line(server.log(), "DEBUG", "Clipboard helper initialized: " + v.info))
            << v.input << server.log();
        EXPECT_EQ(server.stop(), 0);
    }
}

// INPUT_GET copies with Ctrl+Insert (never Ctrl+C) and answers what the editor copied, even
// 150 ms late; an editor that never copies gives an empty answer, never the older clipboard text
// another client holds; that text is on the clipboard again afterwards in both cases.
TEST_F(KeyboardInput, InputGetAnswersTheSelectionNeverOlderText) {
    server_ = std::make_unique<InputServer>("", false);
    ASSERT_TRUE(server_->xvfb.ok());
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string text = "Grüße aus dem Editor ✓";
    for (int copy_delay : {150, -1}) {
        SCOPED_TRACE(copy_delay);
        std::unique_ptr<XClipboardOwner> older =
            x_clipboard_set(server_->display(), "older clipboard text, maybe a password");
        ASSERT_TRUE(older);
        Editor editor(server_->display(), text, copy_delay);
        ASSERT_TRUE(editor.ok());
        uint32_t index = client_->next_index;
        size_t log_from = server_->log().size();
        ASSERT_TRUE(client_->send_request(T_GET));
        std::optional<std::string> answer = client_->read_frame(10s);
        ASSERT_TRUE(answer.has_value()) << server_->log();
        const std::string expected_text = copy_delay >= 0 ? text : "";
        EXPECT_EQ(hex(*answer), hex(frame(client_->uid, T_GET, 2, index, mp_str(expected_text))));
        EXPECT_EQ(has_log_line(server_->log().substr(log_from), "INFO",
                               "INPUT_GET: no application copied a selection"),
                  copy_delay < 0);

        std::vector<std::tuple<int, unsigned long, unsigned>> keys;
        for (const Editor::Key &k : editor.keys())
            keys.push_back({k.type, k.keysym, k.state & MOD_MASKS});
        const std::vector<std::tuple<int, unsigned long, unsigned>> expected = {
            {KeyPress, XK_Control_L, 0},          {KeyPress, XK_a, ControlMask},
            {KeyRelease, XK_a, ControlMask},      {KeyPress, XK_Insert, ControlMask},
            {KeyRelease, XK_Insert, ControlMask}, {KeyRelease, XK_Control_L, ControlMask}};
        EXPECT_EQ(keys, expected);
        EXPECT_EQ(editor.clicks(), 1);
        EXPECT_EQ(x_keys_down(server_->display()), std::vector<int>{});
        std::string now;
        EXPECT_TRUE(x_clipboard_get(server_->display(), &now));
        EXPECT_EQ(now, "older clipboard text, maybe a password");
    }
}

// The paste fallback keeps the text on the clipboard until the application fetched it, here
// 150 ms after the paste key: from CLIPBOARD after Ctrl+V, from PRIMARY after Shift+Insert (the
// default, as a terminal pastes). Both selections have their earlier texts again afterwards.
TEST_F(KeyboardInput, PasteReachesAnApplicationThatFetchesLate) {
    server_ = std::make_unique<InputServer>("", false);
    ASSERT_TRUE(server_->xvfb.ok());
    ASSERT_GT(fill_empty_keycodes(server_->display()), 0);
    for (const char *config : {"[input]\nclipboard_paste_key = ctrl_v\n", ""}) {
        SCOPED_TRACE(config);
        ASSERT_NO_FATAL_FAILURE(start(config));
        std::unique_ptr<XClipboardOwner> clipboard =
            x_clipboard_set(server_->display(), "previous clipboard text");
        std::unique_ptr<XClipboardOwner> primary =
            x_clipboard_set(server_->display(), "previous primary text", "PRIMARY");
        ASSERT_TRUE(clipboard && primary);
        Editor editor(server_->display(), "", -1, 150);
        ASSERT_TRUE(editor.ok());
        // no spare keycode for "Ж": the text is pasted whole, nothing of it typed
        ASSERT_TRUE(client_->send_request(T_TEXT, mp_str("Hello Жук")));
        ASSERT_TRUE(client_->send_request(T_CONTROL, mp_array({mp_int(0), mp_int(0)})));
        ASSERT_TRUE(client_->read_frame(10s).has_value()) << server_->log();
        EXPECT_TRUE(editor.wait_pasted(1));
        EXPECT_EQ(editor.pasted(), std::vector<std::string>{"Hello Жук"}) << server_->log();
        EXPECT_EQ(editor.typed(), "");
        std::string now;
        EXPECT_TRUE(x_clipboard_get(server_->display(), &now));
        EXPECT_EQ(now, "previous clipboard text");
        EXPECT_TRUE(x_clipboard_get(server_->display(), &now, 5000, "UTF8_STRING", "PRIMARY"));
        EXPECT_EQ(now, "previous primary text");
        EXPECT_EQ(x_keys_down(server_->display()), std::vector<int>{});
    }
}

// The clipboard is borrowed, never damaged: after a paste and after INPUT_GET an image and rich
// text on it are there again with their bytes, and a clipboard that had no owner has none again.
TEST_F(KeyboardInput, PasteAndInputGetPutTheClipboardBackAsItWas) {
    server_ = std::make_unique<InputServer>("", false);
    ASSERT_TRUE(server_->xvfb.ok());
    ASSERT_GT(fill_empty_keycodes(server_->display()), 0); // "é" is pasted
    ASSERT_NO_FATAL_FAILURE(start());
    std::string png = "\x89PNG\r\n\x1a\n";
    for (int i = 0; i < 200000; i++)
        png += static_cast<char>((i * 7919) >> 3); // NULs and high bytes among them
    const std::vector<std::pair<std::string, std::string>> image = {
        {"image/png", png}, {"text/html", "<img src=\"x.png\"> ü"}};
    for (bool input_get : {false, true}) {
        for (bool empty : {false, true}) {
            SCOPED_TRACE(testing::Message() << (input_get ? "INPUT_GET" : "paste")
                                            << (empty ? ", empty clipboard" : ", image"));
            std::unique_ptr<ImageOwner> owner;
            if (!empty) {
                owner = std::make_unique<ImageOwner>(server_->display(), image);
                ASSERT_TRUE(owner->ok());
            } else {
                // the server holds what it put back last: an owner that takes it and quits
                // leaves the clipboard without one
                ASSERT_TRUE(x_clipboard_set(server_->display(), "gone"));
                ASSERT_FALSE(clipboard_owned(server_->display()));
            }
            Editor editor(server_->display(), "selected", 0);
            ASSERT_TRUE(editor.ok());
            if (input_get) {
                ASSERT_TRUE(client_->send_request(T_GET));
                ASSERT_TRUE(client_->read_frame(10s).has_value()) << server_->log();
            } else {
                ASSERT_TRUE(client_->send_request(T_TEXT, mp_str("é")));
                ASSERT_TRUE(client_->sync()) << server_->log();
                EXPECT_EQ(editor.pasted(), std::vector<std::string>{"é"});
            }
            if (empty) {
                EXPECT_FALSE(clipboard_owned(server_->display()));
                continue;
            }
            for (const auto &[target, bytes] : image) {
                std::string now;
                EXPECT_TRUE(x_clipboard_get(server_->display(), &now, 5000, target.c_str()))
                    << target;
                EXPECT_TRUE(now == bytes) << target << ": " << now.size() << " bytes";
            }
            std::string text;
            EXPECT_FALSE(x_clipboard_get(server_->display(), &text, 2000)); // no text appeared
        }
    }
}

TEST_F(KeyboardInput, RefusedKeysAreLoggedAndPostNothing) {
    server_ = std::make_unique<InputServer>("", false);
    Recorder rec(server_->display());
    ASSERT_TRUE(rec.ok());
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        std::string body, line;
    };
    const Case cases[] = {
        {key_body('a', 3, 0), "Invalid key op (ZU): 3"},
        {key_body('a', -1, 2), "Invalid key op (ZU): -1"},
        {key_body(0xE245, 2, 0), "Unknown ZU key code: 0xE245"},
        {key_body(0xE410, 2, 0), "Unknown ZU key code: 0xE410"},
        {key_body(0x1B, 2, 0), "Unknown ZU key code: 0x1B"},
        {key_body(-5, 2, 0), "Unknown ZU key code: 0xFFFFFFFB"},
        {key_body(0xD800, 2, 0), "Keyboard input failed: error -3"},
        {"", "Invalid key click event or parameters"},
    };
    for (const Case &k : cases)
        ASSERT_TRUE(client_->send_request(T_KEYBOARD, k.body));
    ASSERT_TRUE(client_->send_request(T_TEXT, ""));                      // no text at all
    ASSERT_TRUE(client_->send_request(T_TEXT, mp_str("")));              // nothing to type
    ASSERT_TRUE(client_->send_request(T_KEYBOARD, key_body('z', 2, 0))); // the marker
    ASSERT_TRUE(rec.wait_until([](const auto &ev) { return count_of(ev, KeyRelease) >= 1; }))
        << server_->log();
    rec.wait_quiet(200);
    std::string log = server_->log();
    for (const Case &k : cases)
        EXPECT_TRUE(has_log_line(log, "ERROR", k.line)) << k.line;
    EXPECT_EQ(key_presses(rec.events()),
              (std::vector<std::pair<unsigned long, unsigned>>{{XK_z, 0}}));
    EXPECT_EQ(rec.events_of(KeyPress).size(), 1u);
    EXPECT_EQ(log.find("clipboard fallback"), std::string::npos);
}

} // namespace
