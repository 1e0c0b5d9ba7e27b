// The real server on headless sway, KWin and mutter when the compositor goes away under it and
// comes back: it keeps running, notices the loss without being asked (one WARN), says so in
// /status meanwhile, drops what it is sent then without an ERROR, and types the first text sent
// after the compositor is back. And /status only reads what the server knows: asking posts
// nothing to the focused window and keeps the loop free for heartbeats.
#include "harness/http_client.h"
#include "harness/wayland_session.h"
#include "harness/wire.h"
#include "harness/wl_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t T_MOVE = 1, T_TEXT = 5, T_HEARTBEAT = 11;

struct Desktop {
    Compositor compositor;
    const char *backend;
    bool devices; // the test client brings a keyboard of its own (sway's seat has none)
};

void PrintTo(const Desktop &desktop, std::ostream *os) {
    PrintTo(desktop.compositor, os);
}

std::string input_status(uint16_t http) {
    HttpResponse r = http_request(http, "GET", "/status");
    return mp_decode(r.body)["input"].str;
}

class WaylandRecovery : public ::testing::TestWithParam<Desktop> {
  protected:
    // The test client, mapped and holding the keyboard focus, once the server's input reaches
    // it: pointer moves of a pixel until one arrives (the first input makes the server's devices,
    // and a compositor that has just started may not take input at once).
    std::unique_ptr<WlRecorder> focused_window(WaylandSession &wl, SessionPeer &client) {
        auto rec = std::make_unique<WlRecorder>(wl, GetParam().devices);
        if (!rec->ok()) return nullptr;
        auto ready = [](const std::vector<WlEvent> &ev) {
            bool focus = false;
            for (const WlEvent &e : ev)
                if (e.name == "focus") focus = e.args == std::vector<std::string>{"1"};
            return focus && count_of(ev, "motion") > 0;
        };
        for (int i = 0; i < 20 && !rec->wait_until(ready, 500); i++)
            client.send_request(T_MOVE, mp_array({mp_int(i % 2 ? -100 : 100), mp_int(100)}));
        if (!rec->wait_until(ready, 0) || !client.sync()) {
            ADD_FAILURE() << "no focus: " << rec->error() << " events " << rec->events().size();
            return nullptr;
        }
        rec->wait_quiet();
        rec->clear();
        return rec;
    }
};

TEST_P(WaylandRecovery, CompositorRestartedUnderTheServer) {
    WaylandSession wl(GetParam().compositor);
    if (!wl.ok()) GTEST_SKIP() << wl.why();
    ServerPorts ports = free_server_ports();
    std::unique_ptr<ServerProcess> server =
        wl.start_server(server_config_text(ports, "DEBUG"), {{"ZU_INPUT_BACKEND", "auto"}});
    ASSERT_TRUE(server->wait_for_log("Session server listening on")) << server->log();
    SessionPeer client(ports.session);
    ASSERT_TRUE(client.authorize()) << server->log();
    const std::string available = std::string("available: ") + GetParam().backend;

    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::unique_ptr<WlRecorder> rec = focused_window(wl, client);
        ASSERT_TRUE(rec) << wl.log() << server->log();
        ASSERT_TRUE(client.send_request(T_TEXT, mp_str("ab")));
        ASSERT_TRUE(rec->wait_until([](const auto &ev) { return typed_of(ev) == "ab"; }, 5000))
            << rec->typed_text() << "\n"
            << server->log();
        EXPECT_EQ(input_status(ports.http), available);

        // The compositor goes: the server notices with no request, and says so in /status.
        rec.reset();
        ASSERT_TRUE(wl.stop_compositor()) << wl.log();
        std::string lost_regex = "lost the connection to the desktop";
        for (int i = 1; i < round; i++)
            lost_regex += "(.|\n)*lost the connection to the desktop";
        ASSERT_TRUE(server->wait_for_log_regex(lost_regex)) << server->log();
        std::string lost = input_status(ports.http);
        EXPECT_EQ(lost.rfind("unavailable: lost since ", 0), 0u) << lost;
        // What comes meanwhile is dropped: no ERROR, no paste of a text that was not typed.
        ASSERT_TRUE(client.send_request(T_MOVE, mp_array({mp_int(5), mp_int(5)})));
        ASSERT_TRUE(client.send_request(T_TEXT, mp_str("lost Жук")));
        std::string dropped_regex = "the text is dropped";
        for (int i = 1; i < round; i++)
            dropped_regex += "(.|\n)*the text is dropped";
        ASSERT_TRUE(server->wait_for_log_regex(dropped_regex)) << server->log();
        EXPECT_TRUE(server->running());

        // It comes back: the server finds it by itself (a compositor that accepts clients may
        // still be setting up for seconds on a loaded machine), and the first text sent to the
        // window arrives within 2 s of the window being there again.
        ASSERT_TRUE(wl.start_compositor()) << wl.log();
        auto back = std::chrono::steady_clock::now();
        std::string again_regex = "input reaches the desktop again";
        for (int i = 1; i < round; i++)
            again_regex += "(.|\n)*input reaches the desktop again";
        ASSERT_TRUE(server->wait_for_log_regex(again_regex, 60s)) << server->log() << wl.log();
        rec = focused_window(wl, client);
        ASSERT_TRUE(rec) << wl.log() << server->log();
        ASSERT_TRUE(client.send_request(T_TEXT, mp_str("cd")));
        EXPECT_TRUE(rec->wait_until([](const auto &ev) { return typed_of(ev) == "cd"; }, 2000))
            << rec->typed_text() << "\n"
            << server->log() << wl.log();
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - back);
        RecordProperty("seconds_to_typing_again_round_" + std::to_string(round),
                       std::to_string(seconds.count()));
        EXPECT_EQ(input_status(ports.http), available);
    }
    client.close();
    EXPECT_EQ(server->stop(), 0) << server->log();
    std::string log = server->log();
    EXPECT_EQ(count_log_lines(log, "WARN", "lost the connection to the desktop"), 2) << log;
    EXPECT_EQ(count_log_lines(log, "WARN", "input reaches the desktop again"), 2) << log;
    EXPECT_EQ(count_log_lines(log, "ERROR", ""), 0) << log;
}

