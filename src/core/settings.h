// What the configuration file may hold: every section and key the server reads, and the one check
// of a value that the start and the admin interface share, so that a value the admin interface
// accepts is one the next start takes as meant.
#pragma once

#include "core/logger.h"

#include <string>

// Checks one entry. 0, or -1 with the reason in *reason, naming the entry: an unknown section or
// key, or a value the server would not read as written.
int zu_setting_check(const char *section, const char *key, const char *value, std::string *reason);

// The parsers the start reads these values with. Each gives false for a text it does not take.
// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "OFF", exactly.
bool zu_setting_level(const char *text, zu_log_level_t *level);
// 1, true, on, yes / 0, false, off, no, in any case.
bool zu_setting_switch(const char *text, bool *on);
// A whole decimal number from min to max.
bool zu_setting_number(const char *text, long min, long max, long *value);
