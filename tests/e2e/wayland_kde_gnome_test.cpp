// The real server driving headless KWin (kde backend, fake input) and headless mutter (gnome
// backend, remote-desktop session) as a throwaway user: pointer motion, buttons and wheel, keys
// with modifiers, text typed through the compositor's keymap or pasted where the keymap cannot
// type it, the clipboard both ways with wl-copy/wl-paste, INPUT_GET; and what the server says when
// KWin does not grant fake input or mutter has no PipeWire.
#include "harness/filter_model.h"
#include "harness/wayland_session.h"
#include "harness/wire.h"
#include "harness/wl_recorder.h"
#include "native_input.h"

#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The server's start in a compositor session asks the compositor which backend fits, which a
// loaded machine under a sanitizer has been seen to stretch to seconds.
constexpr std::chrono::seconds START_TIMEOUT{60};

constexpr uint32_t T_MOVE = 1, T_CLICK = 2, T_SCROLL = 3, T_KEYBOARD = 4, T_TEXT = 5, T_GET = 6,
                   T_STOP = 8, T_HEARTBEAT = 11;
constexpr uint32_t BTN_LEFT = 0x110, BTN_RIGHT = 0x111;

struct Desktop {
    Compositor compositor;
    const char *backend;
};

void PrintTo(const Desktop &desktop, std::ostream *os) {
    *os << desktop.backend;
}

std::string key_body(int64_t code, int64_t action, int64_t modifiers) {
    return mp_array({mp_int(code), mp_int(action), mp_int(modifiers)});
}

bool is_modifier(uint32_t keysym) {
    return keysym >= XKB_KEY_Shift_L && keysym <= XKB_KEY_Hyper_R;
}

// (keysym, modifiers) of the presses of keys that are not modifiers themselves.
std::vector<std::pair<uint32_t, int>> key_presses(const std::vector<WlEvent> &events) {
    std::vector<std::pair<uint32_t, int>> out;
    for (const WlKey &k : keys_of(events))
        if (k.pressed && !is_modifier(k.keysym)) out.push_back({k.keysym, k.mods});
    return out;
}

// Positions to the hundredth of a pixel the recorder writes.
bool same_point(const std::optional<std::pair<double, double>> &p,
                const std::pair<double, double> &q) {
    return p && std::lround(p->first * 100) == std::lround(q.first * 100) &&
           std::lround(p->second * 100) == std::lround(q.second * 100);
}

// Texts of the key presses (what WlRecorder::typed_text gives, for wait_until's predicates).
std::string typed(const std::vector<WlEvent> &events) {
    std::string out;
    for (const WlKey &k : keys_of(events))
        if (k.pressed) out += k.text;
    return out;
}

// Keys down in the client's view: presses without their release.
std::vector<uint32_t> keys_down(const std::vector<WlEvent> &events) {
    std::vector<uint32_t> down;
    for (const WlKey &k : keys_of(events)) {
        auto it = std::find(down.begin(), down.end(), k.code);
        if (k.pressed && it == down.end()) down.push_back(k.code);
        if (!k.pressed && it != down.end()) down.erase(it);
    }
    return down;
}

class WaylandDesktop : public ::testing::TestWithParam<Desktop> {
  protected:
    // The compositor, the test client and the server with the backend; skipped when the
    // compositor cannot start here.
    void start(WaylandOptions options = {}, const std::string &extra = "") {
        wl_ = std::make_unique<WaylandSession>(GetParam().compositor, options);
        if (!wl_->ok()) {
            GTEST_SKIP() << wl_->why();
        }
        rec_ = std::make_unique<WlRecorder>(*wl_, false, 10000, false, late_paste_end_ms_);
        ASSERT_TRUE(rec_->ok()) << rec_->error() << "\n" << wl_->log();
        ports_ = free_server_ports();
        server_ = wl_->start_server(
            server_config_text(ports_, "DEBUG", "[input]\nclipboard_paste_key = ctrl_v\n" + extra),
            {{"ZU_INPUT_BACKEND", "auto"}});
        ASSERT_TRUE(server_->wait_for_log("Session server listening on", START_TIMEOUT))
            << server_->log();
        // the choice by what the session offers finds the backend
        ASSERT_TRUE(server_->wait_for_log(std::string("Input backend: ") + GetParam().backend,
                                          START_TIMEOUT))
            << server_->log();
        client_ = connect();
    }

