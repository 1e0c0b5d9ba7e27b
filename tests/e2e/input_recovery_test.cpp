// The real server when its X display goes away and comes back: it keeps running, says once that
// the desktop was lost and once that input is back, reports the loss in /status meanwhile, and
// types again soon after the display returns. And /status only reads what the server knows:
// asking it posts nothing to the desktop and keeps the loop free for heartbeats.
#include "harness/http_client.h"
#include "harness/recorder.h"
#include "harness/server_process.h"
#include "harness/wire.h"
#include "harness/xvfb.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t T_MOVE = 1, T_TEXT = 5, T_HEARTBEAT = 11;

std::string input_status(uint16_t http) {
    HttpResponse r = http_request(http, "GET", "/status");
    return mp_decode(r.body)["input"].str;
}

TEST(InputRecovery, XServerRestartedUnderTheServer) {
    XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ok());
    const std::string display = xvfb.display();
    TempDir dir;
    ServerPorts ports = free_server_ports();
    ServerProcess server(dir, server_config_text(ports, "INFO"),
                         {{"DISPLAY", display}, {"ZU_INPUT_BACKEND", ""}});
    ASSERT_TRUE(server.wait_for_log("Session server listening on")) << server.log();
    SessionPeer client(ports.session);
    ASSERT_TRUE(client.authorize()) << server.log();
    auto typed = [&](const std::string &text, int timeout_ms) {
        Recorder rec(display);
        if (!rec.ok()) return false;
        client.send_request(T_TEXT, mp_str(text));
        return rec.wait_until([&](const auto &ev) { return !ev.empty(); }, timeout_ms) &&
               (rec.wait_quiet(100), rec.typed_text() == text);
    };
    ASSERT_TRUE(typed("a", 5000)) << server.log();
    EXPECT_EQ(input_status(ports.http), "available: x11");

    // The display goes: the next input finds it gone, and more input adds nothing to the log.
    xvfb.stop();
    for (int i = 0; i < 50; i++)
        ASSERT_TRUE(client.send_request(T_MOVE, mp_array({mp_int(100), mp_int(0)})));
    ASSERT_TRUE(client.sync()) << server.log();
    ASSERT_TRUE(server.wait_for_log("lost the connection to the desktop")) << server.log();
    ASSERT_TRUE(client.sync()) << server.log();
    EXPECT_TRUE(server.running());
    std::string lost = input_status(ports.http);
    EXPECT_EQ(lost.rfind("unavailable: lost since ", 0), 0u) << lost;

    // It comes back on the same display: input is back within 2 s, said once.
    xvfb.restart();
    ASSERT_TRUE(xvfb.ok());
    auto back = std::chrono::steady_clock::now();
    bool again = false;
    while (!again && std::chrono::steady_clock::now() - back < 2s)
        again = typed("b", 300);
    EXPECT_TRUE(again) << server.log();
    EXPECT_TRUE(server.wait_for_log("input reaches the desktop again")) << server.log();
    EXPECT_EQ(input_status(ports.http), "available: x11");

    // And once more, to see that a second loss is said again.
    xvfb.stop();
    ASSERT_TRUE(client.send_request(T_MOVE, mp_array({mp_int(100), mp_int(0)})));
    ASSERT_TRUE(client.sync()) << server.log();
    EXPECT_TRUE(server.wait_for_log_regex("lost the connection(.|\n)*lost the connection"))
        << server.log();
    client.close();
    EXPECT_EQ(server.stop(), 0) << server.log();
    std::string log = server.log();
    EXPECT_EQ(count_log_lines(log, "WARN", "lost the connection to the desktop"), 2) << log;
    EXPECT_EQ(count_log_lines(log, "WARN", "input reaches the desktop again"), 1) << log;
    EXPECT_EQ(count_log_lines(log, "ERROR", ""), 0) << log;
}

// Ten GET /status while a window has the focus: no key and no pointer event reaches it, and a
// heartbeat sent right after each is answered at once (the median: one lone spike of a loaded
// machine is not the loop waiting for the desktop, which took tens to hundreds of ms).
TEST(InputRecovery, StatusPostsNothingAndLeavesTheLoopFree) {
    XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ok());
    TempDir dir;
    ServerPorts ports = free_server_ports();
    ServerProcess server(dir, server_config_text(ports, "INFO"),
                         {{"DISPLAY", xvfb.display()}, {"ZU_INPUT_BACKEND", ""}});
    ASSERT_TRUE(server.wait_for_log("Session server listening on")) << server.log();
    SessionPeer client(ports.session);
    ASSERT_TRUE(client.authorize()) << server.log();
    Recorder rec(xvfb.display());
    ASSERT_TRUE(rec.ok());
    ASSERT_TRUE(client.sync()) << server.log();
    rec.wait_quiet();
    rec.clear();
    std::vector<std::chrono::steady_clock::duration> answers;
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(input_status(ports.http), "available: x11");
        auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.send(frame(client.uid, T_HEARTBEAT, 1, 0)));
        ASSERT_TRUE(client.read_frame(1s).has_value()) << server.log();
        answers.push_back(std::chrono::steady_clock::now() - sent);
    }
    rec.wait_quiet(200);
    EXPECT_TRUE(rec.events().empty()) << rec.events().size() << " events";
    std::sort(answers.begin(), answers.end());
    // A heartbeat takes about a millisecond, 7 ms under the address sanitizer on a loaded
    // machine; the loop waiting for the desktop made every one take 27 to 339 ms.
    EXPECT_LT(answers[answers.size() / 2], 20ms);
    EXPECT_LT(answers.back(), 100ms);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
