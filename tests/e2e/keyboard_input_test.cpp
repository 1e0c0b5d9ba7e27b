// Keyboard and text requests of an authorized client against the real server posting into a
// private Xvfb: keys with modifiers, typed text, the clipboard paste fallback when the keymap
// has no room for a character, capture of the selected text, and what is refused.
#include "harness/input_server.h"
#include "harness/recorder.h"
#include "harness/x_client.h"

#include <gtest/gtest.h>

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

// Keycodes that are down on the display now.
std::vector<int> keys_down(const std::string &display) {
    std::vector<int> down;
    Display *dpy = XOpenDisplay(display.c_str());
    if (!dpy) return {-1};
    char map[32];
    XQueryKeymap(dpy, map);
    for (int kc = 0; kc < 256; kc++)
        if (map[kc / 8] & (1 << (kc % 8))) down.push_back(kc);
    XCloseDisplay(dpy);
    return down;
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

// A window that behaves like a text editor for the capture test: it holds the input focus and
// a text; Ctrl+A selects the text, Ctrl+C with a selection puts it on CLIPBOARD, a click drops
// the selection. It owns CLIPBOARD from the start (with an older text), so a request for the
// clipboard is answered after the keys that came before it.
class Editor {
  public:
    struct Key {
        int type;
        unsigned long keysym;
        unsigned state;
    };

    Editor(const std::string &display, std::string text) : text_(std::move(text)) {
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) return;
        int screen = DefaultScreen(dpy_);
        XSetWindowAttributes attrs;
        attrs.override_redirect = True;
        attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                           StructureNotifyMask | FocusChangeMask;
        window_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), 0, 0, DisplayWidth(dpy_, screen),
                                DisplayHeight(dpy_, screen), 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
        clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
        XMapRaised(dpy_, window_);
        XEvent ev;
        if (!wait_for(MapNotify, &ev)) return;
        XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
        if (!wait_for(FocusIn, &ev)) return;
        XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
        if (XGetSelectionOwner(dpy_, clipboard_) != window_) return;
        XSync(dpy_, False);
        ok_ = true;
        thread_ = std::thread([this] { run(); });
    }

    ~Editor() {
        if (thread_.joinable()) {
            stop_ = true;
            char b = 1;
            (void)!write(wake_[1], &b, 1);
            thread_.join();
        }
        if (dpy_) XCloseDisplay(dpy_);
        for (int fd : wake_)
            if (fd >= 0) close(fd);
    }

    bool ok() const { return ok_; }
    std::vector<Key> keys() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return keys_;
    }
    int clicks() const { return clicks_; }

  private:
    bool wait_for(int type, XEvent *ev) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (XCheckTypedWindowEvent(dpy_, window_, type, ev)) return true;
            pollfd p = {ConnectionNumber(dpy_), POLLIN, 0};
            poll(&p, 1, 20);
        }
        return false;
    }

    void on_key(XKeyEvent &key, int type) {
        KeySym sym = XLookupKeysym(&key, 0);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            keys_.push_back({type, sym, key.state});
        }
        if (type != KeyPress || !(key.state & ControlMask)) return;
        if (sym == XK_a) selected_ = true;
        if (sym == XK_c && selected_) {
            clip_ = text_;
            XSetSelectionOwner(dpy_, clipboard_, window_, key.time);
        }
    }

    void run() {
        while (!stop_) {
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (ev.type == KeyPress || ev.type == KeyRelease) on_key(ev.xkey, ev.type);
                if (ev.type == ButtonPress) {
                    selected_ = false;
                    clicks_++;
                }
                if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
                if (ev.type == SelectionRequest)
                    x_answer_selection_request(dpy_, ev.xselectionrequest, clip_);
            }
            XFlush(dpy_);
            pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            poll(fds, 2, 1000);
        }
    }

    Display *dpy_ = nullptr;
    Window window_ = None;
    Atom clipboard_ = None;
    std::string text_;
    std::string clip_ = "older clipboard text";
    bool selected_ = false;
    bool ok_ = false;
    std::atomic<int> clicks_{0};
    std::atomic<bool> stop_{false};
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Key> keys_;
};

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
    EXPECT_EQ(keys_down(server_->display()), std::vector<int>{});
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
        // No Insert key here: Shift goes down and up around a refused key.
        {"", "enabled=1, paste_key=Shift+Insert", {{XK_Shift_L, 0}}, true},
        {"[input]\nclipboard_fallback = no\nclipboard_paste_key = ctrl_v\n",
         "enabled=0, paste_key=Ctrl+V",
         {},
         false},
    };
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.info);
        ASSERT_NO_FATAL_FAILURE(start(v.config));
        EXPECT_TRUE(
            has_log_line(server_->log(), "INFO", "Clipboard helper initialized: " + v.info));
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
        EXPECT_EQ(keys_down(server_->display()), std::vector<int>{});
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

