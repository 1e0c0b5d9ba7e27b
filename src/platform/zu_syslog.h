// The system log: syslog(3) stands in for the unified log of the desktop platform.
#pragma once

#include "core/log_level.h"

// Whether a message of this level would reach the system log (the syslog mask).
bool zu_syslog_enabled(zu_log_level_t level);
// Records the text alone, without time or level, at the syslog priority of the level.
void zu_syslog_write(zu_log_level_t level, const char *text);
