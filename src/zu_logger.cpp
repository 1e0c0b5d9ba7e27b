/*
 * Formats a printf-style message into one time-stamped line and hands it to up to three outputs: a
 * size-rotated file, standard output and the system log. zu_logger_init opens the file and
 * publishes the logger in g_logger; zu_logger_log passes its arguments to zu_logger_vlog, which
 * filters by level before it formats. Writing and rotation run under g_file_mutex because they
 * share the stream, while init, destroy and level changes take no lock.
 */
#include "zu_logger.h"

#include "platform/zu_syslog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/stat.h>

zu_logger_t *g_logger = nullptr;

// Indexed by the numeric value of zu_log_level_t, so the order must follow the enum.
static constexpr const char *level_names[] = {"TRACE", "DEBUG", "INFO", "WARN",
                                              "ERROR", "FATAL", "OFF"};

// The event loop and the discovery thread both log; rotation and the file write share the stream.
static std::mutex g_file_mutex;

const char *zu_logger_level_name(zu_log_level_t level) {
    if (level < ZU_LOG_TRACE || level > ZU_LOG_OFF) return "UNKNOWN";
    return level_names[level];
}

zu_logger_t *zu_logger_init(const zu_logger_config_t *config) {
    if (!config) return nullptr;
    auto *logger = static_cast<zu_logger_t *>(calloc(1, sizeof(zu_logger_t)));
    if (!logger) return nullptr;
    logger->config = *config;
    // The struct copy brought the caller's pointer along; it is cleared so that the logger only
    // holds a string of its own.
    logger->config.file = nullptr;
    if (config->file) {
        char *copy = strdup(config->file);
        if (!copy) {
            free(logger);
            return nullptr;
        }
        logger->config.file = copy;
        const char *slash = strrchr(copy, '/');
        // Makes the last directory level only: logs/a/x.log creates logs/a and needs logs to
        // exist. The result is ignored because mkdir also fails on an existing directory; a real
        // problem shows in fopen.
        if (slash && slash - copy <= 255) {
            char dir[256];
            memcpy(dir, copy, slash - copy);
            dir[slash - copy] = '\0';
            mkdir(dir, 0755);
        }
        logger->fp = fopen(copy, "a");
        if (!logger->fp) {
            free(copy);
            free(logger);
            return nullptr;
        }
        setvbuf(logger->fp, nullptr, _IONBF, 0);
    }
    g_logger = logger;
    return logger;
}

void zu_logger_destroy(zu_logger_t *logger) {
    if (!logger) return;
    if (g_logger == logger) g_logger = nullptr;
    if (logger->fp) fclose(logger->fp);
    free(const_cast<char *>(logger->config.file));
    free(logger->last_error);
    free(logger);
}

void zu_logger_set_level(zu_logger_t *logger, zu_log_level_t level) {
    if (logger) logger->config.level = level;
}

// Moves path.(N-1) .. path.1 and path one place up and opens a fresh file.
static void rotate(zu_logger_t *logger) {
    const char *path = logger->config.file;
    fclose(logger->fp);
    logger->fp = nullptr;
    // Highest number first, so that no backup is overwritten before it has moved. With
    // max_backup_files 3: path.2 becomes path.3 (replacing the old one), path.1 becomes path.2,
    // path becomes path.1. A missing backup just makes its rename fail.
    for (int i = logger->config.max_backup_files - 1; i >= 0; --i) {
        char from[256];
        char to[256];
        if (i == 0)
            snprintf(from, sizeof from, "%s", path);
        else
            snprintf(from, sizeof from, "%s.%d", path, i);
        snprintf(to, sizeof to, "%s.%d", path, i + 1);
        rename(from, to);
    }
    logger->fp = fopen(path, "a");
}

static void write_file(zu_logger_t *logger, const char *line) {
    std::lock_guard<std::mutex> lock(g_file_mutex);
    if (!logger->fp) return;
    struct stat st;
    // The size is tested before the write, so a file can pass the limit by its last line.
    if (logger->config.file && stat(logger->config.file, &st) == 0 &&
        static_cast<uint64_t>(st.st_size) >= logger->config.max_file_size) {
        rotate(logger);
        if (!logger->fp) return;
    }
    if (fputs(line, logger->fp) == EOF) {
        char *error = strdup(strerror(errno));
        free(logger->last_error);
        logger->last_error = error;
    }
    fflush(logger->fp);
}

void zu_logger_vlog(zu_logger_t *logger, zu_log_level_t level, const char *, int, const char *,
                    const char *fmt, va_list args) {
    if (level == ZU_LOG_OFF || !logger || !fmt || level < logger->config.level) return;

    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_now);

    char message[8192];
    vsnprintf(message, sizeof message, fmt, args);

    char line[16384];
    // message holds at most 8191 characters, so the longer line buffer has room for the prefix and
    // a cut message still ends in a newline.
    snprintf(line, sizeof line, "[%s] [%s] %s%s", stamp, zu_logger_level_name(level), message,
             "\n");

    // fp is null while another thread rotates; only write_file, under the lock, may look at it.
    if (logger->config.file) write_file(logger, line);
    if (logger->config.use_console) {
        fputs(line, stdout);
        fflush(stdout);
    }
    if (logger->config.use_system_log && zu_syslog_enabled(level)) zu_syslog_write(level, message);
}

void zu_logger_log(zu_logger_t *logger, zu_log_level_t level, const char *file, int line,
                   const char *func, const char *fmt, ...) {
    if (level == ZU_LOG_OFF || !logger || !fmt || level < logger->config.level) return;
    va_list args;
    va_start(args, fmt);
    zu_logger_vlog(logger, level, file, line, func, fmt, args);
    va_end(args);
}
