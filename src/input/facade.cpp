#include "input/facade.h"

#include "native_input.h"
#include "zu_config.h"
#include "zu_logger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// How long a click holds its button, and the pause between the clicks of a double click.
static constexpr useconds_t CLICK_HOLD_US = 15000;
static constexpr useconds_t CLICK_GAP_US = 30000;

void input_backend_init(const zu_config_t *config) {
    const char *setting = zu_config_get(config, "input", "backend");
    const char *env = getenv("ZU_INPUT_BACKEND");
    if (setting && *setting && strcmp(setting, "auto") != 0 && !(env && *env))
        setenv("ZU_INPUT_BACKEND", setting, 1);
    // A backend that cannot drive the desktop is reported by the server's start, with advice.
    char reason[1024];
    if (ni_probe(reason, sizeof reason) == 0)
        LOG_INFO("Input backend: %s (%s)", ni_backend_name(), reason);
}

int input_mouse_move(int dx, int dy) {
    return ni_move_mouse(dx, dy, NI_RELATIVE);
}

int input_mouse_button(int button, int direction) {
    return ni_mouse_button(button, direction);
}

int input_mouse_click(int button, int clicks) {
    for (int i = 0; i < clicks; ++i) {
        if (i > 0) usleep(CLICK_GAP_US);
        int result = ni_mouse_button(button, NI_PRESS);
        if (result != 0) return result;
        usleep(CLICK_HOLD_US);
        result = ni_mouse_button(button, NI_RELEASE);
        if (result != 0) return result;
    }
    return 0;
}

int input_mouse_scroll(int steps, int direction) {
    if (static_cast<unsigned>(direction) > INPUT_WHEEL_RIGHT) {
        LOG_ERROR("input_mouse_scroll: invalid direction %d", direction);
        return -3;
    }
    for (int step = 1; step <= steps; ++step) {
        int result = ni_mouse_button(NI_BUTTON_WHEEL_UP + direction, NI_CLICK);
        if (result != 0) return result;
    }
    return 0;
}

int input_key_action(int key, int direction) {
    return ni_key_action(key, direction);
}

int input_status(char *text, unsigned long size) {
    return ni_status(text, size) == 0 ? 0 : -1;
}
