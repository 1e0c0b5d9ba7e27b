// The key sequencers over the native input library's trace backend.
#include "input/keyboard/sequencer.h"

#include "input_trace.h"
#include "native_input.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

class Sequencer : public testing::Test {
  protected:
    void SetUp() override { InputTrace::instance(); }

    // Runs one sequence; checks the result, what was posted and that it took at least the
    // given number of 10 ms pauses (by default one after every posted step).
    template <typename F>
    void expect_sequence(F call, int result, const Lines &posted, int pauses = -1) {
        if (pauses < 0) pauses = static_cast<int>(posted.size());
        TraceMark mark;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(call(), result);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(mark.posted(), posted);
        EXPECT_GE(took, std::chrono::milliseconds(10 * pauses));
    }
};

// A character goes to the library as itself (the library finds its key and level in the active
// layout), inside the modifiers of the mask.
TEST_F(Sequencer, CharacterIsWrappedInTheMask) {
    expect_sequence([] { return keyboard_char('A', 0, 2); }, 0, {"key char U+0041 click"});
    expect_sequence([] { return keyboard_char('A', KEY_MOD_SHIFT, 2); }, 0,
                    {"key vk 56 press", "key char U+0041 click", "key vk 56 release"});
    expect_sequence([] { return keyboard_char('z', KEY_MOD_CONTROL, 2); }, 0,
                    {"key vk 59 press", "key char U+007A click", "key vk 59 release"});
    expect_sequence([] { return keyboard_char(0xE9, KEY_MOD_CONTROL, 2); }, 0,
                    {"key vk 59 press", "key char U+00E9 click", "key vk 59 release"});
    expect_sequence([] { return keyboard_char(0x1F600, 0, 0); }, 0, {"key char U+1F600 press"});
}

TEST_F(Sequencer, ModifiersPressInMaskOrderAndReleaseInReverse) {
    // All four; bits above the four are ignored.
    expect_sequence([] { return keyboard_char('?', 0xF0 | 0xF, 2); }, 0,
                    {"key vk 56 press", "key vk 59 press", "key vk 58 press", "key vk 55 press",
                     "key char U+003F click", "key vk 55 release", "key vk 58 release",
                     "key vk 59 release", "key vk 56 release"});
}

TEST_F(Sequencer, SeparatePressAndReleaseAreWrappedEachTime) {
    expect_sequence([] { return keyboard_char(' ', KEY_MOD_OPTION, 0); }, 0,
                    {"key vk 58 press", "key char U+0020 press", "key vk 58 release"});
    expect_sequence([] { return keyboard_char(' ', KEY_MOD_OPTION, 1); }, 0,
                    {"key vk 58 press", "key char U+0020 release", "key vk 58 release"});
}

TEST_F(Sequencer, CharacterTheLibraryRejectsGivesMinusThree) {
    for (int ch : {0xD800, 0xDFFF, 0x110000, -1}) {
        SCOPED_TRACE(ch);
        expect_sequence([ch] { return keyboard_char(ch, KEY_MOD_SHIFT, 2); }, -3, {});
    }
}

TEST_F(Sequencer, FunctionKeysAreWrappedInTheMask) {
    expect_sequence([] { return keyboard_function_key(NI_KEY_SHIFT, KEY_MOD_SHIFT, 2); }, 0,
                    {"key vk 56 press", "key vk 56 click", "key vk 56 release"});
    // F1 with all four modifiers: four presses, the key, four releases.
    expect_sequence([] { return keyboard_function_key(88, 0xF, 2); }, 0,
                    {"key vk 56 press", "key vk 59 press", "key vk 58 press", "key vk 55 press",
                     "key vk 122 click", "key vk 55 release", "key vk 58 release",
                     "key vk 59 release", "key vk 56 release"});
    expect_sequence([] { return keyboard_function_key(261, 0, 0); }, 0, {"key vk 36 press"});
    expect_sequence([] { return keyboard_function_key(183, 0, 2); }, 0, {"key sys 16 click"});
}

// A recognised code without a key on this platform still wraps the modifiers around it.
TEST_F(Sequencer, KeyWithoutAPlatformKeyStillReleasesTheModifiers) {
    for (int key : {111, 164, 36}) {
        SCOPED_TRACE(key);
        expect_sequence([key] { return keyboard_function_key(key, KEY_MOD_CONTROL, 2); }, -3,
                        {"key vk 59 press", "key vk 59 release"}, 3);
    }
}

} // namespace
