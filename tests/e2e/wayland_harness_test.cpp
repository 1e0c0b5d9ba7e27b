// The Wayland harness itself on each headless compositor: the compositor starts as a throwaway
// user, the test client's window maps and takes the focus, and the clipboard goes both ways
// between the test client and wl-copy/wl-paste (where the seat can have a keyboard).
#include "harness/wayland_session.h"
#include "harness/wl_recorder.h"

#include <gtest/gtest.h>

namespace {

class WaylandHarness : public ::testing::TestWithParam<Compositor> {};

TEST_P(WaylandHarness, ClientMapsFocusedAndClipboardGoesBothWays) {
    WaylandSession wl(GetParam());
    if (!wl.ok()) GTEST_SKIP() << wl.why();
    WlRecorder rec(wl, true);
    ASSERT_TRUE(rec.ok()) << rec.error() << "\n" << wl.log();
    EXPECT_EQ(rec.width(), wl.width());
    EXPECT_EQ(rec.height(), wl.height());
    // The clipboard reaches the client with the keyboard focus; mutter's seat has no keyboard
    // until synthetic input arrives, which only the gnome backend can give it.
    if (GetParam() == Compositor::MUTTER) return;
    ASSERT_TRUE(rec.wait_focus()) << rec.error();

    // The client first: a compositor takes a selection only with a serial newer than the
    // current selection's, and the client's serial is its focus.
    const std::string text = "zurück ✓";
    ASSERT_TRUE(rec.copy(text));
    WaylandSession::Output read = wl.run({"/usr/bin/wl-paste", "--no-newline"});
    EXPECT_EQ(read.status, 0) << wl.log();
    EXPECT_EQ(read.out, text);

    const std::string back = "ünïcödé 日本";
    WaylandSession::Output copied = wl.run({"/usr/bin/wl-copy", back});
    ASSERT_EQ(copied.status, 0) << wl.log();
    std::optional<std::string> pasted;
    for (int i = 0; i < 50 && pasted != back; i++) { // wl-copy serves from a child it forks
        pasted = rec.paste();
        if (pasted != back) usleep(20000);
    }
    EXPECT_EQ(pasted, back);
}

INSTANTIATE_TEST_SUITE_P(Compositors, WaylandHarness,
                         ::testing::Values(Compositor::SWAY, Compositor::KWIN, Compositor::MUTTER),
                         ::testing::PrintToStringParamName());

} // namespace