    std::unique_ptr<SessionPeer> connect() {
        auto c = std::make_unique<SessionPeer>(ports_.session);
        EXPECT_TRUE(c->authorize()) << server_->log();
        return c;
    }

    // Waits until the server has handled what the client sent before: a heartbeat is answered
    // in order.
    void settle(SessionPeer &c) {
        ASSERT_TRUE(c.send(frame(c.uid, T_HEARTBEAT, 1, 0)));
        ASSERT_TRUE(c.read_frame(10s).has_value()) << server_->log();
    }

    // The first input makes the backend; mutter's seat gets its keyboard (and the client the
    // focus) only then, and the pointer enters the window with a motion. A compositor that is
    // still starting may drop the first motions: a pixel's move goes every half second until the
    // pointer is in.
    void wake() {
        ASSERT_TRUE(client_->send_request(T_MOVE, mp_array({mp_int(100), mp_int(100)})));
        ASSERT_TRUE(rec_->wait_focus(10000)) << rec_->error() << "\n" << server_->log();
        auto entered = [](const auto &ev) { return count_of(ev, "enter") > 0; };
        for (int i = 0; i < 20 && !rec_->wait_until(entered, 500); i++)
            ASSERT_TRUE(client_->send_request(
                T_MOVE, mp_array({mp_int(i % 2 ? -100 : 100), mp_int(i % 2 ? -100 : 100)})));
        ASSERT_TRUE(rec_->wait_until(entered, 0)) << server_->log();
        ASSERT_NO_FATAL_FAILURE(settle_pointer());
        at_ = *rec_->pointer();
        rec_->clear();
    }

    // Waits until the window shows a known step exactly: PROBE pixels out and back, each a
    // first step after a stop, which the filter passes unchanged. Before that the window's
    // coordinates are not yet the desktop's: motion of the wake may still be on its way (KWin
    // lets the pointer enter where it was and then moves it), and mutter zooms a new window in
    // from half its size, so that while it grows a step shows larger in the window and the
    // pointer seems to land beyond where it is. Ends with a stop: the filter starts afresh.
    void settle_pointer() {
        constexpr int PROBE = 10;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        bool exact = false;
        while (!exact && std::chrono::steady_clock::now() < deadline)
            exact = probe(PROBE) && probe(-PROBE);
        ASSERT_TRUE(exact) << "the window never showed a step of " << PROBE << " pixels exactly\n"
                           << server_->log();
        ASSERT_TRUE(client_->send_request(T_STOP));
        ASSERT_TRUE(client_->sync()) << server_->log();
    }

    // One step of px pixels on both axes after a stop; whether the window's pointer moved by
    // exactly that.
    bool probe(int px) {
        std::optional<std::pair<double, double>> before = rec_->pointer();
        if (!before) return false;
        std::pair<double, double> target{before->first + px, before->second + px};
        EXPECT_TRUE(client_->send_request(T_STOP));
        EXPECT_TRUE(client_->send_request(T_MOVE, mp_array({mp_int(px * 100), mp_int(px * 100)})));
        return rec_->wait_until([&](const auto &ev) { return same_point(pointer_of(ev), target); },
                                2000);
    }

    void TearDown() override {
        client_.reset();
        if (server_) {
            EXPECT_EQ(server_->stop(), 0) << server_->log();
        }
    }

    std::unique_ptr<WaylandSession> wl_;
    std::unique_ptr<WlRecorder> rec_;
    int late_paste_end_ms_ = 0; // the test client pastes as GTK 3 does (WlRecorder)
    ServerPorts ports_{};
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<SessionPeer> client_;
    std::pair<double, double> at_; // the pointer after wake()
};

