/*
 * Checks how the mouse filter turns raw pointer steps into whole-pixel steps through smoothed
 * velocity, speed-dependent gain, pointer scale and carried fractions. Tests describe motion as
 * tables of Step rows, which run_steps feeds to one filter in order while comparing the output and
 * the remainders after each row. Velocity and remainders live in the filter, so a row's expected
 * values depend on the rows before it and on any reset or scale change in between. Some tests read
 * or preset the filter's fields directly to reach states that output alone would not show.
 */
#include "handlers/mouse_filter.h"
#include "handlers/mouse_filter_internal.h"

#include "log_capture.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <memory>

namespace {

// Lets unique_ptr free the filter through its own destroy function, also when an ASSERT leaves a
// test early. unique_ptr skips the deleter for null, so destroying null needs a direct call to be
// tested.
struct FilterDeleter {
    void operator()(zu_mouse_filter_t *f) const { zu_mouse_filter_destroy(f); }
};
using Filter = std::unique_ptr<zu_mouse_filter_t, FilterDeleter>;

// The setter accepts null, so a failed create gets through here and can be caught by the caller's
// own check.
Filter make_filter(float scale = 1.0f) {
    Filter f(zu_mouse_filter_create());
    zu_mouse_filter_set_pointer_scale(f.get(), scale);
    return f;
}

// One step in, what came out, and the remainders afterwards.
struct Step {
    int32_t dx, dy;
    // Number of deltas expected, 0 or 1. With 0, out_dx and out_dy are not compared.
    size_t count;
    int32_t out_dx, out_dy;
    // Fractions of a pixel still held after the step, signed like the motion they came from.
    float rem_x, rem_y;
};

// A failed ASSERT in here ends only this helper; the calling test carries on with its next
// statement.
void run_steps(zu_mouse_filter_t *f, std::initializer_list<Step> steps) {
    int n = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "step " << ++n << " (" << s.dx << "," << s.dy << ")");
        // The -99 filler differs from every expected output, so an element that was not written
        // can be told from one written as zero.
        zu_mouse_delta_t out[4] = {{-99, -99}, {-99, -99}, {-99, -99}, {-99, -99}};
        size_t count = 99;
        ASSERT_TRUE(zu_mouse_filter_process(f, s.dx, s.dy, out, 4, &count));
        ASSERT_EQ(count, s.count);
        if (s.count == 1) {
            EXPECT_EQ(out[0].dx, s.out_dx);
            EXPECT_EQ(out[0].dy, s.out_dy);
        } else {
            EXPECT_EQ(out[0].dx, -99); // nothing written
        }
        EXPECT_EQ(out[1].dx, -99); // never more than one element
        // Remainders are compared with a tolerance because decimal values such as 0.2 have no
        // exact float form.
        EXPECT_NEAR(f->subpixel_x, s.rem_x, 1e-4);
        EXPECT_NEAR(f->subpixel_y, s.rem_y, 1e-4);
    }
}

TEST(MouseFilter, CreateGivesRestingFilterWithUnitScale) {
    Filter f = make_filter();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pointer_scale, 1.0f);
    EXPECT_TRUE(f->algorithms_enabled);
    EXPECT_EQ(f->velocity_x, 0.0f);
    EXPECT_EQ(f->velocity_y, 0.0f);
    EXPECT_EQ(f->subpixel_x, 0.0f);
    EXPECT_EQ(f->subpixel_y, 0.0f);
    zu_mouse_filter_destroy(nullptr);
}

// Speeds 3.0, 5.1, 6.57 give gains 1.02, 1.062, 1.0914; the fractions carry over.
TEST(MouseFilter, RepeatedStepsAccelerateAndCarryFractions) {
    // Velocity keeps 0.7 of its old value and adds 0.3 of the new step: 0.7 x 3.0 + 0.3 x 10 =
    // 5.1. Gain grows by 0.02 per unit of speed above 2, so 5.1 gives 1.062. The second step is
    // then 10.62 + 0.2 = 10.82, which emits 10 and keeps 0.82.
    Filter f = make_filter();
    run_steps(f.get(), {{10, 0, 1, 10, 0, 0.2f, 0.0f},
                        {10, 0, 1, 10, 0, 0.82f, 0.0f},
                        {10, 0, 1, 11, 0, 0.734f, 0.0f}});
    EXPECT_NEAR(f->velocity_x, 6.57f, 1e-4);
    EXPECT_EQ(f->velocity_y, 0.0f);
}