TEST_F(KeyboardInput, ClipboardSettingsAreLoggedAtStart) {
    struct Variant {
        std::string input, info;
    };
    const Variant variants[] = {
        {"clipboard_fallback = 1\n", "enabled=1, paste_key=Shift+Insert"},
        {"clipboard_fallback = on\nclipboard_paste_key = ctrl_v\n", "enabled=1, paste_key=Ctrl+V"},
        {"clipboard_fallback = yes\nclipboard_paste_key = CTRL_V\n",
         "enabled=1, paste_key=Shift+Insert"},
        {"clipboard_fallback = TRUE\n", "enabled=0, paste_key=Shift+Insert"},
        {"clipboard_fallback = enabled\nclipboard_paste_key = shift_insert\n",
         "enabled=0, paste_key=Shift+Insert"},
    };
    for (const Variant &v : variants) {
        TempDir dir;
        ServerProcess server(
            dir, server_config_text(free_server_ports(), "INFO", "[input]\n" + v.input));
        EXPECT_TRUE(server.wait_for_log("Clipboard helper initialized")) << server.log();
        EXPECT_TRUE(has_log_line(server.log(), "INFO", "Clipboard helper initialized: " + v.info))
            << v.input << server.log();
        EXPECT_EQ(server.stop(), 0);
    }
}

TEST_F(KeyboardInput, InputGetAnswersWithTheSelectedText) {
    server_ = std::make_unique<InputServer>("", false);
    const std::string text = "Grüße aus dem Editor ✓";
    Editor editor(server_->display(), text);
    ASSERT_TRUE(editor.ok());
    ASSERT_NO_FATAL_FAILURE(start());

    uint32_t index = client_->next_index;
    ASSERT_TRUE(client_->send_request(T_GET));
    std::optional<std::string> answer = client_->read_frame(10s);
    ASSERT_TRUE(answer.has_value()) << server_->log();
    EXPECT_EQ(hex(*answer), hex(frame(client_->uid, T_GET, 2, index, mp_str(text))));

    // Control around "a" and "c", released before the click; nothing left down.
    std::vector<std::tuple<int, unsigned long, unsigned>> keys;
    for (const Editor::Key &k : editor.keys())
        keys.push_back({k.type, k.keysym, k.state & MOD_MASKS});
    const std::vector<std::tuple<int, unsigned long, unsigned>> expected = {
        {KeyPress, XK_Control_L, 0},     {KeyPress, XK_a, ControlMask},
        {KeyRelease, XK_a, ControlMask}, {KeyPress, XK_c, ControlMask},
        {KeyRelease, XK_c, ControlMask}, {KeyRelease, XK_Control_L, ControlMask}};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(editor.clicks(), 1);
    EXPECT_EQ(keys_down(server_->display()), std::vector<int>{});
    // The clipboard keeps the captured text.
    std::string now;
    EXPECT_TRUE(x_clipboard_get(server_->display(), &now));
    EXPECT_EQ(now, text);
}

TEST_F(KeyboardInput, InputGetWithoutClipboardTextIsNotAnswered) {
    server_ = std::make_unique<InputServer>("", false);
    Recorder rec(server_->display());
    ASSERT_TRUE(rec.ok());
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(client_->send_request(T_GET));
    // Performed in turn after the capture, and answered first: the capture was not answered.
    uint32_t after = client_->next_index;
    ASSERT_TRUE(client_->send_request(T_CONTROL, mp_array({mp_int(0), mp_int(0)})));
    std::optional<std::string> answer = client_->read_frame(10s);
    ASSERT_TRUE(answer.has_value()) << server_->log();
    EXPECT_EQ(hex(*answer), hex(frame(client_->uid, T_CONTROL, 2, after)));
    rec.wait_quiet();
    EXPECT_EQ(rec.events_of(KeyRelease).size(), 3u); // Control, "a", "c"
    EXPECT_EQ(keys_down(server_->display()), std::vector<int>{});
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
