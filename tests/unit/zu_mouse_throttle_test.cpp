#include "handlers/mouse_throttle.h"
#include "handlers/mouse_throttle_internal.h"

#include "log_capture.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

// The driven clock: tests set the time, the throttle reads it.
struct timespec g_now;
int g_clock_reads;
// The throttle under test.
zu_mouse_throttle_t g_throttle;

void driven_clock(struct timespec *now) {
    *now = g_now;
    ++g_clock_reads;
}

void set_ms(double ms) {
    // Start far from 0 so that a throttle comparing against its zeroed last_emit would show.
    int64_t ns = static_cast<int64_t>(ms * 1e6) + 5'000'000'000'000LL;
    g_now.tv_sec = ns / 1'000'000'000;
    g_now.tv_nsec = ns % 1'000'000'000;
}

struct Collect {
    double at_ms;
    int32_t dx, dy;
    bool force;
    bool emitted;
    int32_t out_dx, out_dy;
};

class MouseThrottle : public testing::Test {
  protected:
    void SetUp() override {
        g_throttle = {};
        zu_mouse_throttle_set_clock(driven_clock);
        g_clock_reads = 0;
        set_ms(0);
    }
    void TearDown() override { zu_mouse_throttle_set_clock(nullptr); }

    // Runs the steps in order and checks what each lets out; one clock read per step.
    static void run(const std::vector<Collect> &steps) {
        int n = 0;
        for (const Collect &s : steps) {
            SCOPED_TRACE(testing::Message() << "step " << ++n << " at " << s.at_ms << " ms");
            set_ms(s.at_ms);
            int32_t ox = -777, oy = -777;
            int reads = g_clock_reads;
            ASSERT_EQ(zu_mouse_throttle_collect(&g_throttle, s.dx, s.dy, s.force, &ox, &oy),
                      s.emitted);
            EXPECT_EQ(g_clock_reads, reads + 1);
            if (s.emitted) {
                EXPECT_EQ(ox, s.out_dx);
                EXPECT_EQ(oy, s.out_dy);
            } else {
                EXPECT_EQ(ox, -777);
                EXPECT_EQ(oy, -777);
            }
        }
    }

    static double last_emit_ms() {
        return (g_throttle.last_emit.tv_sec * 1e9 + g_throttle.last_emit.tv_nsec -
                5'000'000'000'000LL) /
               1e6;
    }
};

TEST_F(MouseThrottle, FirstStepAfterResetGoesOutAtOnce) {
    run({{100, 3, 0, false, true, 3, 0}});
    EXPECT_TRUE(g_throttle.has_last_emit);
    EXPECT_DOUBLE_EQ(last_emit_ms(), 100);
}

TEST_F(MouseThrottle, ShortMotionIsHeldEightMilliseconds) {
    run({{100, 1, 0, false, true, 1, 0},
         {105, 2, 1, false, false, 0, 0}, // distance 3: held
         {109, 1, 0, false, true, 3, 1},  // 9 ms after the emission
         {116.9, 1, 1, false, false, 0, 0},
         {117, 0, 0, false, true, 1, 1}}); // exactly 8.0 ms is enough
}

TEST_F(MouseThrottle, LongMotionIsHeldThirtyTwoMilliseconds) {
    run({{100, 1, 0, false, true, 1, 0},
         {120, 4, 3, false, false, 0, 0}, // distance 7
         {131.9, 0, 0, false, false, 0, 0},
         {132, 0, 0, false, true, 4, 3}});
    SetUp();
    run({{100, 1, 0, false, true, 1, 0}, {140, 4, 3, false, true, 4, 3}});
    // The boundary: four pixels still count as short, five as long.
    SetUp();
    run({{100, 1, 0, false, true, 1, 0},
         {110, -2, 2, false, true, -2, 2},
         {120, 3, -2, false, false, 0, 0},
         {150, 0, 0, false, true, 3, -2}});
}

// The distance is judged after adding the step: 3 pending + 2 new is 5, held for 32 ms.
TEST_F(MouseThrottle, DistanceIsTakenAfterAddingTheStep) {
    run({{100, 1, 0, false, true, 1, 0},
         {101, 3, 0, false, false, 0, 0},
         {110, 2, 0, false, false, 0, 0},
         {132, 0, 0, false, true, 5, 0}});
}

// +6 and -6 cancel: judged as distance 0 with the short hold; the empty sum is not written but
// the emission time moves on.
TEST_F(MouseThrottle, CancellingStepsLetOutNothingButRestartTheHold) {
    run({{100, 1, 0, false, true, 1, 0},
         {101, 6, 0, false, false, 0, 0},
         {109, -6, 0, false, false, 0, 0}});
    EXPECT_DOUBLE_EQ(last_emit_ms(), 109);
    EXPECT_EQ(g_throttle.pending_dx, 0);
    run({{114, 1, 0, false, false, 0, 0}, {117, 0, 0, false, true, 1, 0}});
}