TEST_P(WaylandDesktop, PointerMovesClicksAndScrolls) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (!wl_->ok()) return;
    ASSERT_NO_FATAL_FAILURE(wake());

    // Each step goes out alone, the throttle having let the one before it out long ago, and
    // moves the pointer by what the filter makes of it: slow steps by themselves, faster ones
    // accelerated, with fractions of a pixel carried. A compositor that accelerated relative
    // motion again would show here.
    const std::pair<int, int> steps[] = {{400, 0},     {0, 400},     {-200, 0},
                                         {0, -200},    {400, 400},   {2000, 0},
                                         {1500, -900}, {-2500, 600}, {-700, 0}};
    FilterModel model;
    std::pair<double, double> at = at_;
    for (auto [dx, dy] : steps) {
        auto [mx, my] = model.step(to_pixels(dx), to_pixels(dy));
        at.first += mx;
        at.second += my;
        ASSERT_TRUE(client_->send_request(T_MOVE, mp_array({mp_int(dx), mp_int(dy)})));
        EXPECT_TRUE(rec_->wait_until([&](const auto &ev) {
            return same_point(pointer_of(ev), at);
        })) << "after ("
            << dx << "," << dy << ") expected " << at.first << "," << at.second << ", pointer at "
            << rec_->pointer().value_or(std::pair{-1.0, -1.0}).first << ","
            << rec_->pointer().value_or(std::pair{-1.0, -1.0}).second << "\n"
            << server_->log();
        if (HasFailure()) break;
        // Past the throttle's longer hold, counted from when the step was seen performed.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }

    rec_->clear();
    for (int button : {0, 1}) // left click, right click (wire codes)
        ASSERT_TRUE(client_->send_request(T_CLICK, mp_array({mp_int(button), mp_int(2)})));
    for (int direction : {1, 2}) // one line down, one line left
        ASSERT_TRUE(client_->send_request(T_SCROLL, mp_array({mp_int(1), mp_int(direction)})));
    ASSERT_TRUE(rec_->wait_until([](const auto &ev) {
        return count_of(ev, "button") >= 4 && count_of(ev, "axis") >= 2;
    })) << server_->log();
    rec_->wait_quiet();
    std::vector<std::pair<int, int>> buttons;
    std::vector<std::pair<int, int>> axes; // (axis, sign of the value)
    for (const WlEvent &e : rec_->events()) {
        if (e.name == "button")
            buttons.push_back({static_cast<int>(e.number(0)), static_cast<int>(e.number(1))});
        if (e.name == "axis")
            axes.push_back({static_cast<int>(e.number(0)), e.number(1) > 0 ? 1 : -1});
    }
    const std::vector<std::pair<int, int>> expected_buttons = {
        {BTN_LEFT, 1}, {BTN_LEFT, 0}, {BTN_RIGHT, 1}, {BTN_RIGHT, 0}};
    EXPECT_EQ(buttons, expected_buttons);
    EXPECT_EQ(axes, (std::vector<std::pair<int, int>>{{0, 1}, {1, -1}}));
}

TEST_P(WaylandDesktop, KeysArriveWithTheirModifiers) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (!wl_->ok()) return;
    ASSERT_NO_FATAL_FAILURE(wake());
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
        ASSERT_TRUE(client_->send_request(T_KEYBOARD, key_body(k.code, 2, k.modifiers)));
    size_t n = std::size(cases);
    EXPECT_TRUE(rec_->wait_until([&](const auto &ev) { return key_presses(ev).size() >= n; }))
        << server_->log();
    rec_->wait_quiet(200);
    std::vector<std::pair<uint32_t, int>> expected;
    for (const Case &k : cases)
        expected.push_back({k.keysym, k.mods});
    EXPECT_EQ(key_presses(rec_->events()), expected);
    EXPECT_EQ(keys_down(rec_->events()), std::vector<uint32_t>{});
}

