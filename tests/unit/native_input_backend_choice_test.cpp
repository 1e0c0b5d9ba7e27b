// Which backend the native input library drives and what it says about the choice: named by
// ZU_INPUT_BACKEND, else chosen by what the session offers, with the reason when nothing fits.
#include "native_input.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct Env {
    const char *backend, *wayland, *display; // null: unset
};

void apply(const Env &env) {
    auto set = [](const char *name, const char *value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    set("ZU_INPUT_BACKEND", env.backend);
    set("WAYLAND_DISPLAY", env.wayland);
    set("DISPLAY", env.display);
}

TEST(NativeInputBackendChoice, NamesTheBackendAndWhyOrWhatIsMissing) {
    struct Case {
        Env env;
        const char *name;
        int probe;
        std::vector<std::string> reason_has;
    } const cases[] = {
        {{"trace:/dev/null", nullptr, nullptr}, "trace", 0, {"ZU_INPUT_BACKEND=trace:/dev/null"}},
        {{"bogus", nullptr, nullptr},
         "x11",
         -1,
         {"x11 cannot start (NoDisplay)", "ZU_INPUT_BACKEND=bogus names no backend",
          "neither WAYLAND_DISPLAY nor DISPLAY is set"}},
        {{nullptr, "/nonexistent/wayland-9", nullptr},
         "x11",
         -1,
         {"WAYLAND_DISPLAY=/nonexistent/wayland-9 cannot be reached", "DISPLAY is not set"}},
        {{"wlroots", nullptr, nullptr}, "wlroots", -1, {"wlroots cannot start (NoWaylandDisplay)"}},
        {{"kde", nullptr, nullptr}, "kde", -1, {"kde cannot start (NoWaylandDisplay)"}},
        {{"gnome", nullptr, nullptr}, "gnome", -1, {"gnome cannot start (NoWaylandDisplay)"}},
    };
    for (const Case &c : cases) {
        apply(c.env);
        char reason[512] = "";
        EXPECT_STREQ(ni_backend_name(), c.name) << c.env.backend;
        EXPECT_EQ(ni_probe(reason, sizeof reason), c.probe) << reason;
        for (const std::string &part : c.reason_has)
            EXPECT_NE(std::string(reason).find(part), std::string::npos)
                << "\"" << reason << "\" lacks \"" << part << "\"";
    }
    apply({nullptr, nullptr, nullptr});
}

// A program selects the backend by a call; ZU_INPUT_BACKEND, where set, still wins, and a name
// that names no backend is refused without changing the selection.
TEST(NativeInputBackendChoice, TheProgramSelectsAndTheEnvironmentWins) {
    apply({nullptr, nullptr, nullptr});
    char reason[512] = "";
    ASSERT_EQ(ni_select_backend("trace:/dev/null"), 0);
    EXPECT_STREQ(ni_backend_name(), "trace");
    EXPECT_EQ(ni_probe(reason, sizeof reason), 0) << reason;
    EXPECT_NE(std::string(reason).find("selected trace:/dev/null"), std::string::npos) << reason;
    EXPECT_EQ(ni_select_backend("bogus"), -3);
    EXPECT_EQ(ni_select_backend("bogus:trace"), -3);
    EXPECT_STREQ(ni_backend_name(), "trace");
    apply({"wlroots", nullptr, nullptr});
    EXPECT_STREQ(ni_backend_name(), "wlroots");
    apply({"", nullptr, nullptr});
    EXPECT_STREQ(ni_backend_name(), "trace");
    for (const char *automatic : {"auto", "", static_cast<const char *>(nullptr)}) {
        ASSERT_EQ(ni_select_backend(automatic), 0);
        EXPECT_STREQ(ni_backend_name(), "x11") << (automatic ? automatic : "null");
    }
    apply({nullptr, nullptr, nullptr});
}

} // namespace