TEST_F(MouseThrottle, ForceLetsOutWhateverTheTime) {
    run({{100, 1, 0, false, true, 1, 0},
         {101, 10, 10, false, false, 0, 0},
         {102, 1, 0, true, true, 11, 10},
         {102, 0, 0, true, false, 0, 0}});
    EXPECT_DOUBLE_EQ(last_emit_ms(), 102);
}

TEST_F(MouseThrottle, FlushLetsOutPendingMotionAndStartsANewHold) {
    int32_t ox = -777, oy = -777;
    run({{100, 1, 0, false, true, 1, 0}});
    set_ms(103);
    EXPECT_FALSE(zu_mouse_throttle_flush(&g_throttle, &ox, &oy));
    EXPECT_DOUBLE_EQ(last_emit_ms(), 100);
    EXPECT_EQ(ox, -777);

    run({{104, 5, -2, false, false, 0, 0}});
    set_ms(106);
    ASSERT_TRUE(zu_mouse_throttle_flush(&g_throttle, &ox, &oy));
    EXPECT_EQ(ox, 5);
    EXPECT_EQ(oy, -2);
    EXPECT_DOUBLE_EQ(last_emit_ms(), 106);
    run({{111, 1, 0, false, false, 0, 0}, {114, 0, 0, false, true, 1, 0}});

    // A flush after a reset also starts timing.
    zu_mouse_throttle_reset(&g_throttle);
    run({{200, 5, 0, false, true, 5, 0}});
    g_throttle = {};
    g_throttle.pending_dx = 2;
    set_ms(300);
    ASSERT_TRUE(zu_mouse_throttle_flush(&g_throttle, &ox, &oy));
    EXPECT_TRUE(g_throttle.has_last_emit);
    run({{301, 1, 0, false, false, 0, 0}});
}

TEST_F(MouseThrottle, ResetDropsPendingMotionAndKeepsTheLastTime) {
    run({{100, 1, 0, false, true, 1, 0}, {101, 2, 2, false, false, 0, 0}});
    zu_mouse_throttle_reset(&g_throttle);
    EXPECT_EQ(g_throttle.pending_dx, 0);
    EXPECT_EQ(g_throttle.pending_dy, 0);
    EXPECT_FALSE(g_throttle.has_last_emit);
    EXPECT_DOUBLE_EQ(last_emit_ms(), 100);
    run({{102, 0, 1, false, true, 0, 1}});
}

TEST_F(MouseThrottle, MissingOutputPlacesChangeNothing) {
    int32_t out = 0;
    run({{100, 1, 0, false, true, 1, 0}, {101, 2, 0, false, false, 0, 0}});
    set_ms(200);
    EXPECT_FALSE(zu_mouse_throttle_collect(&g_throttle, 1, 1, true, nullptr, &out));
    EXPECT_FALSE(zu_mouse_throttle_collect(&g_throttle, 1, 1, true, &out, nullptr));
    EXPECT_FALSE(zu_mouse_throttle_flush(&g_throttle, nullptr, &out));
    EXPECT_FALSE(zu_mouse_throttle_flush(&g_throttle, &out, nullptr));
    EXPECT_EQ(g_throttle.pending_dx, 2);
    EXPECT_EQ(g_throttle.pending_dy, 0);
    EXPECT_DOUBLE_EQ(last_emit_ms(), 100);
}

// Held motion saturates instead of wrapping round to the opposite direction.
TEST_F(MouseThrottle, PendingSumSaturates) {
    const int32_t max = std::numeric_limits<int32_t>::max();
    run({{100, 1, 0, false, true, 1, 0},
         {101, max, -max, false, false, 0, 0},
         {102, max, std::numeric_limits<int32_t>::min(), false, false, 0, 0},
         {103, 5, -5, true, true, max, -max}});
}

TEST_F(MouseThrottle, TracesTheHoldDecision) {
    LogCapture log;
    run({{100, 1, 0, false, true, 1, 0}, {105.25, 4, 3, false, false, 0, 0}});
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[TRACE] [throttle] distance=7, threshold=32.0ms, elapsed=5.2ms");
}

// Without a driven clock the throttle reads the monotonic clock.
TEST(MouseThrottleClock, DefaultsToTheMonotonicClock) {
    struct timespec before, read;
    clock_gettime(CLOCK_MONOTONIC, &before);
    zu_mouse_throttle_now(&read);
    double diff_ms = (read.tv_sec - before.tv_sec) * 1e3 + (read.tv_nsec - before.tv_nsec) / 1e6;
    EXPECT_GE(diff_ms, 0.0);
    EXPECT_LT(diff_ms, 1000.0);
}

} // namespace
