// Pointer handlers: motion through the server's throttle and the client's filter, stop, buttons
// and wheel. None of them answers.
#include "handlers/dispatch_internal.h"

#include "input/facade.h"
#include "input/held.h"
#include "core/clients.h"
#include "core/logger.h"
#include "handlers/mouse_filter.h"
#include "handlers/mouse_throttle.h"
#include "core/server_context.h"

#include <cstddef>
#include <cstdint>

static constexpr size_t MOTION_STEP_CAPACITY = 128;
static constexpr int32_t MAX_WHEEL_LINES = 1000;

// Protocol button (0 left, 1 right, 2 middle) to library button (0 left, 1 middle, 2 right).
static constexpr int BUTTON_MAP[3] = {0, 2, 1};
// Protocol operation (press, release, click, double click) to library direction.
static constexpr int DIRECTION_MAP[4] = {0, 1, 2, 2};
static constexpr int32_t OP_DOUBLE_CLICK = 3;

// Hundredths of a pixel to whole pixels, halves away from zero; the dropped fraction is lost.
static int32_t to_pixels(int32_t raw) {
    double q = raw / 100.0;
    return static_cast<int32_t>(q >= 0 ? q + 0.5 : q - 0.5);
}

// Turns a let-out sum into the steps to inject: through the client's filter when it has one,
// else the sum itself, cut to the largest step like the filter's output.
static size_t motion_steps(zu_client_t *client, int32_t dx, int32_t dy, zu_mouse_delta_t *steps) {
    if (!client->mouse_filter) {
        steps[0] = {zu_mouse_clamp_step(dx), zu_mouse_clamp_step(dy)};
        return 1;
    }
    size_t count = 0;
    if (!zu_mouse_filter_process(client->mouse_filter, dx, dy, steps, MOTION_STEP_CAPACITY, &count))
        return 0;
    return count;
}

// Injects every non-zero step; a failed step is logged and the later ones still go.
static void inject_steps(const zu_mouse_delta_t *steps, size_t count, bool flushed) {
    for (size_t i = 0; i < count; ++i) {
        if (steps[i].dx == 0 && steps[i].dy == 0) continue;
        int result = input_mouse_move(steps[i].dx, steps[i].dy);
        if (result == 0) continue;
        // -1: the desktop cannot be reached, which the input library says once, not per step.
        if (result == -1) continue;
        LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Failed to move mouse (%sstep %zu/%zu): %d",
                    flushed ? "flush " : "", i + 1, count, result);
    }
}

// Whether the event holds the body record `tag`; else logs `missing` (no body) or `wrong` (another
// type's record).
static bool has_body(const zu_event_t *event, zu_body_tag_t tag, const char *missing,
                     const char *wrong) {
    if (event && event->tag == tag) return true;
    LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "%s",
                event && event->tag != ZU_BODY_NONE ? wrong : missing);
    return false;
}

zu_event_t *zu_handler_mouse_move(zu_server_context_t *server, zu_client_t *client, bufferevent *,
                                  const zu_event_t *event) {
    if (!has_body(event, ZU_BODY_MOVE, "Invalid mouse move event or parameters",
                  "Invalid mouse move parameter size"))
        return nullptr;
    const zu_move_t &move = event->body.move;
    if (!client) {
        LOG_LIMITED(ZU_LOG_WARN, zu_logger_peer(),
                    "Mouse move: client not found for uid=%u, Ignore.", event->uid);
        return nullptr;
    }
    int32_t px = to_pixels(move.dx);
    int32_t py = to_pixels(move.dy);
    LOG_TRACE("[handler] Received: raw=(%d,%d) -> pixels=(%d,%d)", move.dx, move.dy, px, py);

    int32_t sum_x = 0, sum_y = 0;
    if (!zu_mouse_throttle_collect(&server->mouse_throttle, px, py, false, &sum_x, &sum_y)) {
        LOG_TRACE("[handler] Throttled, accumulated but not emitted yet");
        return nullptr;
    }
    LOG_TRACE("[handler] After throttle: (%d,%d)", sum_x, sum_y);

    zu_mouse_delta_t steps[MOTION_STEP_CAPACITY];
    size_t count = motion_steps(client, sum_x, sum_y, steps);
    inject_steps(steps, count, false);
    return nullptr;
}