// Absolute motion through the library as the session's user: corners included, the pointer
// lands where it was sent.
TEST_P(WaylandDesktop, AbsoluteMotionLandsExactly) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (!wl_->ok()) return;
    ASSERT_NO_FATAL_FAILURE(wake());
    const std::vector<std::pair<double, double>> targets = {
        {400, 300}, {0, 0}, {1279, 799}, {640, 400}};
    std::vector<std::string> argv = {ZU_WL_MOVE_BIN, GetParam().backend};
    for (auto [x, y] : targets)
        argv.push_back(std::to_string(int(x)) + "," + std::to_string(int(y)));
    WaylandSession::Output moved = wl_->run(argv, "", 15000);
    EXPECT_EQ(moved.status, 0) << moved.out << wl_->log();
    // the motions arrive in turn: each target is a later motion than the one before
    auto reached = [&](const std::vector<WlEvent> &ev) {
        size_t next = 0;
        for (const WlEvent &e : ev)
            if (next < targets.size() && e.name == "motion" &&
                std::pair{e.number(0), e.number(1)} == targets[next])
                next++;
        return next;
    };
    EXPECT_TRUE(rec_->wait_until([&](const auto &ev) { return reached(ev) == targets.size(); }))
        << "targets reached: " << reached(rec_->events()) << "\n"
        << moved.out;
}

// An application that sees the end of a pasted text late (GTK 3 reads it piece by piece between
// its other events) and drops the paste when the clipboard changes first gets two pastes sent
// back to back whole, and a text typed after them after them; the clipboard has the user's text
// again afterwards.
TEST_P(WaylandDesktop, PastesReachAnApplicationThatSeesTheirEndLate) {
    late_paste_end_ms_ = 50;
    ASSERT_NO_FATAL_FAILURE(start());
    if (!wl_->ok()) return;
    ASSERT_NO_FATAL_FAILURE(wake());
    const std::string kept = "the user's text";
    ASSERT_EQ(wl_->run({"/usr/bin/wl-copy", kept}).status, 0) << wl_->log();
    const std::vector<std::string> texts = {"é", "мир", "ok"}; // the last one typed
    for (const std::string &text : texts)
        ASSERT_TRUE(client_->send_request(T_TEXT, mp_str(text)));
    settle(*client_);
    // Pastes and typed runs (the paste keys type control characters), in the order the window
    // got them.
    std::string typed_letters;
    auto arrived = [&typed_letters](const std::vector<WlEvent> &events) {
        std::vector<std::string> out;
        bool typing = false;
        typed_letters.clear();
        for (const WlEvent &e : events) {
            if (e.name == "pasted") {
                out.push_back(e.args.empty() || e.args[0] == "none" ? "(dropped)" : e.text(0));
                typing = false;
            }
            std::string text = e.name == "key" && e.number(0) == 1 ? e.text(4) : "";
            if (text.empty() || static_cast<unsigned char>(text[0]) < 0x20) continue;
            if (!typing) out.push_back("");
            out.back() += text;
            typed_letters += text;
            typing = true;
        }
        return out;
    };
    ASSERT_TRUE(rec_->wait_until([&](const auto &ev) {
        return count_of(ev, "pasted") >= 2 && (arrived(ev), typed_letters == "ok");
    })) << server_->log();
    EXPECT_EQ(arrived(rec_->events()), texts) << server_->log();
    WaylandSession::Output read;
    for (int i = 0; i < 50 && read.out != kept; i++) { // back once the window has had its time
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        read = wl_->run({"/usr/bin/wl-paste", "--no-newline"});
    }
    EXPECT_EQ(read.out, kept) << server_->log();
}

