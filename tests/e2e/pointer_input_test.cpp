// Pointer requests of an authorized client against the real server posting into a private Xvfb:
// where the X pointer lands after MOUSE_MOVE and MOUSE_STOP, which buttons and wheel events
// arrive, what is refused, and how SESSION_OPTION scales one client's motion.
#include "harness/filter_model.h"
#include "harness/input_server.h"
#include "harness/recorder.h"
#include "harness/x_client.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t T_MOVE = 1, T_CLICK = 2, T_SCROLL = 3, T_STOP = 8, T_OPTION = 12;

class PointerInput : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<InputServer>();
        ASSERT_TRUE(server_->ok()) << server_->log();
        dpy_ = XOpenDisplay(server_->display().c_str());
        ASSERT_NE(dpy_, nullptr);
    }

    void TearDown() override {
        if (dpy_) XCloseDisplay(dpy_);
        if (server_ && server_->server) {
            EXPECT_EQ(server_->server->stop(), 0) << server_->log();
        }
    }

    std::unique_ptr<SessionPeer> client() {
        auto c = std::make_unique<SessionPeer>(server_->ports.session);
        EXPECT_TRUE(c->authorize()) << server_->log();
        return c;
    }

    Point warp(int x, int y) {
        XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, x, y);
        XSync(dpy_, False);
        return position();
    }

    Point position() {
        PointerPosition p = pointer_position(server_->display());
        EXPECT_TRUE(p.ok);
        return {p.x, p.y};
    }

    // Waits until the pointer is at `expected`; false (with the pointer where it stayed) on
    // timeout.
    bool wait_pointer(const Point &expected, int timeout_ms = 3000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (position() == expected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return position() == expected;
    }

    // Sends one MOUSE_MOVE when the throttle has let the previous one out long ago, so that it
    // goes out at once, and checks that the pointer moved by the model's step.
    void move_step(SessionPeer &c, int raw_x, int raw_y, FilterModel &model, Point *at) {
        Point step = model.step(to_pixels(raw_x), to_pixels(raw_y));
        at->x += step.x;
        at->y += step.y;
        ASSERT_TRUE(c.send_request(T_MOVE, mp_array({mp_int(raw_x), mp_int(raw_y)})));
        EXPECT_TRUE(wait_pointer(*at)) << "after raw (" << raw_x << "," << raw_y << ") expected "
                                       << *at << ", pointer at " << position() << "\n"
                                       << server_->log();
        // Well past the longer hold time of the throttle.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::unique_ptr<InputServer> server_;
    Display *dpy_ = nullptr;
};

TEST_F(PointerInput, MovesLandWhereTheThrottleAndFilterRulesSay) {
    auto c = client();
    Point at = warp(300, 300);
    ASSERT_EQ(at, (Point{300, 300}));
    ASSERT_TRUE(c->send_request(T_STOP));
    FilterModel model;
    // Speeds up (gain above 1 with carried fractions), turns, slows down, rounds halves away
    // from zero, and goes back fast.
    const int raws[][2] = {{1000, 0},    {1000, 0}, {1000, 0},      {-549, 251}, {149, -150},
                           {2000, 1000}, {50, -49}, {-3000, -2000}, {-250, 350}};
    for (const auto &r : raws) {
        move_step(*c, r[0], r[1], model, &at);
        if (HasFailure()) break;
    }
    EXPECT_FALSE(has_log_line(server_->log(), "TRACE",
                              "[handler] Throttled, accumulated but not emitted yet"));
}

TEST_F(PointerInput, StopLetsOutWhatTheThrottleHeld) {
    auto c = client();
    Point start = warp(500, 400);
    ASSERT_TRUE(c->send_request(T_STOP));
    FilterModel model;
    // One write: the first step goes out at once after the stop's reset, the other two are held
    // (7 and then 12 pixels pending, inside the 32 ms hold).
    std::string burst = c->request(T_MOVE, mp_array({mp_int(300), mp_int(0)}));
    burst += c->request(T_MOVE, mp_array({mp_int(700), mp_int(0)}));
    burst += c->request(T_MOVE, mp_array({mp_int(0), mp_int(500)}));
    ASSERT_TRUE(c->send(burst));
    Point first = model.step(3, 0);
    Point at{start.x + first.x, start.y + first.y};
    ASSERT_TRUE(wait_pointer(at)) << position() << "\n" << server_->log();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(position(), at) << "held motion went out without a stop";

    // The held (7, 5) goes through the filter with the velocity the first step left.
    ASSERT_TRUE(c->send_request(T_STOP));
    Point flushed = model.step(7, 5);
    at = {at.x + flushed.x, at.y + flushed.y};
    EXPECT_TRUE(wait_pointer(at)) << position() << "\n" << server_->log();
    EXPECT_TRUE(server_->server->wait_for_log("[handler] Flushed throttle: (7,5)"));

    // After the stop, less than half a pixel rounds to nothing and is let out as a zero sum.
    size_t mark = server_->log().size();
    ASSERT_TRUE(c->send_request(T_MOVE, mp_array({mp_int(49), mp_int(0)})));
    EXPECT_TRUE(server_->server->wait_for_log(
        "[TRACE] [handler] Throttled, accumulated but not emitted yet", 3s, mark));
    // A stop with nothing pending moves nothing.
    ASSERT_TRUE(c->send_request(T_STOP));
    EXPECT_TRUE(server_->server->wait_for_log(
        "[handler] Mouse stop event received, flushing throttle and resetting filter", 3s, mark));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(position(), at);
}

TEST_F(PointerInput, ClicksAndWheelReachTheWindow) {
    Recorder rec(server_->display());
    ASSERT_TRUE(rec.ok());
    auto c = client();
    warp(640, 512);
    // (0,3) two left clicks; (1,0) presses right, (1,1) releases it; (2,2) clicks middle;
    // wheel 3 lines down.
    for (auto [b, op] : {std::pair{0, 3}, {1, 0}, {1, 1}, {2, 2}})
        ASSERT_TRUE(c->send_request(T_CLICK, mp_array({mp_int(b), mp_int(op)})));
    ASSERT_TRUE(c->send_request(T_SCROLL, mp_array({mp_int(3), mp_int(1)})));
    ASSERT_TRUE(rec.wait_until([](const auto &ev) { return count_of(ev, ButtonRelease) >= 7; }))
        << server_->log();
    rec.wait_quiet();
    std::vector<std::pair<int, unsigned>> buttons;
    for (const RecordedEvent &e : rec.events())
        if (e.type == ButtonPress || e.type == ButtonRelease) buttons.push_back({e.type, e.button});
    const std::vector<std::pair<int, unsigned>> expected = {
        {ButtonPress, 1}, {ButtonRelease, 1}, {ButtonPress, 1}, {ButtonRelease, 1},
        {ButtonPress, 3}, {ButtonRelease, 3}, {ButtonPress, 2}, {ButtonRelease, 2},
        {ButtonPress, 5}, {ButtonRelease, 5}, {ButtonPress, 5}, {ButtonRelease, 5},
        {ButtonPress, 5}, {ButtonRelease, 5}};
    EXPECT_EQ(buttons, expected);

    // 5000 lines are cut to 1000.
    rec.clear();
    ASSERT_TRUE(c->send_request(T_SCROLL, mp_array({mp_int(5000), mp_int(1)})));
    EXPECT_TRUE(
        rec.wait_until([](const auto &ev) { return count_of(ev, ButtonRelease) >= 1000; }, 20000));
    rec.wait_quiet(300);
    std::vector<RecordedEvent> presses = rec.events_of(ButtonPress);
    EXPECT_EQ(presses.size(), 1000u);
    for (const RecordedEvent &e : presses)
        EXPECT_EQ(e.button, 5u);
    EXPECT_TRUE(has_log_line(server_->log(), "TRACE", "Mouse wheel amount=1000, direction=down"));
}

TEST_F(PointerInput, InvalidRequestsAreLoggedAndPostNothing) {
    Point start = warp(700, 600);
    Recorder rec(server_->display());
    ASSERT_TRUE(rec.ok());
    rec.wait_quiet();
    rec.clear();
    auto c = client();
    struct Case {
        uint32_t type;
        std::string body;
        const char *level;
        std::string line;
    };
    const Case cases[] = {
        {T_CLICK, mp_array({mp_int(3), mp_int(0)}), "ERROR", "Invalid mouse button (ZU): 3"},
        {T_CLICK, mp_array({mp_int(0), mp_int(4)}), "ERROR", "Invalid click op (ZU): 4"},
        {T_CLICK, mp_array({mp_int(-1), mp_int(9)}), "ERROR", "Invalid mouse button (ZU): -1"},
        {T_CLICK, "", "ERROR", "Invalid mouse click event or parameters"},
        {T_SCROLL, mp_array({mp_int(0), mp_int(0)}), "ERROR",
         "Mouse wheel invalid amount: 0 (must be > 0)"},
        {T_SCROLL, mp_array({mp_int(-3), mp_int(0)}), "ERROR",
         "Mouse wheel invalid amount: -3 (must be > 0)"},
        {T_SCROLL, mp_array({mp_int(2), mp_int(7)}), "TRACE",
         "Mouse wheel amount=2, direction=right"},
        {T_SCROLL, mp_array({mp_int(2), mp_int(-1)}), "ERROR",
         "input_mouse_scroll: invalid direction -1"},
        {T_SCROLL, "", "ERROR", "Invalid mouse scroll event or parameters"},
        {T_MOVE, "", "ERROR", "Invalid mouse move event or parameters"},
    };
    for (const Case &k : cases)
        ASSERT_TRUE(c->send_request(k.type, k.body));
    // The marker: a middle click after all of them.
    ASSERT_TRUE(c->send_request(T_CLICK, mp_array({mp_int(2), mp_int(2)})));
    ASSERT_TRUE(rec.wait_until([](const auto &ev) { return count_of(ev, ButtonRelease) >= 1; }))
        << server_->log();
    rec.wait_quiet();

    std::string log = server_->log();
    for (const Case &k : cases)
        EXPECT_TRUE(has_log_line(log, k.level, k.line)) << k.line;
    EXPECT_FALSE(has_log_line(log, "ERROR", "Invalid click op (ZU): 9"));
    std::vector<std::string> lines = log_lines(log);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) {
                                return l.find("[ERROR] Mouse scroll failed: error -3") !=
                                       std::string::npos;
                            }),
              2);

    std::vector<std::pair<int, unsigned>> buttons;
    for (const RecordedEvent &e : rec.events()) {
        EXPECT_NE(e.type, MotionNotify);
        if (e.type == ButtonPress || e.type == ButtonRelease) buttons.push_back({e.type, e.button});
    }
    EXPECT_EQ(buttons,
              (std::vector<std::pair<int, unsigned>>{{ButtonPress, 2}, {ButtonRelease, 2}}));
    EXPECT_EQ(position(), start);
}

