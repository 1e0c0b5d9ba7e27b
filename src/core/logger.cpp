#include "core/logger.h"

#include "core/logger_internal.h"

#include "platform/zu_syslog.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string_view>
#include <sys/stat.h>

// Set by one thread at start and stop while others may already or still be logging.
static std::atomic<zu_logger_t *> g_current{nullptr};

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
    logger->config.file = nullptr;
    if (config->file) {
        char *copy = strdup(config->file);
        if (!copy) {
            free(logger);
            return nullptr;
        }
        logger->config.file = copy;
        const char *slash = strrchr(copy, '/');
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
    g_current.store(logger);
    return logger;
}

zu_logger_t *zu_logger_current() {
    return g_current.load(std::memory_order_relaxed);
}

void zu_logger_set_current(zu_logger_t *logger) {
    g_current.store(logger);
}

void zu_logger_destroy(zu_logger_t *logger) {
    if (!logger) return;
    zu_logger_t *expected = logger;
    g_current.compare_exchange_strong(expected, nullptr);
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

// Copies text into out (room bytes, always terminated) with every control character escaped:
// \n, \r and \t by name, other C0 characters and DEL as \xHH, C1 characters (UTF-8 C2 80..C2 9F)
// as \uHHHH. The copy is cut at a character boundary when room runs out.
static void escape_controls(const char *text, char *out, size_t room) {
    size_t at = 0;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; ++c) {
        char piece[8];
        size_t length = 1;
        piece[0] = static_cast<char>(*c);
        if (*c == '\n' || *c == '\r' || *c == '\t') {
            piece[0] = '\\';
            piece[1] = *c == '\n' ? 'n' : *c == '\r' ? 'r' : 't';
            length = 2;
        } else if (*c < 0x20 || *c == 0x7f) {
            length = static_cast<size_t>(snprintf(piece, sizeof piece, "\\x%02x", *c));
        } else if (*c == 0xc2 && c[1] >= 0x80 && c[1] <= 0x9f) {
            length = static_cast<size_t>(snprintf(piece, sizeof piece, "\\u%04x", c[1]));
            ++c;
        }
        if (at + length >= room) break;
        memcpy(out + at, piece, length);
        at += length;
    }
    out[at] = '\0';
}

static void zu_logger_vlog_text(zu_logger_t *logger, zu_log_level_t level, const char *message);

static void zu_logger_vlog(zu_logger_t *logger, zu_log_level_t level, const char *fmt,
                           va_list args) {
    if (level == ZU_LOG_OFF || !logger || !fmt || level < logger->config.level) return;
    char message[8192];
    vsnprintf(message, sizeof message, fmt, args);
    zu_logger_vlog_text(logger, level, message);
}

// Writes one formatted message as a line to every output.
static void zu_logger_vlog_text(zu_logger_t *logger, zu_log_level_t level, const char *message) {
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_now);

    // Escaping may grow the message; it is cut so that the line still ends with its line feed.
    char clean[16384 - 64];
    escape_controls(message, clean, sizeof clean);

    char line[16384];
    snprintf(line, sizeof line, "[%s] [%s] %s%s", stamp, zu_logger_level_name(level), clean, "\n");

    // fp is null while another thread rotates; only write_file, under the lock, may look at it.
    if (logger->config.file) write_file(logger, line);
    if (logger->config.use_console) {
        fputs(line, stdout);
        fflush(stdout);
    }
    if (logger->config.use_system_log && zu_syslog_enabled(level)) zu_syslog_write(level, clean);
}

// The peer of what this thread is doing, named by LOG_WARN and the budgets; per thread, as the
// work is.
static thread_local char g_peer[48];

// A warning about a peer names it: " (from ADDRESS)" is added when the message does not already.
static void name_peer(char *message, size_t size, const char *peer) {
    if (!peer || !peer[0] || strstr(message, peer)) return;
    size_t length = strlen(message);
    if (length < size) snprintf(message + length, size - length, " (from %s)", peer);
}

void zu_logger_log(zu_logger_t *logger, zu_log_level_t level, const char *, int, const char *,
                   const char *fmt, ...) {
    if (level == ZU_LOG_OFF || !logger || !fmt || level < logger->config.level) return;
    va_list args;
    va_start(args, fmt);
    if (level >= ZU_LOG_WARN && g_peer[0]) {
        char message[8192];
        vsnprintf(message, sizeof message, fmt, args);
        name_peer(message, sizeof message, g_peer);
        zu_logger_vlog_text(logger, level, message);
    } else {
        zu_logger_vlog(logger, level, fmt, args);
    }
    va_end(args);
}

