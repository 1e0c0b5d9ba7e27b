#include "input/facade.h"

#include "native_input.h"
#include "core/config.h"
#include "core/logger.h"

#include <unistd.h>

// How long a click holds its button, and the pause between the clicks of a double click.
static constexpr useconds_t CLICK_HOLD_US = 15000;
static constexpr useconds_t CLICK_GAP_US = 30000;

void input_backend_init(const zu_config_t *config) {
    // ZU_INPUT_BACKEND, where set, wins over the setting in the library.
    ni_select_backend(zu_config_get(config, "input", "backend"));
    // A backend that cannot drive the desktop is reported by the server's start, with advice.
    char reason[1024];
    if (ni_probe(reason, sizeof reason) == 0)
        LOG_INFO("Input backend: %s (%s)", ni_backend_name(), reason);
}

// Receives the library's log lines, so that they go where the server's go, in its format.
static void library_log(int level, const char *message) {
    zu_log_level_t ours = level <= 0   ? ZU_LOG_TRACE
                          : level >= 5 ? ZU_LOG_FATAL
                                       : static_cast<zu_log_level_t>(level);
    zu_logger_log(zu_logger_current(), ours, __FILE__, __LINE__, __func__, "native_input: %s",
                  message);
}

void input_log_to_server(bool on) {
    ni_set_log_sink(on ? library_log : nullptr);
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
