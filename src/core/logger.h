// Logger: level threshold, one line per call to a rotating file, standard output and syslog.
// Control characters in a message (C0, DEL, C1) are written escaped (\n, \x1b, \u0085), so that
// no text from a peer can forge or hide lines.
#pragma once

#include "core/log_level.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

struct zu_logger_config_t {
    zu_log_level_t level;
    const char *file; // null: no file output
    int32_t use_console;
    int32_t use_system_log;
    uint64_t max_file_size;
    int32_t max_backup_files;
};

struct zu_logger_t {
    zu_logger_config_t config; // owns its copy of config.file
    FILE *fp;
    char *last_error;
};

// Makes a logger from the settings (the file opened for appending) and makes it the process's
// current one, which the LOG_* lines write to; null when the file cannot be opened.
zu_logger_t *zu_logger_init(const zu_logger_config_t *config);
// Closes and frees the logger; when it is the current one there is none afterwards.
void zu_logger_destroy(zu_logger_t *logger);
// The logger every thread writes its lines to, or null. One per process: the server's units and
// the input library's sink reach it from any thread.
zu_logger_t *zu_logger_current();
// Makes `logger` (may be null) the current one, as a test does to put back the one it replaced.
void zu_logger_set_current(zu_logger_t *logger);
void zu_logger_log(zu_logger_t *logger, zu_log_level_t level, const char *file, int line,
                   const char *func, const char *fmt, ...) __attribute__((format(printf, 6, 7)));

// Lines that a remote peer can cause go through a budget, so that a flood neither fills the disk
// nor rotates away the log of what happened. Per message (its format) and peer the first
// ZU_LOG_PEER_BUDGET lines of a minute are written; later ones are counted, and once the minute
// is over one line "(N similar messages suppressed) <last message>" reports them. Across all
// peers one message writes at most ZU_LOG_MESSAGE_BUDGET lines a minute, so that a flood from
// many (forged) addresses is bounded as well. `peer` is the peer's address text; null or "" counts
// as one unnamed peer.
constexpr uint32_t ZU_LOG_PEER_BUDGET = 5;
constexpr uint32_t ZU_LOG_MESSAGE_BUDGET = 20;
constexpr int64_t ZU_LOG_BUDGET_WINDOW = 60; // seconds
void zu_logger_log_limited(zu_logger_t *logger, zu_log_level_t level, const char *peer,
                           const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 7, 8)));
// Writes the summary line of every budget whose minute is over and forgets those budgets. The
// server calls it from a timer, so that the end of a flood is reported without a next line.
void zu_logger_flush_limited(zu_logger_t *logger);
// The peer whose input this thread is handling, for lines written deep below the front end: a
// front end sets it before it hands a peer's message on and clears it (null) afterwards.
void zu_logger_set_peer(const char *peer);
// That peer's address text, or "".
const char *zu_logger_peer();

#define ZU_LOG(level, ...)                                                                         \
    zu_logger_log(zu_logger_current(), (level), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LOG_TRACE(...) ZU_LOG(ZU_LOG_TRACE, __VA_ARGS__)
#define LOG_DEBUG(...) ZU_LOG(ZU_LOG_DEBUG, __VA_ARGS__)
#define LOG_INFO(...) ZU_LOG(ZU_LOG_INFO, __VA_ARGS__)
#define LOG_WARN(...) ZU_LOG(ZU_LOG_WARN, __VA_ARGS__)
#define LOG_ERROR(...) ZU_LOG(ZU_LOG_ERROR, __VA_ARGS__)
#define LOG_FATAL(...) ZU_LOG(ZU_LOG_FATAL, __VA_ARGS__)
// A line a remote peer can cause: written within the budget of its message and that peer.
#define LOG_LIMITED(level, peer, ...)                                                              \
    zu_logger_log_limited(zu_logger_current(), (level), (peer), __FILE__, __LINE__, __func__,      \
                          __VA_ARGS__)
