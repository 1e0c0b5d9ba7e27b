// The wlroots backend on headless sway, with the project's Wayland test client as the focused
// window: pointer motion, buttons and wheel, keys with their modifiers, text of any script and
// the selection's capture through the real server, and absolute motion and the clipboard (both
// ways with wl-copy/wl-paste) through the library in this process.
#include "harness/server_process.h"
#include "harness/wayland_session.h"
#include "harness/wire.h"
#include "harness/wl_recorder.h"
#include "native_input.h"

#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace {

// The server's start in a compositor session asks the compositor which backend fits, which a
// loaded machine under a sanitizer has been seen to stretch to seconds.
constexpr std::chrono::seconds START_TIMEOUT{60};

constexpr uint32_t T_MOVE = 1, T_CLICK = 2, T_SCROLL = 3, T_KEYBOARD = 4, T_TEXT = 5, T_GET = 6,
                   T_STOP = 8;

// The last pointer position the client saw, rounded.
std::pair<int, int> rounded(const std::optional<std::pair<double, double>> &p) {
    if (!p) return {-1, -1};
    return {static_cast<int>(std::lround(p->first)), static_cast<int>(std::lround(p->second))};
}

class WlrootsInput : public ::testing::Test {
  protected:
    void SetUp() override {
        wl_ = std::make_unique<WaylandSession>(Compositor::SWAY);
        if (!wl_->ok()) GTEST_SKIP() << wl_->why();
        // The client's own devices give the window the focus from the start, and the pointer
        // events whatever the server's devices do.
        rec_ = std::make_unique<WlRecorder>(*wl_, true);
        ASSERT_TRUE(rec_->ok()) << rec_->error() << "\n" << wl_->log();
        ASSERT_TRUE(rec_->wait_focus()) << rec_->error();
    }

    void TearDown() override {
        client_.reset();
        if (server_) {
            EXPECT_EQ(server_->stop(), 0) << server_->log();
        }
        server_.reset();
        rec_.reset();
        wl_.reset();
    }

    void start_server() {
        ports_ = free_server_ports();
        server_ =
            wl_->start_server(server_config_text(ports_, "TRACE", "[input]\nbackend = auto\n"),
                              {{"ZU_INPUT_BACKEND", ""}});
        ASSERT_TRUE(server_->wait_for_log("Session server listening on", START_TIMEOUT))
            << server_->log();
        client_ = std::make_unique<SessionPeer>(ports_.session);
        ASSERT_TRUE(client_->authorize()) << server_->log();
    }

    // Runs f on a thread of its own with the library pointed at the session, as the server
    // would be; the thread's synthesiser and clipboard end with it.
    void in_session(const std::function<void()> &f) {
        for (const auto &[name, value] : wl_->env())
            if (name == "WAYLAND_DISPLAY" || name == "XDG_RUNTIME_DIR")
                setenv(name.c_str(), value.c_str(), 1);
        setenv("ZU_INPUT_BACKEND", "wlroots", 1);
        std::thread(f).join();
        unsetenv("ZU_INPUT_BACKEND");
        unsetenv("WAYLAND_DISPLAY");
    }

    // The recorded events, one a line, for failure messages.
    std::string events_text() {
        std::string out = "\nevents:";
        for (const WlEvent &e : rec_->events()) {
            out += "\n  " + e.name;
            for (const std::string &a : e.args)
                out += " " + a;
        }
        return out;
    }

    bool wait_pointer(std::pair<int, int> at) {
        return rec_->wait_until(
                   [&](const std::vector<WlEvent> &ev) { return rounded(pointer_of(ev)) == at; },
                   10000) ||
               rounded(rec_->pointer()) == at;
    }

    std::unique_ptr<WaylandSession> wl_;
    std::unique_ptr<WlRecorder> rec_;
    ServerPorts ports_{};
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<SessionPeer> client_;
};

