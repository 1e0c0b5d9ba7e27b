// The levels of the log, below both the logger and the system log it writes to.
#pragma once

#include <cstdint>

enum zu_log_level_t : int32_t {
    ZU_LOG_TRACE = 0,
    ZU_LOG_DEBUG = 1,
    ZU_LOG_INFO = 2,
    ZU_LOG_WARN = 3,
    ZU_LOG_ERROR = 4,
    ZU_LOG_FATAL = 5,
    ZU_LOG_OFF = 6,
};
