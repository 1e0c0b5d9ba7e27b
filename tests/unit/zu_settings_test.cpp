/*
 * Checks the validation of configuration entries at two levels. The first test passes section, key
 * and value as text to zu_setting_check and compares the result and the complete reason for a
 * refusal. The second calls the parsers for switches, numbers and log levels directly and looks at
 * the value they store. The cases share no state except the output variables within the second
 * test.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What the admin interface takes is what the start reads as meant: each kind of setting with a
// value it takes and the reason it gives for one it refuses.
TEST(Settings, CheckTakesWhatTheStartReadsAndNamesTheRest) {
    // One row per case; a null reason doubles as the expected result, 0, while a text means -1 and
    // must match to the letter. Rewording a message or widening a range in the settings code
    // therefore needs the same change here.
    struct Case {
        const char *section, *key, *value;
        const char *reason; // null: taken
    } cases[] = {
        {"logger", "level", "WARN", nullptr},
        {"logger", "level", "warn",
         "[logger] level 'warn': expected TRACE, DEBUG, INFO, WARN, ERROR, FATAL or OFF"},
        {"logger", "use_console", "1", nullptr},
        {"logger", "use_console", "true",
         "[logger] use_console 'true': expected a number from 0 to 1"},
        {"logger", "max_file_size", "12x", "[logger] max_file_size '12x': expected a number "
                                           "from 0 to 2147483647"},
        {"logger", "file", "/tmp/zu.log", nullptr},
        {"logger", "file", "", "[logger] file '': expected a path"},
        {"session", "listener", "0.0.0.0:45102", nullptr},
        {"session", "listener", "[::]:45102", "[session] listener '[::]:45102': expected a "
                                              "numeric IPv4 address and port, like 0.0.0.0:45102"},
        {"http", "listener", "[::1]:45104", nullptr},
        {"http", "listener", "", "[http] listener '': expected a numeric IPv4 or IPv6 address "
                                 "and port, like 127.0.0.1:45104 or [::1]:45104"},
        {"session", "keepalive", "0", nullptr},
        {"session", "keepalive", "-1", "[session] keepalive '-1': expected a number from 0 to "
                                       "86400"},
        {"security", "allow", "10.0.0.0/8, 192.0.2.7", nullptr},
        {"security", "allow", "10.0.0.0/33", "[security] allow '10.0.0.0/33': expected private, "
                                             "any or IPv4 CIDR blocks separated by commas"},
        {"security", "approval", "Off", nullptr},
        {"input", "backend", "trace:/tmp/x", nullptr},
        {"input", "backend", "xorg", "[input] backend 'xorg': expected auto, kde, gnome, wlroots, "
                                     "x11 or trace (each optionally :ARG)"},
        {"input", "clipboard_paste_key", "shift_insert", nullptr},
        {"sesion", "listener", "0.0.0.0:1", "Unknown section 'sesion'"},
        {"logger", "levle", "INFO", "Unknown key 'levle' in section [logger]"},
    };
    for (const Case &c : cases) {
        // Fresh for each case, so a reason left by an earlier refusal cannot satisfy a later one.
        // The text is compared only for refused values.
        std::string reason;
        int result = zu_setting_check(c.section, c.key, c.value, &reason);
        EXPECT_EQ(result, c.reason ? -1 : 0) << c.section << "." << c.key << "=" << c.value;
        if (c.reason) {
            EXPECT_EQ(reason, c.reason);
        }
    }
}

TEST(Settings, ParsersTakeExactlyTheirWords) {
    // The output starts as the opposite of what "YES" must store, and the next line then needs "0"
    // to turn it back to false, so both calls prove that they write.
    bool on = false;
    EXPECT_TRUE(zu_setting_switch("YES", &on) && on);
    EXPECT_TRUE(zu_setting_switch("0", &on) && !on);
    EXPECT_FALSE(zu_setting_switch("2", &on));
    long n = 0;
    EXPECT_TRUE(zu_setting_number("-5", -10, 10, &n) && n == -5);
    // Trailing text spoils a number even when its leading digits are in range; the next value has
    // twenty digits and does not fit a 64-bit long, so it must be refused and not cut down to the
    // limit.
    EXPECT_FALSE(zu_setting_number("5 s", 0, 10, &n));
    EXPECT_FALSE(zu_setting_number("99999999999999999999", 0, 0x7fffffffL, &n));
    // Starts at a level other than OFF, so the next check fails if the parser accepts the word
    // without storing it.
    zu_log_level_t level = ZU_LOG_INFO;
    EXPECT_TRUE(zu_setting_level("OFF", &level) && level == ZU_LOG_OFF);
    EXPECT_FALSE(zu_setting_level("verbose", &level));
}

} // namespace