TEST_F(WlrootsInput, AbsoluteAndRelativeMotionLandExactly) {
    // Absolute through the library, corners included.
    in_session([&] {
        for (auto [x, y] : {std::pair{400, 300}, {0, 0}, {1279, 799}, {640, 400}}) {
            ASSERT_EQ(ni_move_mouse(x, y, NI_ABSOLUTE), 0);
            EXPECT_TRUE(wait_pointer({x, y})) << "expected " << x << "," << y << events_text();
        }
    });
    // Relative through the server: steps slow enough that the motion filter's gain is 1, apart
    // enough that the throttle lets each out at once.
    ASSERT_NO_FATAL_FAILURE(start_server());
    ASSERT_TRUE(client_->send_request(T_STOP));
    std::pair<int, int> at = {640, 400};
    for (auto [dx, dy] : {std::pair{300, 0}, {0, 300}, {-300, 0}, {100, -100}, {0, -200}}) {
        ASSERT_TRUE(client_->send_request(T_MOVE, mp_array({mp_int(dx), mp_int(dy)})));
        at = {at.first + dx / 100, at.second + dy / 100};
        EXPECT_TRUE(wait_pointer(at))
            << "expected " << at.first << "," << at.second << " got "
            << rounded(rec_->pointer()).first << "," << rounded(rec_->pointer()).second << "\n"
            << server_->log();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(server_->log().find("Input backend: wlroots (WAYLAND_DISPLAY="), std::string::npos)
        << server_->log();
}

TEST_F(WlrootsInput, ClicksAndWheelArrive) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    // The window gets the pointer focus when sway next places the cursor, which a slow start
    // can leave until after the first click; a one-pixel move first gives it the focus.
    ASSERT_TRUE(client_->send_request(T_MOVE, mp_array({mp_int(100), mp_int(0)})));
    ASSERT_TRUE(rec_->wait_until([](const auto &ev) { return count_of(ev, "enter") >= 1; }))
        << server_->log() << events_text();
    // Left click, right press and release, wheel one line down and one left.
    for (auto [b, op] : {std::pair{0, 2}, {1, 0}, {1, 1}})
        ASSERT_TRUE(client_->send_request(T_CLICK, mp_array({mp_int(b), mp_int(op)})));
    ASSERT_TRUE(client_->send_request(T_SCROLL, mp_array({mp_int(1), mp_int(1)})));
    ASSERT_TRUE(client_->send_request(T_SCROLL, mp_array({mp_int(1), mp_int(2)})));
    ASSERT_TRUE(rec_->wait_until([](const auto &ev) { return count_of(ev, "discrete") >= 2; }))
        << server_->log() << events_text();
    rec_->wait_quiet();
    std::vector<std::string> seen;
    for (const WlEvent &e : rec_->events())
        if (e.name == "button" || e.name == "discrete")
            seen.push_back(e.name + " " + e.args[0] + " " + e.args[1]);
    const std::vector<std::string> expected = {"button 272 1", "button 272 0", "button 273 1",
                                               "button 273 0", "discrete 0 1", "discrete 1 -1"};
    EXPECT_EQ(seen, expected) << server_->log() << events_text();
}

TEST_F(WlrootsInput, KeysArriveWithTheirKeysymsAndModifiers) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    struct Case {
        int64_t code, modifiers;
        uint32_t keysym;
        int mods;
    };
    const Case cases[] = {
        {'a', 0, XKB_KEY_a, 0},           {'A', 0, XKB_KEY_A, WL_MOD_SHIFT},
        {0xE222, 0, XKB_KEY_Return, 0},   {0xE300, 0, XKB_KEY_F1, 0},
        {'a', 2, XKB_KEY_a, WL_MOD_CTRL},
    };
    for (const Case &k : cases)
        ASSERT_TRUE(client_->send_request(
            T_KEYBOARD, mp_array({mp_int(k.code), mp_int(2), mp_int(k.modifiers)})));
    auto presses = [](const std::vector<WlKey> &keys) {
        std::vector<std::pair<uint32_t, int>> out;
        for (const WlKey &k : keys)
            if (k.pressed && k.keysym != XKB_KEY_Shift_L && k.keysym != XKB_KEY_Control_L)
                out.push_back({k.keysym, k.mods});
        return out;
    };
    EXPECT_TRUE(rec_->wait_until([&](const auto &ev) {
        return presses(keys_of(ev)).size() >= std::size(cases);
    })) << server_->log();
    rec_->wait_quiet();
    std::vector<std::pair<uint32_t, int>> expected;
    for (const Case &k : cases)
        expected.push_back({k.keysym, k.mods});
    EXPECT_EQ(presses(rec_->keys()), expected);
    // Every key that went down came up.
    int balance = 0;
    for (const WlKey &k : rec_->keys())
        balance += k.pressed ? 1 : -1;
    EXPECT_EQ(balance, 0);
}

