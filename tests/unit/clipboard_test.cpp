// The clipboard paste fallback over the native input library's trace backend.
#include "input/keyboard/clipboard.h"

#include "input_trace.h"
#include "log_capture.h"
#include "native_input.h"
#include "core/config.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// The configuration the helper reads, as the server hands it its own.
zu_config_t config = {};

class ClipboardPaste : public testing::Test {
  protected:
    void SetUp() override {
        InputTrace::instance();
        zu_config_free(&config);
    }
    void TearDown() override { zu_config_free(&config); }

    static void set_input_key(const char *key, const char *value) {
        ASSERT_EQ(zu_config_set(&config, "input", key, value), 0);
    }

    // The clipboard's text as the library reports it.
    static std::optional<std::string> clipboard_text() {
        char *text = ni_clipboard_get();
        if (!text) return std::nullopt;
        std::string copy = text;
        ni_free_string(text);
        return copy;
    }
};

TEST_F(ClipboardPaste, CtrlVPastesAndRestoresThePreviousText) {
    set_input_key("clipboard_paste_key", "ctrl_v");
    const zu_clipboard_config_t paste = clipboard_config_read(&config);
    ASSERT_EQ(ni_clipboard_set("previous"), 0);

    LogCapture log;
    TraceMark mark;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(clipboard_paste_text(paste, "h\u00e9llo \"w\""), 0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(mark.posted(),
              (Lines{"clipboard set \"h\u00e9llo \\\"w\\\"\"", "key vk 59 press",
                     "key char U+0076 click", "key vk 59 release", "clipboard set \"previous\""}));
    EXPECT_GE(took, std::chrono::milliseconds(20));
    EXPECT_EQ(clipboard_text(), "previous");
    EXPECT_EQ(log.lines(), Lines{"[DEBUG] clipboard fallback: sending Ctrl+V"});
}

// The default keys: Shift around Insert.
TEST_F(ClipboardPaste, ShiftInsertPastesAndRestoresThePreviousText) {
    const zu_clipboard_config_t paste = clipboard_config_read(&config);
    ASSERT_EQ(ni_clipboard_set("previous"), 0);

    LogCapture log;
    TraceMark mark;
    EXPECT_EQ(clipboard_paste_text(paste, "text"), 0);
    EXPECT_EQ(mark.posted(), (Lines{"clipboard set \"text\"", "key vk 56 press", "key vk 114 click",
                                    "key vk 56 release", "clipboard set \"previous\""}));
    EXPECT_EQ(clipboard_text(), "previous");
    EXPECT_EQ(log.lines(), Lines{"[DEBUG] clipboard fallback: sending Shift+Insert"});
}

// Pastes with Ctrl+V onto a clipboard that holds nothing and exits 0 when the clipboard holds
// nothing again afterwards; runs in a process of its own.
[[noreturn]] void paste_onto_empty_clipboard() {
    InputTrace::instance();
    char *before = ni_clipboard_get();
    TraceMark mark;
    int result = clipboard_paste_text({true, true}, "not kept");
    Lines posted = mark.posted();
    char *after = ni_clipboard_get();
    const Lines expected = {"clipboard set \"not kept\"", "key vk 59 press",
                            "key char U+0076 click", "key vk 59 release", "clipboard clear"};
    bool ok = !before && result == 0 && posted == expected && !after;
    fprintf(stderr, "before=%s result=%d lines=%zu after=%s\n", before ? before : "(none)", result,
            posted.size(), after ? after : "(none)");
    ni_free_string(before);
    ni_free_string(after);
    std::exit(ok ? 0 : 1);
}

// The trace clipboard is one per process and starts empty; the paste runs in a fresh process
// so that no earlier test has put text on it.
TEST(ClipboardPasteDeathTest, EmptyClipboardIsEmptyAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(paste_onto_empty_clipboard(), testing::ExitedWithCode(0), "");
}

TEST_F(ClipboardPaste, RefusalsTouchNothing) {
    ASSERT_EQ(ni_clipboard_set("previous"), 0);
    LogCapture log;
    TraceMark mark;
    EXPECT_EQ(clipboard_paste_text({}, nullptr), -3);
    EXPECT_EQ(clipboard_paste_text({}, ""), -3);
    const zu_clipboard_config_t off = {false, false};
    EXPECT_EQ(clipboard_paste_text(off, ""), -3); // before the switch is looked at
    EXPECT_EQ(clipboard_paste_text(off, "text"), -4);
    EXPECT_EQ(mark.posted(), Lines{});
    EXPECT_EQ(log.lines(), Lines{"[DEBUG] Clipboard fallback disabled by config"});
    EXPECT_EQ(clipboard_text(), "previous");
}

// A text the clipboard refuses (not UTF-8) is reported before any key is sent.
TEST_F(ClipboardPaste, FailedClipboardWriteSendsNoKeys) {
    ASSERT_EQ(ni_clipboard_set("previous"), 0);
    TraceMark mark;
    EXPECT_EQ(clipboard_paste_text({}, "\xC3\x28"), -3);
    EXPECT_EQ(mark.posted(), Lines{});
    EXPECT_EQ(clipboard_text(), "previous");
}

TEST_F(ClipboardPaste, ConfigurationVariants) {
    const char *absent = nullptr;
    const struct {
        const char *fallback;
        const char *paste_key;
        bool enabled, use_ctrl_v;
        const char *logged;
    } cases[] = {
        {absent, absent, true, false, "enabled=1, paste_key=Shift+Insert"},
        {"1", "ctrl_v", true, true, "enabled=1, paste_key=Ctrl+V"},
        {"true", absent, true, false, "enabled=1, paste_key=Shift+Insert"},
        {"on", "shift_insert", true, false, "enabled=1, paste_key=Shift+Insert"},
        {"yes", "CTRL_V", true, false, "enabled=1, paste_key=Shift+Insert"},
        {"TRUE", "ctrl_v", true, true, "enabled=1, paste_key=Ctrl+V"},
        {"enabled", absent, false, false, "enabled=0, paste_key=Shift+Insert"},
        {"0", " ctrl_v", false, false, "enabled=0, paste_key=Shift+Insert"},
        {"", "", false, false, "enabled=0, paste_key=Shift+Insert"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.fallback ? c.fallback : "(absent)") << " / "
                                        << (c.paste_key ? c.paste_key : "(absent)"));
        zu_config_free(&config);
        if (c.fallback) set_input_key("clipboard_fallback", c.fallback);
        if (c.paste_key) set_input_key("clipboard_paste_key", c.paste_key);
        LogCapture log;
        const zu_clipboard_config_t read = clipboard_config_read(&config);
        EXPECT_EQ(read.enabled, c.enabled);
        EXPECT_EQ(read.use_ctrl_v, c.use_ctrl_v);
        EXPECT_EQ(log.lines(),
                  Lines{std::string("[DEBUG] Clipboard helper initialized: ") + c.logged});
    }
}

// The configuration the package ships pastes with the keys terminals take.
TEST_F(ClipboardPaste, TheShippedConfigurationPastesWithShiftInsert) {
    ASSERT_EQ(zu_config_parse(ZU_SOURCE_DIR "/config/server.conf", &config), 0);
    const zu_clipboard_config_t read = clipboard_config_read(&config);
    EXPECT_TRUE(read.enabled);
    EXPECT_FALSE(read.use_ctrl_v);
}

// Keys of other sections do not count.
TEST_F(ClipboardPaste, OnlyTheInputSectionIsRead) {
    ASSERT_EQ(zu_config_set(&config, "session", "clipboard_fallback", "0"), 0);
    ASSERT_EQ(zu_config_set(&config, "session", "clipboard_paste_key", "ctrl_v"), 0);
    const zu_clipboard_config_t read = clipboard_config_read(&config);
    EXPECT_TRUE(read.enabled);
    EXPECT_FALSE(read.use_ctrl_v);
}

} // namespace