TEST_F(PointerInput, SessionOptionScalesOnlyThatClient) {
    auto a = client();
    auto b = client();
    ASSERT_NE(a->uid, b->uid);
    ASSERT_TRUE(b->send_request(T_OPTION, mp_array({mp_float(0.5f)})));
    ASSERT_TRUE(server_->server->wait_for_log("SESSION_OPTION set pointer_scale=0.500"));
    Point at = warp(400, 400);
    ASSERT_TRUE(a->send_request(T_STOP));
    FilterModel ma, mb;
    mb.scale = 0.5f;
    const int raws[][2] = {{1000, 0}, {0, 800}, {-1500, 300}, {700, -700}};
    for (const auto &r : raws) {
        move_step(*a, r[0], r[1], ma, &at);
        move_step(*b, r[0], r[1], mb, &at);
        if (HasFailure()) break;
    }
}

// A session frame acts for the client of its connection, whatever uid its header names: a client
// on another address that writes a victim's uid into SESSION_OPTION scales its own pointer only.
TEST_F(PointerInput, SessionFramesActForTheirOwnClientWhateverUidTheyName) {
    auto victim = client();
    auto other = std::make_unique<SessionPeer>(server_->ports.session, "127.0.0.2");
    ASSERT_TRUE(other->authorize()) << server_->log();
    ASSERT_NE(other->uid, victim->uid);
    struct Case {
        float scale;
        int other_raw[2]; // a move that shows the other client's own scale on the screen
    };
    const Case cases[] = {{0.01f, {1000, 2000}}, {1000.0f, {50, 0}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scale);
        ASSERT_TRUE(other->send(
            frame(victim->uid, T_OPTION, 1, other->next_index++, mp_array({mp_float(c.scale)}))));
        ASSERT_TRUE(other->sync()) << server_->log();
        Point at = warp(100, 300);
        FilterModel mv, mo;
        mo.scale = std::max(c.scale, 0.1f);
        ASSERT_TRUE(victim->send_request(T_STOP));
        move_step(*victim, 1000, 0, mv, &at);
        move_step(*victim, 0, -800, mv, &at);
        ASSERT_TRUE(other->send_request(T_STOP));
        move_step(*other, c.other_raw[0], c.other_raw[1], mo, &at);
    }
}

TEST_F(PointerInput, SessionOptionOutOfRangeMeansFullScale) {
    const float values[] = {0.0f, -2.0f, std::numeric_limits<float>::quiet_NaN()};
    Point at = warp(300, 500);
    for (float value : values) {
        SCOPED_TRACE(value);
        auto c = client();
        // Halved first, so that a value that were ignored would show as half motion.
        ASSERT_TRUE(c->send_request(T_OPTION, mp_array({mp_float(0.5f)})));
        ASSERT_TRUE(c->send_request(T_OPTION, mp_array({mp_float(value)})));
        ASSERT_TRUE(c->send_request(T_STOP));
        FilterModel model; // scale 1
        for (const auto &r : {std::pair{1000, 0}, {1000, 300}, {-600, 0}})
            move_step(*c, r.first, r.second, model, &at);
    }
}

} // namespace
