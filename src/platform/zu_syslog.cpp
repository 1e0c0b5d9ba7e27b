#include "platform/zu_syslog.h"

#include <syslog.h>

static int priority_of(zu_log_level_t level) {
    switch (level) {
    case ZU_LOG_TRACE:
    case ZU_LOG_DEBUG:
        return LOG_DEBUG;
    case ZU_LOG_INFO:
        return LOG_INFO;
    case ZU_LOG_WARN:
        return LOG_WARNING;
    case ZU_LOG_ERROR:
        return LOG_ERR;
    case ZU_LOG_FATAL:
        return LOG_CRIT;
    default:
        return LOG_NOTICE;
    }
}

bool zu_syslog_enabled(zu_log_level_t level) {
    int mask = setlogmask(0);
    return (mask & LOG_MASK(priority_of(level))) != 0;
}

void zu_syslog_write(zu_log_level_t level, const char *text) {
    syslog(priority_of(level), "%s", text);
}