TEST(MouseFilter, HalfScaleSlowStepsEmitEveryOtherTime) {
    // Speed stays below 2 here, so the gain is one and each unit step adds exactly half a pixel.
    // Quantizing cuts toward zero: -0.5 emits nothing and -1.0 emits -1.
    Filter f = make_filter(0.5f);
    run_steps(f.get(), {{1, 0, 0, 0, 0, 0.5f, 0.0f},
                        {1, 0, 1, 1, 0, 0.0f, 0.0f},
                        {1, 0, 0, 0, 0, 0.5f, 0.0f},
                        {1, 0, 1, 1, 0, 0.0f, 0.0f},
                        {0, -1, 0, 0, 0, 0.0f, -0.5f},
                        {0, -1, 1, 0, -1, 0.0f, 0.0f}});
}

TEST(MouseFilter, SlowMixedStepPassesWithGainOne) {
    Filter f = make_filter();
    // The smoothed velocity is (-0.9, 0.6), a speed of about 1.08, too slow for any gain.
    run_steps(f.get(), {{-3, 2, 1, -3, 2, 0.0f, 0.0f}});
}

TEST(MouseFilter, NegativeAndMixedSignRemainders) {
    Filter f = make_filter(0.5f);
    f->subpixel_x = -0.6f;
    f->subpixel_y = 0.9f;
    // x: -0.6 - 0.5 emits -1 and keeps -0.1; y: 0.9 - 0.5 emits nothing and keeps 0.4.
    run_steps(f.get(), {{-1, -1, 1, -1, 0, -0.1f, 0.4f}});

    Filter g = make_filter(0.5f);
    g->subpixel_x = -0.5f;
    run_steps(g.get(), {{-1, 0, 1, -1, 0, 0.0f, 0.0f}}); // exactly -1.0
}

TEST(MouseFilter, ProcessingOffPassesStepsAndKeepsState) {
    Filter f = make_filter(0.5f);
    run_steps(f.get(), {{1, 3, 1, 0, 1, 0.5f, 0.5f}});
    // A plain copy of the fields for comparison; the unique_ptr still owns the filter.
    zu_mouse_filter_t held = *f;

    // While off, neither scale nor gain applies: (7,-2) comes out unchanged despite the 0.5 scale.
    zu_mouse_filter_set_algorithms_enabled(f.get(), false);
    run_steps(f.get(), {{7, -2, 1, 7, -2, 0.5f, 0.5f}, {0, 0, 0, 0, 0, 0.5f, 0.5f}});
    EXPECT_EQ(f->velocity_x, held.velocity_x);
    EXPECT_EQ(f->velocity_y, held.velocity_y);

    // Back on, the held fractions complete the next slow step.
    zu_mouse_filter_set_algorithms_enabled(f.get(), true);
    run_steps(f.get(), {{1, 1, 1, 1, 1, 0.0f, 0.0f}});
}

TEST(MouseFilter, ResetStartsFromRestWithTheSameScale) {
    LogCapture log;
    Filter f = make_filter(2.0f);
    // Velocity follows the unscaled step. The second row has velocity (4.2, 1.5), speed 4.46 and
    // gain 1.0492, so x is 7 x 2 x 1.0492 + 0.4 = 15.0888.
    run_steps(f.get(), {{10, 0, 1, 20, 0, 0.4f, 0.0f}, {7, 5, 1, 15, 10, 0.0888f, 0.4920f}});
    zu_mouse_filter_reset_state(f.get());
    EXPECT_EQ(f->pointer_scale, 2.0f);
    EXPECT_EQ(f->velocity_x, 0.0f);
    EXPECT_EQ(f->velocity_y, 0.0f);
    // Repeating the first step must repeat its result; leftover velocity or fractions would change
    // it.
    run_steps(f.get(), {{10, 0, 1, 20, 0, 0.4f, 0.0f}});

    zu_mouse_filter_reset_state(nullptr);
    // The count stays at one because resetting null logs nothing.
    EXPECT_EQ(log.count("[TRACE] [mf] Filter state reset: velocity and subpixel accumulation "
                        "cleared"),
              1);
}

TEST(MouseFilter, TracesEachStage) {
    LogCapture log;
    Filter f = make_filter();
    run_steps(f.get(), {{10, 0, 1, 10, 0, 0.2f, 0.0f}});
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[TRACE] [mf] speed=3.000 gain=1.020 after-gain dxdy=(10.200,0.000)");
    EXPECT_EQ(lines[1], "[TRACE] [mf] accum pre-quant frac=(10.200,0.000)");
    EXPECT_EQ(lines[2], "[TRACE] [mf] quant q=(10,0) frac-after=(0.200,0.000)");
}

