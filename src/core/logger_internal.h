// What the logger's tests reach inside it.
#pragma once

#include "core/logger.h"

#include <cstdint>

void zu_logger_set_level(zu_logger_t *logger, zu_log_level_t level);
// "TRACE" .. "OFF", or "UNKNOWN".
const char *zu_logger_level_name(zu_log_level_t level);

// Seconds of a monotonic clock, read by the budgets of the limited lines.
typedef int64_t (*zu_logger_clock_fn)();
// Replaces the budgets' clock (null: the real one) and gives the one it replaced.
zu_logger_clock_fn zu_logger_set_clock(zu_logger_clock_fn clock);