TEST_F(WlrootsInput, TextOfMixedScriptsArrivesExactly) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    const std::string text = "Grüße, мир! 日本語 ελληνικά 😀 ok\tÉ~";
    ASSERT_TRUE(client_->send_request(T_TEXT, mp_str(text)));
    EXPECT_TRUE(
        rec_->wait_until([&](const auto &ev) { return typed_of(ev).size() >= text.size(); }, 10000))
        << rec_->typed_text() << "\n"
        << server_->log();
    rec_->wait_quiet();
    EXPECT_EQ(rec_->typed_text(), text);
    EXPECT_EQ(server_->log().find("clipboard fallback"), std::string::npos);
}

TEST_F(WlrootsInput, ClipboardRoundTripsWithWlCopyAndWlPaste) {
    const std::string text = "ünïcödé 日本";
    // The library's clipboard lives with its thread: read it while it still serves.
    WaylandSession::Output pasted;
    in_session([&] {
        ASSERT_EQ(ni_clipboard_set(text.c_str()), 0);
        pasted = wl_->run({"/usr/bin/wl-paste", "--no-newline"});
    });
    EXPECT_EQ(pasted.status, 0) << wl_->log();
    EXPECT_EQ(pasted.out, text);

    const std::string back = "zurück 日本 ✓";
    ASSERT_EQ(wl_->run({"/usr/bin/wl-copy", back}).status, 0);
    std::string got;
    long changes = -1;
    in_session([&] {
        changes = ni_clipboard_change_count();
        for (int i = 0; i < 50 && got != back; i++) {
            char *s = ni_clipboard_get();
            got = s ? s : "";
            ni_free_string(s);
            if (got != back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(got, back);
}

TEST_F(WlrootsInput, ClipboardCountsChangesAndFetches) {
    in_session([&] {
        long before = ni_clipboard_change_count();
        ASSERT_EQ(before, 0);
        // Nobody reads: not fetched in time, the text stays.
        ASSERT_EQ(ni_clipboard_set_wait_fetch("first", 100), 1);
        EXPECT_EQ(ni_clipboard_change_count(), 0) << "our own text counted as a change";
        WaylandSession::Output read = wl_->run({"/usr/bin/wl-paste", "--no-newline"});
        EXPECT_EQ(read.out, "first");
        // The same text again counts the read that happened since.
        EXPECT_EQ(ni_clipboard_set_wait_fetch("first", 100), 0);
        // Another application takes the clipboard.
        std::thread copier([&] { wl_->run({"/usr/bin/wl-copy", "theirs"}); });
        EXPECT_EQ(ni_clipboard_wait_change(before, 5000), 0);
        copier.join();
        EXPECT_EQ(ni_clipboard_change_count(), 1);
        EXPECT_EQ(ni_clipboard_wait_change(1, 50), 1);
    });
}

// A paste through the library borrows both selections: while it waits for the application both
// hold the text; afterwards the primary selection has the user's text again and the clipboard
// the image it held, byte for byte.
TEST_F(WlrootsInput, APasteGivesBothSelectionsBack) {
    std::string png = "\x89PNG\r\n\x1a\n";
    for (int i = 0; i < 200000; i++)
        png += static_cast<char>((i * 7919) >> 3);
    ASSERT_EQ(wl_->run({"/usr/bin/wl-copy", "--type", "image/png"}, png).status, 0) << wl_->log();
    ASSERT_EQ(wl_->run({"/usr/bin/wl-copy", "--primary", "selected"}).status, 0) << wl_->log();
    WaylandSession::Output clipboard, primary, image, selected;
    in_session([&] {
        ni_clipboard_content_ptr saved(ni_clipboard_save());
        ASSERT_TRUE(saved);
        ASSERT_EQ(ni_clipboard_set_wait_fetch("pasted", 0), 1);
        clipboard = wl_->run({"/usr/bin/wl-paste", "--no-newline"});
        primary = wl_->run({"/usr/bin/wl-paste", "--primary", "--no-newline"});
        EXPECT_EQ(ni_clipboard_set_wait_fetch("pasted", 1000), 0); // read since
        ASSERT_EQ(ni_clipboard_restore(saved.get()), 0);
        // both go back once the readers of the text have had their time to see its end
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            image = wl_->run({"/usr/bin/wl-paste", "--type", "image/png"}, "", 10000);
            selected = wl_->run({"/usr/bin/wl-paste", "--primary", "--no-newline"});
            if (image.out == png && selected.out == "selected") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
    });
    EXPECT_EQ(clipboard.out, "pasted");
    EXPECT_EQ(primary.out, "pasted");
    EXPECT_EQ(image.status, 0);
    EXPECT_TRUE(image.out == png) << image.out.size() << " bytes";
    EXPECT_EQ(selected.out, "selected");
}

// INPUT_GET copies with Control+Insert, waits for the window's copy and answers it; the text the
// clipboard held before is put back afterwards.
TEST_F(WlrootsInput, InputGetCapturesTheSelectedText) {
    const std::string older = "older text", text = "sélection 選択";
    ASSERT_TRUE(rec_->copy(older));
    ASSERT_TRUE(rec_->select(text));
    ASSERT_NO_FATAL_FAILURE(start_server());
    uint32_t index = client_->next_index;
    ASSERT_TRUE(client_->send_request(T_GET));
    std::optional<std::string> answer = client_->read_frame(10s);
    ASSERT_TRUE(answer.has_value()) << server_->log();
    EXPECT_EQ(hex(*answer), hex(frame(client_->uid, T_GET, 2, index, mp_str(text))))
        << server_->log() << events_text();
    EXPECT_EQ(count_of(rec_->events(), "key-copied"), 1);
    for (const WlKey &k : rec_->keys())
        EXPECT_FALSE(k.pressed && (k.mods & WL_MOD_CTRL) &&
                     (k.keysym == XKB_KEY_c || k.keysym == XKB_KEY_C))
            << "Control+C pressed";
    // The window learns of the restored clipboard by an event of its own: read until it has.
    std::optional<std::string> after;
    for (int i = 0; i < 50 && after != older; i++) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = rec_->paste();
    }
    EXPECT_EQ(after, std::optional<std::string>(older));
}

// INPUT_GET borrows the clipboard through data control: an image on it (with NULs among its
// bytes) is there again afterwards, byte for byte, and an empty one is empty again.
TEST_F(WlrootsInput, InputGetPutsAnImageOrAnEmptyClipboardBack) {
    std::string png = "\x89PNG\r\n\x1a\n";
    for (int i = 0; i < 200000; i++)
        png += static_cast<char>((i * 7919) >> 3);
    ASSERT_NO_FATAL_FAILURE(start_server());
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty clipboard" : "image");
        if (empty)
            ASSERT_EQ(wl_->run({"/usr/bin/wl-copy", "--clear"}).status, 0) << wl_->log();
        else
            ASSERT_EQ(wl_->run({"/usr/bin/wl-copy", "--type", "image/png"}, png).status, 0)
                << wl_->log();
        const std::string text = empty ? "vide" : "bild";
        ASSERT_TRUE(rec_->select(text));
        uint32_t index = client_->next_index;
        ASSERT_TRUE(client_->send_request(T_GET));
        std::optional<std::string> answer = client_->read_frame(10s);
        ASSERT_TRUE(answer.has_value()) << server_->log();
        EXPECT_EQ(hex(*answer), hex(frame(client_->uid, T_GET, 2, index, mp_str(text))))
            << server_->log() << events_text();
        if (empty) {
            WaylandSession::Output read = wl_->run({"/usr/bin/wl-paste", "--list-types"});
            EXPECT_NE(read.status, 0) << "types offered:\n" << read.out;
            continue;
        }
        WaylandSession::Output read =
            wl_->run({"/usr/bin/wl-paste", "--type", "image/png"}, "", 10000);
        EXPECT_EQ(read.status, 0);
        EXPECT_TRUE(read.out == png) << read.out.size() << " bytes";
    }
}

} // namespace
