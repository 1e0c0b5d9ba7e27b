// The input facade over the native input library's trace backend.
#include "input/facade.h"

#include "input_trace.h"
#include "log_capture.h"
#include "core/config.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

class Facade : public testing::Test {
  protected:
    void SetUp() override { InputTrace::instance(); }
};

TEST_F(Facade, PassThroughCalls) {
    TraceMark mark;
    EXPECT_EQ(input_mouse_move(-5, 7), 0);
    EXPECT_EQ(input_mouse_move(0, 0), 0); // zero steps are the handlers' business
    EXPECT_EQ(input_mouse_button(2, 0), 0);
    EXPECT_EQ(input_mouse_button(2, 1), 0);
    EXPECT_EQ(input_key_action(10, 2), 0);
    EXPECT_EQ(input_key_action(36, 2), -3);
    EXPECT_EQ(input_key_action(272, 0), 0);
    EXPECT_EQ(mark.posted(),
              (Lines{"move rel -5 7", "move rel 0 0", "button 2 press", "button 2 release",
                     "key char U+0061 click", "key vk 56 press"}));
}

TEST_F(Facade, ScrollClicksTheWheelOncePerLine) {
    const struct {
        int steps, direction;
        Lines posted;
    } cases[] = {
        {3, INPUT_WHEEL_DOWN, {"button 6 click", "button 6 click", "button 6 click"}},
        {1, INPUT_WHEEL_UP, {"button 5 click"}},
        {2, INPUT_WHEEL_LEFT, {"button 7 click", "button 7 click"}},
        {1, INPUT_WHEEL_RIGHT, {"button 8 click"}},
        {0, INPUT_WHEEL_DOWN, {}},
        {-5, INPUT_WHEEL_UP, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.steps << " steps, direction " << c.direction);
        LogCapture log;
        TraceMark mark;
        EXPECT_EQ(input_mouse_scroll(c.steps, c.direction), 0);
        EXPECT_EQ(mark.posted(), c.posted);
        EXPECT_EQ(log.lines(), Lines{});
    }
}

TEST_F(Facade, ScrollRefusesAnUnknownDirection) {
    for (int direction : {4, -1, 1000}) {
        LogCapture log;
        TraceMark mark;
        EXPECT_EQ(input_mouse_scroll(3, direction), -3);
        EXPECT_EQ(input_mouse_scroll(0, direction), -3); // direction is checked first
        EXPECT_EQ(mark.posted(), Lines{});
        std::string line =
            "[ERROR] input_mouse_scroll: invalid direction " + std::to_string(direction);
        EXPECT_EQ(log.lines(), (Lines{line, line}));
    }
}

// A thread whose synthesiser cannot be created (no backend chosen, no display) fails on the
// first wheel line; the input library says why, the facade adds no line per request.
TEST_F(Facade, ScrollStopsAtTheFirstFailure) {
    LogCapture log;
    int result = 0;
    std::string backend = getenv("ZU_INPUT_BACKEND");
    const char *display = getenv("DISPLAY");
    std::string saved_display = display ? display : "";
    unsetenv("ZU_INPUT_BACKEND");
    unsetenv("DISPLAY");
    std::thread([&result] { result = input_mouse_scroll(3, INPUT_WHEEL_DOWN); }).join();
    setenv("ZU_INPUT_BACKEND", backend.c_str(), 1);
    if (display) setenv("DISPLAY", saved_display.c_str(), 1);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(log.lines(), Lines{});
}

// The [input] backend setting selects the library's backend for the threads that make their
// synthesiser afterwards; ZU_INPUT_BACKEND, where set, wins over it.
TEST_F(Facade, TheBackendSettingSelectsUnlessTheEnvironmentNamesOne) {
    TempDir dir;
    std::string selected = dir.file("selected.trace");
    zu_config_t config = {};
    ASSERT_EQ(zu_config_set(&config, "input", "backend", ("trace:" + selected).c_str()), 0);
    input_backend_init(&config);
    TraceMark mark;
    std::thread([] { input_mouse_move(1, 2); }).join();
    EXPECT_EQ(mark.posted(), Lines{"move rel 1 2"});

    std::string backend = getenv("ZU_INPUT_BACKEND");
    unsetenv("ZU_INPUT_BACKEND");
    std::thread([] { input_mouse_move(3, 4); }).join();
    setenv("ZU_INPUT_BACKEND", backend.c_str(), 1);
    EXPECT_EQ(TempDir::read(selected), "move rel 3 4\n");

    zu_config_free(&config);
    input_backend_init(&config); // no setting: chosen by the session again
}

} // namespace