TEST(MouseFilter, MissingArgumentsChangeNothing) {
    Filter f = make_filter();
    zu_mouse_delta_t out[2] = {{-99, -99}, {-99, -99}};
    size_t count = 99;
    // Each call lacks just one thing: room in the output, the count, the output or the filter.
    EXPECT_FALSE(zu_mouse_filter_process(f.get(), 10, 0, out, 0, &count));
    EXPECT_FALSE(zu_mouse_filter_process(f.get(), 10, 0, out, 2, nullptr));
    EXPECT_FALSE(zu_mouse_filter_process(f.get(), 10, 0, nullptr, 2, &count));
    EXPECT_FALSE(zu_mouse_filter_process(nullptr, 10, 0, out, 2, &count));
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(out[0].dx, -99);
    EXPECT_EQ(f->velocity_x, 0.0f);
    EXPECT_EQ(f->subpixel_x, 0.0f);
}

TEST(MouseFilter, ScaleHasAFloorOfOneTenth) {
    Filter f = make_filter();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float low : {0.05f, 0.0f, -1.0f, -std::numeric_limits<float>::infinity(), nan}) {
        // Starting from 5 each time shows that a low value is replaced by the floor, not ignored.
        // NaN needs its own case because every ordered comparison with it is false.
        zu_mouse_filter_set_pointer_scale(f.get(), 5.0f);
        zu_mouse_filter_set_pointer_scale(f.get(), low);
        EXPECT_EQ(f->pointer_scale, 0.1f) << low;
    }
    zu_mouse_filter_set_pointer_scale(f.get(), 0.1f);
    EXPECT_EQ(f->pointer_scale, 0.1f);
    zu_mouse_filter_set_pointer_scale(f.get(), 2.5f);
    EXPECT_EQ(f->pointer_scale, 2.5f);
    zu_mouse_filter_set_pointer_scale(nullptr, 2.0f);
    zu_mouse_filter_set_algorithms_enabled(nullptr, false);
}

// An infinite scale makes the scaled step non-finite: it moves nothing and leaves the
// remainders usable, so motion resumes normally once the scale is sane again.
TEST(MouseFilter, NonFiniteScaledStepMovesNothing) {
    const float inf = std::numeric_limits<float>::infinity();
    Filter f = make_filter(0.5f);
    run_steps(f.get(), {{1, 1, 0, 0, 0, 0.5f, 0.5f}});
    zu_mouse_filter_set_pointer_scale(f.get(), inf);
    // Infinity times 10 is infinite, while infinity times 0 is NaN, so the two rows cover both
    // kinds of non-finite result.
    run_steps(f.get(), {{10, -10, 0, 0, 0, 0.5f, 0.5f}, {0, 5, 0, 0, 0, 0.5f, 0.5f}});
    // Finite scale times gain overflowing float is the same case.
    zu_mouse_filter_set_pointer_scale(f.get(), std::numeric_limits<float>::max());
    run_steps(f.get(), {{std::numeric_limits<int32_t>::max(), 0, 0, 0, 0, 0.5f, 0.5f}});
    EXPECT_TRUE(std::isfinite(f->velocity_x));

    // Clears the large velocity left by the huge step, which would otherwise still add gain to the
    // slow step below.
    zu_mouse_filter_reset_state(f.get());
    zu_mouse_filter_set_pointer_scale(f.get(), 1.0f);
    run_steps(f.get(), {{-3, 2, 1, -3, 2, 0.0f, 0.0f}});
}

// Steps beyond the bound are cut to it on each axis and their excess is not carried over.
TEST(MouseFilter, EmittedStepIsClampedAndExcessDropped) {
    const int32_t max = ZU_MOUSE_MAX_STEP;
    Filter f = make_filter();
    run_steps(f.get(), {{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(),
                         1, max, -max, 0.0f, 0.0f}});
    zu_mouse_filter_reset_state(f.get());
    zu_mouse_filter_set_pointer_scale(f.get(), 1e30f);
    // The scaled value is finite but far outside int32_t, so it has to be bounded before it
    // becomes an integer.
    run_steps(f.get(), {{1, -1, 1, max, -max, 0.0f, 0.0f}});
    zu_mouse_filter_reset_state(f.get());
    zu_mouse_filter_set_pointer_scale(f.get(), 1000.0f);
    // 1000 x 5 = 5000 is cut to the bound, and the 904 pixels beyond it do not follow with the
    // next small step.
    run_steps(f.get(), {{5, 0, 1, max, 0, 0.0f, 0.0f}});
    zu_mouse_filter_set_pointer_scale(f.get(), 0.1f);
    // Only this step's own 0.1 may remain; a carried excess would show up as emitted motion here.
    run_steps(f.get(), {{1, 0, 0, 0, 0, 0.1f, 0.0f}});
    // Unprocessed steps obey the same bound; the bound itself passes untouched.
    Filter g = make_filter();
    zu_mouse_filter_set_algorithms_enabled(g.get(), false);
    run_steps(g.get(), {{max, -max, 1, max, -max, 0.0f, 0.0f},
                        {max + 1, -2000000000, 1, max, -max, 0.0f, 0.0f}});
}

} // namespace
