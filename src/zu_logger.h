// Logger: level threshold, one line per call to a rotating file, standard output and syslog.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

// The values rise with severity and are compared as numbers: with threshold WARN (3), INFO (2) is
// dropped. OFF as threshold drops everything up to FATAL.
enum zu_log_level_t : int32_t {
    ZU_LOG_TRACE = 0,
    ZU_LOG_DEBUG = 1,
    ZU_LOG_INFO = 2,
    ZU_LOG_WARN = 3,
    ZU_LOG_ERROR = 4,
    ZU_LOG_FATAL = 5,
    ZU_LOG_OFF = 6,
};

struct zu_logger_config_t {
    zu_log_level_t level;
    const char *file; // null: no file output
    int32_t use_console;
    int32_t use_system_log;
    // In bytes; a file that has reached this size is rotated before the next line.
    uint64_t max_file_size;
    int32_t max_backup_files;
};

struct zu_logger_t {
    zu_logger_config_t config; // owns its copy of config.file
    FILE *fp;
    // Text of the latest failed file write, owned by the logger; null until one fails.
    char *last_error;
};

// Null before a successful init and after its logger is destroyed; the LOG_ macros then print
// nothing.
extern zu_logger_t *g_logger;

zu_logger_t *zu_logger_init(const zu_logger_config_t *config);
void zu_logger_destroy(zu_logger_t *logger);
void zu_logger_set_level(zu_logger_t *logger, zu_log_level_t level);
const char *zu_logger_level_name(zu_log_level_t level);
void zu_logger_log(zu_logger_t *logger, zu_log_level_t level, const char *file, int line,
                   const char *func, const char *fmt, ...) __attribute__((format(printf, 6, 7)));
void zu_logger_vlog(zu_logger_t *logger, zu_log_level_t level, const char *file, int line,
                    const char *func, const char *fmt, va_list args);

// The arguments are evaluated even when the level is filtered out, so costly ones are paid for on
// every call.
#define ZU_LOG(level, ...)                                                                         \
    zu_logger_log(g_logger, (level), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LOG_TRACE(...) ZU_LOG(ZU_LOG_TRACE, __VA_ARGS__)
#define LOG_DEBUG(...) ZU_LOG(ZU_LOG_DEBUG, __VA_ARGS__)
#define LOG_INFO(...) ZU_LOG(ZU_LOG_INFO, __VA_ARGS__)
#define LOG_WARN(...) ZU_LOG(ZU_LOG_WARN, __VA_ARGS__)
#define LOG_ERROR(...) ZU_LOG(ZU_LOG_ERROR, __VA_ARGS__)
#define LOG_FATAL(...) ZU_LOG(ZU_LOG_FATAL, __VA_ARGS__)