// Text the keymap types is typed; text with characters it lacks is pasted whole with Ctrl+V.
TEST_P(WaylandDesktop, TextIsTypedOrPastedExactly) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (!wl_->ok()) return;
    ASSERT_NO_FATAL_FAILURE(wake());
    const std::string typable = "Hello, World! 1+1=2 ~";
    ASSERT_TRUE(client_->send_request(T_TEXT, mp_str(typable)));
    settle(*client_);
    EXPECT_TRUE(rec_->wait_until([&](const auto &ev) { return typed(ev) == typable; }))
        << rec_->typed_text() << "\n"
        << server_->log();

    rec_->clear();
    const std::string mixed = "Grüße, мир! 日本語 😀 ok";
    ASSERT_TRUE(client_->send_request(T_TEXT, mp_str(mixed)));
    settle(*client_);
    ASSERT_TRUE(rec_->wait_until([](const auto &ev) { return count_of(ev, "pasted") > 0; }))
        << server_->log();
    std::string pasted;
    for (const WlEvent &e : rec_->events())
        if (e.name == "pasted") pasted = e.text(0);
    EXPECT_EQ(pasted, mixed) << server_->log();
    EXPECT_EQ(rec_->typed_text().find("Gr"), std::string::npos); // nothing of it typed
    EXPECT_TRUE(rec_->wait_until([](const auto &ev) { return keys_down(ev).empty(); }))
        << server_->log(); // the paste keys' release comes after the paste

    // On GNOME no terminal can take a paste: said once, at the first paste, not at every one.
    rec_->clear();
    ASSERT_TRUE(client_->send_request(T_TEXT, mp_str("é")));
    settle(*client_);
    ASSERT_TRUE(rec_->wait_until([](const auto &ev) { return count_of(ev, "pasted") > 0; }))
        << server_->log();
    const std::string said =
        "native_input: a pasted text reaches no terminal on GNOME: mutter offers no primary "
        "selection to set, which terminals paste from with Shift+Insert (Ctrl+V types ^V there)";
    std::string log = server_->log();
    size_t first = log.find(said);
    EXPECT_EQ(first != std::string::npos, std::string(GetParam().backend) == "gnome") << log;
    if (first != std::string::npos) {
        EXPECT_TRUE(has_log_line(log, "WARN", said));
        EXPECT_EQ(log.find(said, first + 1), std::string::npos);
    }
}

TEST_P(WaylandDesktop, ClipboardGoesBothWaysAndInputGetCaptures) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (!wl_->ok()) return;
    ASSERT_NO_FATAL_FAILURE(wake());
    // INPUT_GET: Ctrl+A, Ctrl+C in the client, whose selection the server reads and answers.
    const std::string selected = "ünïcödé 日本";
    ASSERT_TRUE(rec_->select(selected));
    uint32_t index = client_->next_index;
    ASSERT_TRUE(client_->send_request(T_GET));
    std::optional<std::string> answer = client_->read_frame(10s);
    ASSERT_TRUE(answer.has_value()) << server_->log();
    EXPECT_EQ(hex(*answer), hex(frame(client_->uid, T_GET, 2, index, mp_str(selected))));

    // wl-copy to the server: a paste of a text the keymap cannot type restores the clipboard
    // afterwards, so wl-paste then reads what wl-copy put there.
    const std::string copied = "zurück ✓ 日本";
    ASSERT_EQ(wl_->run({"/usr/bin/wl-copy", copied}).status, 0) << wl_->log();
    rec_->clear();
    ASSERT_TRUE(client_->send_request(T_TEXT, mp_str("é")));
    settle(*client_);
    ASSERT_TRUE(rec_->wait_until([](const auto &ev) { return count_of(ev, "pasted") > 0; }))
        << server_->log();
    WaylandSession::Output read;
    for (int i = 0; i < 50; i++) { // the old text goes back after the paste
        read = wl_->run({"/usr/bin/wl-paste", "--no-newline"});
        if (read.out == copied) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(read.out, copied) << server_->log();
}

