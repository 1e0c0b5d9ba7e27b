// zuctl's input verbs against the real server posting into a private Xvfb: what each verb makes
// arrive on the display, and the usage it refuses.
#include "harness/editor.h"
#include "harness/input_server.h"
#include "harness/recorder.h"
#include "harness/x_client.h"
#include "harness/zuctl.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>

namespace {

// Runs zuctl as a real process against a real server that posts input into a private Xvfb, where a
// recorder client on the same display logs the events that arrive. The display must be up before
// the recorder connects, and the recorder before the server starts, so SetUp checks each stage
// before the next. Tests compare recorded events with the verbs they ran. zuctl can return before
// the server has acted, so they poll or wait for the last expected event before comparing.
class ZuctlInput : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<InputServer>("", false);
        ASSERT_TRUE(server_->xvfb.ok());
        rec_ = std::make_unique<Recorder>(server_->display());
        ASSERT_TRUE(rec_->ok());
        server_->start();
        ASSERT_TRUE(server_->ok()) << server_->log();
        at_ = " --server 127.0.0.1:" + std::to_string(server_->ports.session);
    }
    void TearDown() override {
        // gtest runs TearDown even after a failed ASSERT in SetUp, so there may be no server
        // process to stop yet.
        if (server_->server) {
            EXPECT_EQ(server_->server->stop(), 0) << server_->log();
        }
    }

    // The server address goes after the verb and its arguments; verbs that take another option,
    // such as status with --http, call zuctl directly.
    ZuctlRun run(const std::string &args, const std::string &input = "") {
        return zuctl(tmp_, args + at_, input);
    }

    // Declared before the recorder so that it is destroyed after it: the recorder is a client of
    // the display this object holds.
    std::unique_ptr<InputServer> server_;
    std::unique_ptr<Recorder> rec_;
    TempDir tmp_;
    std::string at_;
};

// One filter step from rest: gain 1 + 0.02 per unit of smoothed speed (0.3 of the step) above
// 2, at most 3; whole pixels toward zero.
int one_step(int d, int other) {
    // For d = 100 and other = -50 the smoothed step is (30, -15), its speed about 33.54 and the
    // gain about 1.63, so the result is 163. With the arguments swapped the speed is the same and
    // -50 becomes -81.
    float vx = 0.3f * static_cast<float>(d), vy = 0.3f * static_cast<float>(other);
    float gain = std::min(3.0f, 1.0f + 0.02f * std::max(std::sqrt(vx * vx + vy * vy) - 2.0f, 0.0f));
    return static_cast<int>(std::trunc(gain * static_cast<float>(d)));
}

TEST_F(ZuctlInput, MoveClickAndScroll) {
    Display *dpy = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(dpy, nullptr);
    // A known starting point turns the relative move into an absolute position to compare: (400,
    // 300) becomes (563, 219). XSync makes the X server carry out the warp before the connection
    // closes.
    XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 400, 300);
    XSync(dpy, False);
    XCloseDisplay(dpy);

    ZuctlRun move = run("move 100 -50");
    EXPECT_EQ(move.status, 0) << move.err << server_->log();
    EXPECT_EQ(move.out, "move: sent\n");
    // zuctl returns once the server has the request; the move follows on the server's side.
    const int x = 400 + one_step(100, -50), y = 300 + one_step(-50, 100);
    PointerPosition p = pointer_position(server_->display());
    // Polls for about three seconds at most and stops as soon as both coordinates match; on a
    // timeout the checks below report the last position seen.
    for (int i = 0; i < 300 && (p.x != x || p.y != y); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        p = pointer_position(server_->display());
    }
    EXPECT_EQ(p.x, x);
    EXPECT_EQ(p.y, y);

    // The server on a display that takes input says so in its status.
    ZuctlRun status = zuctl(tmp_, "status --http 127.0.0.1:" + std::to_string(server_->ports.http));
    EXPECT_NE(status.out.find("\ninput     available: x11\n"), std::string::npos) << status.out;

    rec_->clear();
    EXPECT_EQ(run("click right").status, 0);
    EXPECT_EQ(run("click --double").status, 0);
    EXPECT_EQ(run("click middle").status, 0);
    EXPECT_EQ(run("scroll 2 up").status, 0);
    // Six releases are due: one for right, two for the double click, one for middle and two for
    // the scroll steps. Waiting for quiet afterwards lets a surplus event show up in the
    // comparison.
    EXPECT_TRUE(rec_->wait_until([](const auto &ev) { return count_of(ev, ButtonRelease) >= 6; }));
    rec_->wait_quiet();
    std::vector<unsigned> presses;
    for (const RecordedEvent &e : rec_->events_of(ButtonPress))
        presses.push_back(e.button);
    // X numbers the buttons 1 left, 2 middle, 3 right, and reports each wheel step up as a click
    // of button 4.
    EXPECT_EQ(presses, (std::vector<unsigned>{3, 1, 1, 2, 4, 4}));
    EXPECT_EQ(rec_->events_of(ButtonRelease).size(), 6u);
}

