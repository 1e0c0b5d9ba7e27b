// Keys and buttons a client holds down go up when the client goes, however it goes: end of
// stream, reset, a peer that stopped answering (TCP keepalive), the server stopping. A key two
// clients hold goes up with the last of them.
#include "harness/http_client.h"
#include "harness/input_server.h"
#include "harness/netns.h"
#include "harness/x_client.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t T_CLICK = 2, T_KEYBOARD = 4;
constexpr int64_t CONTROL = 0xE201, SHIFT = 0xE200;

std::string key_press(int64_t code) {
    return mp_array({mp_int(code), mp_int(0), mp_int(0)});
}

bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool key_down(const std::string &display, KeySym sym) {
    Display *dpy = XOpenDisplay(display.c_str());
    if (!dpy) return false;
    int keycode = XKeysymToKeycode(dpy, sym);
    XCloseDisplay(dpy);
    for (int kc : x_keys_down(display))
        if (kc == keycode) return true;
    return false;
}

bool left_button_down(const std::string &display) {
    return pointer_position(display).mask & Button1Mask;
}

// Control and the left button pressed by the client, seen down on the display.
void press_control_and_button(SessionPeer &client, const std::string &display) {
    ASSERT_TRUE(client.send_request(T_KEYBOARD, key_press(CONTROL)));
    ASSERT_TRUE(client.send_request(T_CLICK, mp_array({mp_int(0), mp_int(0)})));
    ASSERT_TRUE(eventually(
        [&] { return key_down(display, XK_Control_L) && left_button_down(display); }, 5s));
}

TEST(HeldInput, ControlAndButtonGoUpWhenTheClientGoes) {
    struct Way {
        const char *name;
        std::function<void(SessionPeer &, InputServer &)> leave;
    };
    const Way ways[] = {
        {"end of stream", [](SessionPeer &c, InputServer &) { c.close(); }},
        {"reset", [](SessionPeer &c, InputServer &) { c.reset(); }},
        {"server stop", [](SessionPeer &, InputServer &s) { EXPECT_EQ(s.server->stop(), 0); }},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        InputServer server("", true);
        ASSERT_TRUE(server.ok()) << server.log();
        SessionPeer client(server.ports.session);
        ASSERT_TRUE(client.authorize());
        ASSERT_NO_FATAL_FAILURE(press_control_and_button(client, server.display()));
        way.leave(client, server);
        EXPECT_TRUE(eventually(
            [&] {
                return !key_down(server.display(), XK_Control_L) &&
                       !left_button_down(server.display());
            },
            1s))
            << server.log();
        EXPECT_TRUE(server.server->wait_for_log(
            "[INFO] Released 2 held keys and buttons of client " + std::to_string(client.uid), 2s))
            << server.log();
    }
}

TEST(HeldInput, ShiftHeldByTwoClientsGoesUpWithTheLast) {
    InputServer server("", true);
    ASSERT_TRUE(server.ok()) << server.log();
    SessionPeer first(server.ports.session), second(server.ports.session);
    ASSERT_TRUE(first.authorize());
    ASSERT_TRUE(second.authorize());
    ASSERT_TRUE(first.send_request(T_KEYBOARD, key_press(SHIFT)));
    ASSERT_TRUE(second.send_request(T_KEYBOARD, key_press(SHIFT)));
    // both presses handled: a CONTROL request is performed, and answered, after them
    ASSERT_TRUE(first.send_request(9, mp_array({mp_int(0), mp_int(0)})));
    ASSERT_TRUE(first.read_frame(5s).has_value());
    ASSERT_TRUE(second.send_request(9, mp_array({mp_int(0), mp_int(0)})));
    ASSERT_TRUE(second.read_frame(5s).has_value());
    ASSERT_TRUE(key_down(server.display(), XK_Shift_L));

    first.close();
    ASSERT_TRUE(server.server->wait_for_log("Connection closed.", 2s));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(key_down(server.display(), XK_Shift_L)) << server.log();
    EXPECT_EQ(server.log().find("held keys and buttons of client " + std::to_string(first.uid)),
              std::string::npos);

    second.close();
    EXPECT_TRUE(eventually([&] { return !key_down(server.display(), XK_Shift_L); }, 1s))
        << server.log();
    EXPECT_TRUE(server.server->wait_for_log(
        "[INFO] Released 1 held keys and buttons of client " + std::to_string(second.uid), 2s));
}

// A client whose packets stop arriving (dropped by nftables in this test's own network
// namespace) is found by the keepalive, dropped from /status and its input released.
TEST(HeldInput, KeepaliveDropsASilentPeerAndReleasesItsInput) {
    if (!in_private_netns())
        GTEST_SKIP() << "needs a network namespace of its own (root) to drop packets in";
    if (!netns_run("nft list tables")) GTEST_SKIP() << "nftables (nft) is not usable here";
    InputServer server("", false);
    ASSERT_TRUE(server.xvfb.ok());
    server.start("[session]\nkeepalive = 2\n");
    ASSERT_TRUE(server.ok()) << server.log();
    SessionPeer client(server.ports.session);
    ASSERT_TRUE(client.authorize());
    ASSERT_NO_FATAL_FAILURE(press_control_and_button(client, server.display()));
    auto clients = [&] {
        HttpResponse r = http_request(server.ports.http, "GET", "/status");
        return r.status == 200 ? mp_decode(r.body)["connected_clients"].items.size() : size_t(99);
    };
    ASSERT_EQ(clients(), 1u);

    std::string port = std::to_string(client.local_port());
    ASSERT_TRUE(netns_run("nft add table inet zu_keepalive_test"));
    ASSERT_TRUE(netns_run("nft add chain inet zu_keepalive_test input "
                          "'{ type filter hook input priority 0; }'"));
    // The rule names both ports: a connection of the test's own (the /status requests below)
    // may be given the same local port towards another port, and its SYN must not be dropped.
    ASSERT_TRUE(netns_run("nft add rule inet zu_keepalive_test input tcp sport " + port +
                          " tcp dport " + std::to_string(server.ports.session) + " drop"));
    auto start = std::chrono::steady_clock::now();
    bool gone = eventually(
        [&] {
            return clients() == 0 && !key_down(server.display(), XK_Control_L) &&
                   !left_button_down(server.display());
        },
        12s);
    auto took = std::chrono::steady_clock::now() - start;
    netns_run("nft delete table inet zu_keepalive_test");
    EXPECT_TRUE(gone) << server.log();
    // not through anything faster than the keepalive: its idle time alone is 2 s
    EXPECT_GE(took, 2s);
    EXPECT_TRUE(
        has_log_line(server.log(), "INFO",
                     "Released 2 held keys and buttons of client " + std::to_string(client.uid)));
}

} // namespace