// Budgets of the limited lines: one slot per message and peer, and one per message for all peers
// (peer "*", which no address text can be). A slot is taken from a small open-addressed table;
// when the probe finds no room, a peer slot is not kept and the message's own slot alone decides.

static int64_t monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

static zu_logger_clock_fn g_clock = monotonic_seconds;

zu_logger_clock_fn zu_logger_set_clock(zu_logger_clock_fn clock) {
    zu_logger_clock_fn previous = g_clock;
    g_clock = clock ? clock : monotonic_seconds;
    return previous;
}

namespace {
struct budget_t {
    const char *site; // the message's format; null: a free slot
    char peer[48];
    int64_t since; // start of the current minute
    uint32_t written;
    uint32_t suppressed;
    zu_log_level_t level;
    char last[160]; // the last line written in this minute, for the summary
};
} // namespace

static constexpr size_t BUDGET_SLOTS = 256;
static constexpr size_t BUDGET_PROBES = 16;
// Process-wide like the logger: LOG_LIMITED is called from every thread without an argument.
static budget_t g_budgets[BUDGET_SLOTS];
static std::mutex g_budget_mutex;

void zu_logger_set_peer(const char *peer) {
    snprintf(g_peer, sizeof g_peer, "%s", peer ? peer : "");
}

const char *zu_logger_peer() {
    return g_peer;
}

static void write_summary(zu_logger_t *logger, const budget_t &budget) {
    if (budget.suppressed == 0) return;
    zu_logger_log(logger, budget.level, __FILE__, __LINE__, __func__,
                  "(%u similar messages suppressed) %s", budget.suppressed, budget.last);
}

// Reports and frees the slot when its minute is over.
static void expire(zu_logger_t *logger, budget_t *budget, int64_t now) {
    if (!budget->site || now - budget->since < ZU_LOG_BUDGET_WINDOW) return;
    write_summary(logger, *budget);
    budget->site = nullptr;
}

// The slot of (site, peer), taken when it has none; null when the table has no room near it.
// `evict` lets the slot of a message for all peers push out a peer slot.
static budget_t *find_budget(zu_logger_t *logger, const char *site, const char *peer, int64_t now,
                             bool evict) {
    size_t hash = std::hash<const void *>{}(site) ^ std::hash<std::string_view>{}(peer);
    budget_t *free_slot = nullptr;
    budget_t *peer_slot = nullptr;
    for (size_t i = 0; i < BUDGET_PROBES; ++i) {
        budget_t *slot = &g_budgets[(hash + i) % BUDGET_SLOTS];
        expire(logger, slot, now);
        if (slot->site == site && strcmp(slot->peer, peer) == 0) return slot;
        if (!slot->site && !free_slot) free_slot = slot;
        if (slot->site && strcmp(slot->peer, "*") != 0 && !peer_slot) peer_slot = slot;
    }
    if (!free_slot && evict && peer_slot) {
        write_summary(logger, *peer_slot);
        free_slot = peer_slot;
    }
    if (!free_slot) return nullptr;
    *free_slot = {};
    free_slot->site = site;
    snprintf(free_slot->peer, sizeof free_slot->peer, "%s", peer);
    free_slot->since = now;
    return free_slot;
}

void zu_logger_log_limited(zu_logger_t *logger, zu_log_level_t level, const char *peer,
                           const char *file, int line, const char *func, const char *fmt, ...) {
    if (level == ZU_LOG_OFF || !logger || !fmt || level < logger->config.level) return;
    if (!peer) peer = "";
    std::lock_guard<std::mutex> lock(g_budget_mutex);
    int64_t now = g_clock();
    budget_t *all = find_budget(logger, fmt, "*", now, true);
    budget_t *mine =
        peer[0] && strcmp(peer, "*") != 0 ? find_budget(logger, fmt, peer, now, false) : nullptr;
    if (mine && mine->written >= ZU_LOG_PEER_BUDGET) {
        mine->suppressed++;
        return;
    }
    if (!all || all->written >= ZU_LOG_MESSAGE_BUDGET) {
        if (all) all->suppressed++;
        return;
    }
    char message[8192];
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    if (level >= ZU_LOG_WARN) name_peer(message, sizeof message, peer);
    for (budget_t *budget : {all, mine}) {
        if (!budget) continue;
        budget->written++;
        budget->level = level;
        size_t length = strnlen(message, sizeof budget->last - 1);
        memcpy(budget->last, message, length);
        budget->last[length] = '\0';
    }
    zu_logger_log(logger, level, file, line, func, "%s", message);
}

void zu_logger_flush_limited(zu_logger_t *logger) {
    std::lock_guard<std::mutex> lock(g_budget_mutex);
    int64_t now = g_clock();
    for (budget_t &budget : g_budgets)
        expire(logger, &budget, now);
}
