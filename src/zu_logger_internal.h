// What the logger's tests reach inside it.
#pragma once

#include <cstdint>

// Seconds of a monotonic clock, read by the budgets of the limited lines.
typedef int64_t (*zu_logger_clock_fn)();
// Replaces the budgets' clock (null: the real one) and gives the one it replaced.
zu_logger_clock_fn zu_logger_set_clock(zu_logger_clock_fn clock);