// A paste and INPUT_GET borrow the clipboard through data control: an image on it (with NULs
// among its bytes) is there again afterwards, byte for byte, and an empty one is empty again.
TEST_P(WaylandDesktop, PasteAndInputGetPutTheClipboardBackAsItWas) {
    if (GetParam().compositor == Compositor::MUTTER)
        GTEST_SKIP() << "mutter's remote desktop clipboard gives back the text alone (README)";
    ASSERT_NO_FATAL_FAILURE(start());
    if (!wl_->ok()) return;
    ASSERT_NO_FATAL_FAILURE(wake());
    std::string png = "\x89PNG\r\n\x1a\n";
    for (int i = 0; i < 200000; i++)
        png += static_cast<char>((i * 7919) >> 3);
    for (bool input_get : {false, true}) {
        for (bool empty : {false, true}) {
            SCOPED_TRACE(testing::Message() << (input_get ? "INPUT_GET" : "paste")
                                            << (empty ? ", empty clipboard" : ", image"));
            if (empty)
                ASSERT_EQ(wl_->run({"/usr/bin/wl-copy", "--clear"}).status, 0) << wl_->log();
            else
                ASSERT_EQ(wl_->run({"/usr/bin/wl-copy", "--type", "image/png"}, png).status, 0)
                    << wl_->log();
            rec_->clear();
            if (input_get) {
                ASSERT_TRUE(rec_->select("selected"));
                ASSERT_TRUE(client_->send_request(T_GET));
                ASSERT_TRUE(client_->read_frame(10s).has_value()) << server_->log();
            } else {
                ASSERT_TRUE(client_->send_request(T_TEXT, mp_str("é")));
                settle(*client_);
                ASSERT_TRUE(rec_->wait_until([](const auto &ev) {
                    return count_of(ev, "pasted") > 0;
                })) << server_->log();
            }
            // The clipboard goes back a moment after the window took the text (once it has had
            // the time to see the text's end): read until it has, 10 s at most. With a selection
            // wl-paste lists its types at once; with none it waits on KWin for an answer that
            // never comes and is ended after 3 s (status -1), or says so (1).
            WaylandSession::Output read;
            auto deadline = std::chrono::steady_clock::now() + 10s;
            do {
                read = wl_->run(
                    empty ? std::vector<std::string>{"/usr/bin/wl-paste", "--list-types"}
                          : std::vector<std::string>{"/usr/bin/wl-paste", "--type", "image/png"},
                    "", empty ? 3000 : 10000);
                if (empty ? read.status != 0 : read.status == 0 && read.out == png) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            } while (std::chrono::steady_clock::now() < deadline);
            if (empty) {
                EXPECT_NE(read.status, 0) << "types offered:\n" << read.out;
                continue;
            }
            EXPECT_EQ(read.status, 0);
            EXPECT_TRUE(read.out == png) << read.out.size() << " bytes";
        }
    }
}

// Control and the left button held by a client go up when the client drops.
TEST_P(WaylandDesktop, AClientThatDropsLeavesNothingHeld) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (!wl_->ok()) return;
    ASSERT_NO_FATAL_FAILURE(wake());
    constexpr int64_t CONTROL = 0xE201;
    ASSERT_TRUE(client_->send_request(T_KEYBOARD, key_body(CONTROL, 0, 0)));
    ASSERT_TRUE(client_->send_request(T_CLICK, mp_array({mp_int(0), mp_int(0)})));
    auto left_down = [](const std::vector<WlEvent> &ev) {
        bool down = false;
        for (const WlEvent &e : ev)
            if (e.name == "button" && e.number(0) == BTN_LEFT) down = e.number(1) != 0;
        return down;
    };
    ASSERT_TRUE(rec_->wait_until([&](const auto &ev) {
        return keys_down(ev).size() == 1 && left_down(ev);
    })) << server_->log();
    client_.reset(); // the connection closes with both held
    EXPECT_TRUE(rec_->wait_until([&](const auto &ev) {
        return keys_down(ev).empty() && !left_down(ev);
    })) << server_->log();
}

INSTANTIATE_TEST_SUITE_P(Backends, WaylandDesktop,
                         ::testing::Values(Desktop{Compositor::KWIN, "kde"},
                                           Desktop{Compositor::MUTTER, "gnome"}),
                         ::testing::PrintToStringParamName());

