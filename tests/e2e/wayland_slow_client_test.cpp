// A long text typed by the real server into an application that reads its input slowly (one
// keyboard event a millisecond, and nothing for 2 s in the middle), on headless sway, KWin and
// mutter: the compositor closes an application whose unread input overflows its connection, so
// the text must come no faster than the application reads it, whole and in order, and the
// application must still be connected at the end. Heartbeats of another client are answered
// meanwhile.
#include "harness/wayland_session.h"
#include "harness/wire.h"
#include "harness/wl_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

constexpr uint32_t T_MOVE = 1, T_TEXT = 5, T_HEARTBEAT = 11;

struct Desktop {
    Compositor compositor;
    bool devices; // the test client brings a keyboard of its own (sway's seat has none)
};

void PrintTo(const Desktop &desktop, std::ostream *os) {
    PrintTo(desktop.compositor, os);
}

// Printable ASCII in a fixed pseudo-random order, Shift and plain keys mixed, ending in '.'.
std::string long_text(size_t size) {
    std::string text;
    uint32_t x = 12345;
    while (text.size() + 1 < size) {
        x = x * 1103515245 + 12345;
        text += static_cast<char>(32 + (x >> 16) % 95);
    }
    return text + ".";
}

std::string events_text(const WlRecorder &rec) {
    std::string out = "events:";
    for (const WlEvent &e : rec.events()) {
        out += "\n  " + e.name;
        for (const std::string &a : e.args)
            out += " " + a;
    }
    return out;
}

class SlowClient : public ::testing::TestWithParam<Desktop> {};

TEST_P(SlowClient, LongTextArrivesWholeAndTheApplicationStaysConnected) {
    WaylandSession wl(GetParam().compositor);
    if (!wl.ok()) GTEST_SKIP() << wl.why();
    WlRecorder rec(wl, GetParam().devices, 10000, true);
    ASSERT_TRUE(rec.ok()) << rec.error() << "\n" << wl.log();
    ServerPorts ports = free_server_ports();
    std::unique_ptr<ServerProcess> server =
        wl.start_server(server_config_text(ports, "DEBUG"), {{"ZU_INPUT_BACKEND", "auto"}});
    ASSERT_TRUE(server->wait_for_log("Session server listening on")) << server->log();
    SessionPeer typist(ports.session), other(ports.session);
    ASSERT_TRUE(typist.authorize() && other.authorize()) << server->log();
    // The first input makes the server's devices; mutter's seat gets its keyboard only then.
    ASSERT_TRUE(typist.send_request(T_MOVE, mp_array({mp_int(100), mp_int(100)})));
    ASSERT_TRUE(rec.wait_focus(10000)) << events_text(rec) << "\n" << server->log();
    ASSERT_TRUE(typist.sync()) << server->log();
    rec.clear();

    const std::string text = long_text(20000);
    ASSERT_TRUE(typist.send_request(T_TEXT, mp_str(text)));
    // While the worker types, the loop answers another client at once.
    for (int i = 0; i < 3; i++) {
        auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(other.send(frame(other.uid, T_HEARTBEAT, 1, 0)));
        ASSERT_TRUE(other.read_frame(1s).has_value()) << "heartbeat " << i << server->log();
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 500ms);
        std::this_thread::sleep_for(1s);
    }
    // The whole text is there once the last line is the release of a '.' and the presses make
    // the text (worked out only then: the predicate runs at every line).
    bool whole = rec.wait_until(
        [&](const std::vector<WlEvent> &ev) {
            if (ev.size() < 2 * text.size()) return false;
            const WlEvent &e = ev.back();
            if (e.name != "key" || e.args.size() < 3 || e.args[0] != "0" || e.args[2] != "2e")
                return false;
            return typed_of(ev).size() >= text.size();
        },
        240000);
    std::string typed = rec.typed_text();
    EXPECT_TRUE(whole) << typed.size() << " of " << text.size() << " characters\n" << server->log();
    EXPECT_EQ(typed.size(), text.size());
    EXPECT_TRUE(typed == text) << "first difference at "
                               << std::mismatch(typed.begin(), typed.end(), text.begin()).first -
                                      typed.begin();
    EXPECT_EQ(count_of(rec.events(), "exit"), 0) << "the compositor closed the client";
    EXPECT_TRUE(rec.sync()) << "the client's connection is gone\n" << wl.log();
    EXPECT_EQ(server->stop(), 0) << server->log();
}

INSTANTIATE_TEST_SUITE_P(Compositors, SlowClient,
                         ::testing::Values(Desktop{Compositor::SWAY, true},
                                           Desktop{Compositor::KWIN, false},
                                           Desktop{Compositor::MUTTER, false}),
                         ::testing::PrintToStringParamName());

} // namespace
