// Process entry: finds and reads the configuration, sets up the logger, parses the listen
// addresses and runs the server.
#include "zu_config.h"
#include "zu_fs.h"
#include "zu_logger.h"
#include "zu_server.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <event2/util.h>

static void report_leftover(const char *file) {
    LOG_INFO("Removed the leftover temporary configuration file %s", file);
}

static zu_log_level_t parse_level(const char *text) {
    static constexpr struct {
        const char *name;
        zu_log_level_t level;
    } levels[] = {{"TRACE", ZU_LOG_TRACE}, {"DEBUG", ZU_LOG_DEBUG}, {"INFO", ZU_LOG_INFO},
                  {"WARN", ZU_LOG_WARN},   {"ERROR", ZU_LOG_ERROR}, {"FATAL", ZU_LOG_FATAL},
                  {"OFF", ZU_LOG_OFF}};
    if (text)
        for (const auto &l : levels)
            if (strcmp(text, l.name) == 0) return l.level;
    return ZU_LOG_INFO;
}

// The argument's real path, or server.conf beside the executable; null when there is none.
static char *resolve_config_path(int argc, char **argv) {
    if (argc > 1) return realpath(argv[1], nullptr);
    char exe[1024];
    if (zu_get_executable_path(exe, sizeof exe) != 0) return nullptr;
    if (!zu_get_dir_path(exe)) return nullptr;
    char path[1024];
    if (snprintf(path, sizeof path, "%s/server.conf", exe) >= static_cast<int>(sizeof path))
        return nullptr;
    return realpath(path, nullptr);
}

// Creates the directory of the log file with its parents; exits when that fails.
static void ensure_log_dir(const char *file) {
    if (!file || file[0] == '\0') return;
    const char *slash = strrchr(file, '/');
    const char *backslash = strrchr(file, '\\');
    const char *cut = slash;
    if (!cut || (backslash && backslash > slash)) cut = backslash;
    if (!cut || cut == file) return;
    size_t len = static_cast<size_t>(cut - file);
    if (len > 511) return;
    char dir[512];
    memcpy(dir, file, len);
    dir[len] = '\0';
    if (zu_ensure_dir(dir) != 0 && errno != EEXIST) {
        fprintf(stderr, "Failed to create log directory for: %s\n", file);
        exit(1);
    }
}

static void init_logger() {
    zu_logger_config_t settings = {ZU_LOG_INFO, nullptr, 1, 1, 10485760, 5};
    const char *value;
    if ((value = zu_config_get(&config, "logger", "level"))) settings.level = parse_level(value);
    settings.file = zu_config_get(&config, "logger", "file");
    if ((value = zu_config_get(&config, "logger", "use_console")))
        settings.use_console = atoi(value);
    if ((value = zu_config_get(&config, "logger", "use_system_log")))
        settings.use_system_log = atoi(value);
    if ((value = zu_config_get(&config, "logger", "max_file_size")))
        settings.max_file_size = static_cast<uint64_t>(atol(value));
    if ((value = zu_config_get(&config, "logger", "max_backup_files")))
        settings.max_backup_files = atoi(value);

    ensure_log_dir(settings.file);
    if (!zu_logger_init(&settings)) {
        fprintf(stderr, "Failed to initialize logger\n");
        exit(1);
    }
}

// Copies the listener text of a section into *text and parses it into addr; exits on failure.
static void read_listener(const char *section, char **text, struct sockaddr *addr, int room) {
    const char *value = zu_config_get(&config, section, "listener");
    if (!value || value[0] == '\0') {
        LOG_FATAL("Failed to resolve the %s listen address.", section);
        exit(1);
    }
    *text = strdup(value);
    if (!*text) exit(1);
    int len = room;
    if (evutil_parse_sockaddr_port(*text, addr, &len) != 0) {
        LOG_ERROR("Failed to parse the %s listen address '%s'.", section, *text);
        exit(1);
    }
}

int main(int argc, char **argv) {
    zu_logger_config_t bootstrap = {ZU_LOG_INFO, nullptr, 1, 0, 0, 0};
    zu_logger_t *startup_logger = zu_logger_init(&bootstrap);
    if (!startup_logger) fprintf(stderr, "Failed to initialize bootstrap logger\n");

    svr_context.config_path = resolve_config_path(argc, argv);
    if (!svr_context.config_path || !file_exists(svr_context.config_path)) {
        LOG_FATAL("Failed to resolve the path for the configuration file.");
        exit(1);
    }

    zu_config_init(&config);
    if (zu_config_parse(svr_context.config_path, &config) != 0) {
        LOG_FATAL("Failed to parse the configuration file '%s'.", svr_context.config_path);
        exit(1);
    }

    zu_logger_destroy(startup_logger);
    init_logger();
    LOG_INFO("Server starting with config file: %s", svr_context.config_path);
    zu_config_remove_leftovers(svr_context.config_path, report_leftover);

    read_listener("session", &svr_context.session_listener,
                  reinterpret_cast<struct sockaddr *>(&svr_context.session_addr), 16);
    read_listener("command", &svr_context.command_listener,
                  reinterpret_cast<struct sockaddr *>(&svr_context.command_addr), 16);
    read_listener("http", &svr_context.http_listener,
                  reinterpret_cast<struct sockaddr *>(&svr_context.http_addr), 128);

    LOG_DEBUG("Starting server...");
    int result = start_server();

    zu_logger_destroy(g_logger);
    safe_free(&svr_context.config_path);
    safe_free(&svr_context.session_listener);
    safe_free(&svr_context.command_listener);
    safe_free(&svr_context.http_listener);
    zu_config_free(&config);
    return result;
}