// Ten GET /status while the test client has the focus: no key and no pointer event reaches it,
// and a heartbeat sent right after each is answered at once (the median: one lone spike of a
// loaded machine is not the loop waiting for the desktop, which took tens to hundreds of ms).
TEST_P(WaylandRecovery, StatusPostsNothingAndLeavesTheLoopFree) {
    WaylandSession wl(GetParam().compositor);
    if (!wl.ok()) GTEST_SKIP() << wl.why();
    ServerPorts ports = free_server_ports();
    std::unique_ptr<ServerProcess> server =
        wl.start_server(server_config_text(ports, "INFO"), {{"ZU_INPUT_BACKEND", "auto"}});
    ASSERT_TRUE(server->wait_for_log("Session server listening on")) << server->log();
    SessionPeer client(ports.session);
    ASSERT_TRUE(client.authorize()) << server->log();
    std::unique_ptr<WlRecorder> rec = focused_window(wl, client);
    ASSERT_TRUE(rec) << wl.log() << server->log();

    std::vector<std::chrono::steady_clock::duration> answers;
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(input_status(ports.http), std::string("available: ") + GetParam().backend);
        auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.send(frame(client.uid, T_HEARTBEAT, 1, 0)));
        ASSERT_TRUE(client.read_frame(1s).has_value()) << server->log();
        answers.push_back(std::chrono::steady_clock::now() - sent);
    }
    rec->wait_quiet(300);
    EXPECT_TRUE(rec->events().empty())
        << rec->events().size() << " events, the first " << rec->events().front().name;
    std::sort(answers.begin(), answers.end());
    // A heartbeat takes about a millisecond, 7 ms under the address sanitizer on a loaded
    // machine; the loop waiting for the desktop made every one take 27 to 339 ms.
    EXPECT_LT(answers[answers.size() / 2], 20ms);
    EXPECT_LT(answers.back(), 100ms);
    EXPECT_EQ(server->stop(), 0) << server->log();
}

INSTANTIATE_TEST_SUITE_P(Compositors, WaylandRecovery,
                         ::testing::Values(Desktop{Compositor::SWAY, "wlroots", true},
                                           Desktop{Compositor::KWIN, "kde", false},
                                           Desktop{Compositor::MUTTER, "gnome", false}),
                         ::testing::PrintToStringParamName());

} // namespace