// KWin offers fake input only to programs a .desktop file grants it: the server says so in one
// line at the first input and goes on answering.
TEST(WaylandKde, WithoutTheKWinGrantTheServerSaysWhatIsMissing) {
    WaylandOptions options;
    options.kwin_permission_checks = true;
    WaylandSession wl(Compositor::KWIN, options);
    if (!wl.ok()) {
        GTEST_SKIP() << wl.why();
    }
    ServerPorts ports = free_server_ports();
    auto server =
        wl.start_server(server_config_text(ports, "DEBUG"), {{"ZU_INPUT_BACKEND", "kde"}});
    ASSERT_TRUE(server->wait_for_log("Session server listening on", START_TIMEOUT))
        << server->log();
    SessionPeer c(ports.session);
    ASSERT_TRUE(c.authorize());
    ASSERT_TRUE(c.send_request(T_KEYBOARD, key_body('a', 2, 0)));
    ASSERT_TRUE(c.send_request(T_MOVE, mp_array({mp_int(500), mp_int(0)})));
    ASSERT_TRUE(c.send(frame(c.uid, T_HEARTBEAT, 1, 0)));
    EXPECT_TRUE(c.read_frame(5s).has_value()) << server->log();
    EXPECT_TRUE(server->wait_for_log("X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input"))
        << server->log();
    std::string log = server->log();
    size_t first = log.find("does not grant org_kde_kwin_fake_input to " ZU_SERVER_BIN);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("does not grant", first + 1), std::string::npos) << log; // once
    EXPECT_EQ(server->stop(), 0) << server->log();

    // Choosing by the session, the server says at its start what KWin lacks to grant.
    ServerPorts auto_ports = free_server_ports();
    auto chosen =
        wl.start_server(server_config_text(auto_ports, "DEBUG"), {{"ZU_INPUT_BACKEND", "auto"}});
    EXPECT_TRUE(chosen->wait_for_log("kde needs org_kde_kwin_fake_input, which KWin grants to a "
                                     "program named by Exec=<absolute path> in a .desktop file",
                                     START_TIMEOUT))
        << chosen->log();
    EXPECT_TRUE(chosen->wait_for_log("Session server listening on", START_TIMEOUT))
        << chosen->log();
    EXPECT_EQ(chosen->stop(), 0) << chosen->log();
}

// Without PipeWire mutter's screen cast cannot start: relative motion, keys and text still work
// and the log says once what absolute motion lacks.
TEST(WaylandGnome, WithoutPipeWireRelativeMotionKeysAndTextStillWork) {
    WaylandOptions options;
    options.pipewire = false;
    WaylandSession wl(Compositor::MUTTER, options);
    if (!wl.ok()) {
        GTEST_SKIP() << wl.why();
    }
    WlRecorder rec(wl);
    ASSERT_TRUE(rec.ok()) << rec.error();
    ServerPorts ports = free_server_ports();
    auto server =
        wl.start_server(server_config_text(ports, "DEBUG"), {{"ZU_INPUT_BACKEND", "gnome"}});
    ASSERT_TRUE(server->wait_for_log("Session server listening on", START_TIMEOUT))
        << server->log();
    SessionPeer c(ports.session);
    ASSERT_TRUE(c.authorize());
    ASSERT_TRUE(c.send_request(T_MOVE, mp_array({mp_int(300), mp_int(300)})));
    ASSERT_TRUE(rec.wait_focus(10000)) << server->log();
    // as in wake(): a move every half second until the pointer is in
    auto entered = [](const auto &ev) { return count_of(ev, "enter") > 0; };
    for (int i = 0; i < 20 && !rec.wait_until(entered, 500); i++)
        ASSERT_TRUE(c.send_request(
            T_MOVE, mp_array({mp_int(i % 2 ? -100 : 100), mp_int(i % 2 ? -100 : 100)})));
    ASSERT_TRUE(rec.wait_until(entered, 0)) << server->log();
    ASSERT_TRUE(c.send_request(T_TEXT, mp_str("ok")));
    ASSERT_TRUE(c.send_request(T_MOVE, mp_array({mp_int(300), mp_int(0)})));
    EXPECT_TRUE(rec.wait_until([&](const auto &ev) {
        return typed(ev) == "ok" && count_of(ev, "motion") > 0;
    })) << server->log();
    std::string log = server->log();
    size_t first = log.find("absolute pointer motion is not available");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("absolute pointer motion is not available", first + 1), std::string::npos);
    EXPECT_EQ(server->stop(), 0) << server->log();
}

} // namespace