TEST_F(ZuctlInput, KeysAndText) {
    EXPECT_EQ(run("key F1").status, 0);
    EXPECT_EQ(run("key a --mods ctrl,shift").status, 0);
    EXPECT_EQ(run("key '~'").status, 0);
    // Press and release come from two separate runs, so the key has to stay down on the server's
    // side after the first zuctl has exited.
    EXPECT_EQ(run("key left --press").status, 0);
    EXPECT_EQ(run("key left --release").status, 0);
    // The release of Left is the last event due, so once it is at the end of the log the earlier
    // keys have arrived too.
    EXPECT_TRUE(rec_->wait_until([](const auto &ev) {
        return !ev.empty() && ev.back().type == KeyRelease && ev.back().keysym == XK_Left;
    }));
    std::vector<std::pair<int, unsigned long>> keys;
    // Modifier events are left out because which of them surround a key depends on the keyboard
    // layout, for instance Shift for the tilde.
    for (const RecordedEvent &e : rec_->events())
        if ((e.type == KeyPress || e.type == KeyRelease) && !IsModifierKey(e.keysym))
            keys.push_back({e.type, e.keysym});
    EXPECT_EQ(keys, (std::vector<std::pair<int, unsigned long>>{{KeyPress, XK_F1},
                                                                {KeyRelease, XK_F1},
                                                                {KeyPress, XK_A},
                                                                {KeyRelease, XK_A},
                                                                {KeyPress, XK_asciitilde},
                                                                {KeyRelease, XK_asciitilde},
                                                                {KeyPress, XK_Left},
                                                                {KeyRelease, XK_Left}}));
    std::vector<RecordedEvent> a = rec_->events_of(KeyPress);
    auto it =
        std::find_if(a.begin(), a.end(), [](const RecordedEvent &e) { return e.keysym == XK_A; });
    ASSERT_NE(it, a.end());
    // X reports the modifiers as they were just before the event, so both must already be down
    // when A is pressed. The mask ignores other state bits such as a lock key.
    EXPECT_EQ(it->state & (ShiftMask | ControlMask), unsigned{ShiftMask | ControlMask});

    rec_->clear();
    ZuctlRun typed = run("type 'Grüße ✓'");
    EXPECT_EQ(typed.status, 0) << typed.err;
    // Without a text argument the verb reads standard input; the leading space belongs to the text
    // and must survive.
    ZuctlRun piped = run("type", " und мир 😀");
    EXPECT_EQ(piped.status, 0) << piped.err;
    const std::string text = "Grüße ✓ und мир 😀";
    EXPECT_TRUE(rec_->wait_until([&](const auto &ev) {
        size_t n = 0;
        // Sizes are in UTF-8 bytes, not characters: the 17 characters of the text take 27 bytes.
        // Only presses count, as a release would count its key twice.
        for (const RecordedEvent &e : ev)
            n += e.type == KeyPress ? e.text.size() : 0;
        return n >= text.size();
    }));
    rec_->wait_quiet();
    EXPECT_EQ(rec_->typed_text(), text);
}

TEST_F(ZuctlInput, GetPrintsTheCapturedText) {
    // The recorder does not copy: nothing captured, whatever another client holds.
    std::unique_ptr<XClipboardOwner> owner = x_clipboard_set(server_->display(), "older");
    ASSERT_TRUE(owner);
    ZuctlRun none = run("get");
    // A get that merely read the clipboard would print "older" and succeed.
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no text was captured"), std::string::npos) << none.err;
    // An editor that copies its selection on Control+Insert.
    Editor editor(server_->display(), "Auswahl ✓");
    ASSERT_TRUE(editor.ok());
    ZuctlRun got = run("get");
    EXPECT_EQ(got.status, 0) << got.err << server_->log();
    EXPECT_EQ(got.out, "Auswahl ✓\n");
    ZuctlRun json = run("--json get");
    EXPECT_EQ(json.out, "{\"text\":\"Auswahl ✓\"}\n");
}

TEST_F(ZuctlInput, WrongUsageIsRefusedBeforeConnecting) {
    // A key zuctl has no name for is named as such, not answered with the usage.
    struct Case {
        const char *args;
        const char *says;
    } cases[] = {
        {"move 1", "usage: zuctl"},        {"move a b", "usage: zuctl"},
        {"click sideways", "usage: zuctl"}, {"scroll 0 up", "usage: zuctl"},
        {"scroll 3 back", "usage: zuctl"}, {"key", "usage: zuctl"},
        {"key a --mods hyper", "usage: zuctl"},
        {"key nosuchkey", "zuctl: unknown key 'nosuchkey': "},
        {"key ab", "zuctl: unknown key 'ab': "},
    };
    // Each case gets the address of a running server, so status 2 comes from the arguments alone
    // and not from a failed connection.
    for (const Case &c : cases) {
        ZuctlRun r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        // Searching backwards from position 0 can match only there, which makes this a test of how
        // the message begins.
        EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << c.args << ": " << r.err;
    }
    // Checked once after the loop, so an event from any of the cases would be found.
    EXPECT_EQ(server_->log().find("Processing event type"), std::string::npos);
}

} // namespace