zu_event_t *zu_handler_mouse_stop(zu_server_context_t *server, zu_client_t *client, bufferevent *,
                                  const zu_event_t *event) {
    if (!event) {
        LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Invalid mouse stop event");
        return nullptr;
    }
    if (!client) {
        LOG_LIMITED(ZU_LOG_WARN, zu_logger_peer(),
                    "Mouse stop: client not found for uid=%u, Ignore.", event->uid);
        return nullptr;
    }
    LOG_TRACE("[handler] Mouse stop event received, flushing throttle and resetting filter");

    int32_t sum_x = 0, sum_y = 0;
    if (zu_mouse_throttle_flush(&server->mouse_throttle, &sum_x, &sum_y)) {
        LOG_TRACE("[handler] Flushed throttle: (%d,%d)", sum_x, sum_y);
        zu_mouse_delta_t steps[MOTION_STEP_CAPACITY];
        size_t count = motion_steps(client, sum_x, sum_y, steps);
        inject_steps(steps, count, true);
    }
    if (client->mouse_filter) zu_mouse_filter_reset_state(client->mouse_filter);
    zu_mouse_throttle_reset(&server->mouse_throttle);
    return nullptr;
}

zu_event_t *zu_handler_mouse_click(zu_server_context_t *server, zu_client_t *client, bufferevent *,
                                   const zu_event_t *event) {
    if (!has_body(event, ZU_BODY_CLICK, "Invalid mouse click event or parameters",
                  "Invalid mouse click parameter size"))
        return nullptr;
    const zu_click_t &click = event->body.click;
    if (static_cast<uint32_t>(click.button) >= 3) {
        LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Invalid mouse button (ZU): %d", click.button);
        return nullptr;
    }
    if (static_cast<uint32_t>(click.operation) >= 4) {
        LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Invalid click op (ZU): %d", click.operation);
        return nullptr;
    }
    int button = BUTTON_MAP[click.button];
    int direction = DIRECTION_MAP[click.operation];
    bool is_double = click.operation == OP_DOUBLE_CLICK;
    LOG_TRACE("Mouse click mapped {btn=%d, dir=%d} from {lparam=%d, rparam=%d}", button, direction,
              click.button, click.operation);

    int result;
    if (direction == NI_CLICK) {
        result = input_mouse_click(button, is_double ? 2 : 1);
    } else {
        result = input_mouse_button(button, direction);
        if (result == 0)
            zu_input_held_note(&server->held, client ? client->uid : event->uid, ZU_HELD_BUTTON,
                               button, direction);
    }
    // -1: the desktop cannot be reached, which the input library says once.
    if (result != 0 && result != -1)
        LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(),
                    "Mouse button event failed (dir=%d, double=%d): error %d", direction,
                    is_double ? 1 : 0, result);
    return nullptr;
}

static const char *wheel_label(int32_t direction) {
    switch (direction) {
    case INPUT_WHEEL_UP:
        return "up";
    case INPUT_WHEEL_DOWN:
        return "down";
    case INPUT_WHEEL_LEFT:
        return "left";
    default:
        return "right";
    }
}

zu_event_t *zu_handler_mouse_scroll(zu_server_context_t *, zu_client_t *, bufferevent *,
                                    const zu_event_t *event) {
    if (!has_body(event, ZU_BODY_SCROLL, "Invalid mouse scroll event or parameters",
                  "Invalid mouse scroll parameter size"))
        return nullptr;
    const zu_scroll_t &scroll = event->body.scroll;
    if (scroll.amount <= 0) {
        LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Mouse wheel invalid amount: %d (must be > 0)",
                    scroll.amount);
        return nullptr;
    }
    int32_t amount = scroll.amount < MAX_WHEEL_LINES ? scroll.amount : MAX_WHEEL_LINES;
    LOG_TRACE("Mouse wheel amount=%d, direction=%s", amount, wheel_label(scroll.direction));
    int result = input_mouse_scroll(amount, scroll.direction);
    if (result != 0 && result != -1) // -1: the input library says why
        LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Mouse scroll failed: error %d", result);
    return nullptr;
}
