// Process entry: reads the command line, finds and reads the configuration, sets up the logger,
// parses the listen addresses and runs the server.
#include "input/facade.h"
#include "core/config.h"
#include "core/fs.h"
#include "core/instance.h"
#include "core/logger.h"
#include "core/server.h"
#include "core/settings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <event2/util.h>
#include <sys/stat.h>
#include <unistd.h>

static const char USAGE[] =
    "usage: zu_server [--config PATH | PATH]\n"
    "       zu_server --help | --version\n"
    "\n"
    "Lets client apps on the local network drive this desktop's pointer and keyboard.\n"
    "Without a configuration path the server reads the first of\n"
    "  $XDG_CONFIG_HOME/zu_server/server.conf (default ~/.config/zu_server/server.conf),\n"
    "  the installed default <prefix>/share/zu_server/server.conf (copied to the first\n"
    "  place on first use), server.conf beside the executable.\n"
    "Power scripts: $XDG_CONFIG_HOME/zu_server/scripts/NAME.sh, then\n"
    "  <prefix>/share/zu_server/scripts/NAME.sh (NAME poweroff, restart or sleep).\n"
    "ZU_INPUT_BACKEND=trace[:PATH] writes input as text instead of posting it (a dry run).\n"
    "SIGINT (Ctrl-C) stops the server.\n"
    "One server runs per user session: a second start exits with status 3.\n";

static void report_leftover(const char *file) {
    LOG_INFO("Removed the leftover temporary configuration file %s", file);
}

// Reads the command line; the configuration path given, or null for the search. Ends the
// process for --help, --version and wrong usage.
static const char *parse_arguments(int argc, char **argv) {
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            fputs(USAGE, stdout);
            exit(0);
        } else if (strcmp(arg, "--version") == 0) {
            printf("zu_server %s\n", ZU_VERSION);
            exit(0);
        } else if (strcmp(arg, "--config") == 0) {
            if (i + 1 >= argc) {
                fprintf(stderr, "zu_server: --config needs a path\n%s", USAGE);
                exit(2);
            }
            path = argv[++i];
        } else if (arg[0] == '-' && arg[1] != '\0') {
            fprintf(stderr, "zu_server: unknown option '%s'\n%s", arg, USAGE);
            exit(2);
        } else if (!path) {
            path = arg;
        }
    }
    return path;
}

// Copies the installed default configuration to the user's file, so that changes made through
// the admin interface (and files kept beside the configuration) have a place the user owns.
static bool copy_default_config(const char *from, const char *dir, const char *to) {
    zu_file_ptr in(fopen(from, "r"));
    if (!in || zu_ensure_dir(dir) != 0) return false;
    FILE *out = fopen(to, "wx");
    if (!out) return false;
    bool ok = true;
    char buffer[4096];
    size_t n;
    while (ok && (n = fread(buffer, 1, sizeof buffer, in.get())) > 0)
        ok = fwrite(buffer, 1, n, out) == n;
    ok = !ferror(in.get()) && ok;
    // The copy counts only when its close, which writes what is buffered, succeeded.
    ok = fclose(out) == 0 && ok;
    if (!ok) unlink(to);
    return ok;
}

// The real path of the configuration: the one given, else the user's file, else the installed
// default (copied to the user's file when that can be done), else server.conf beside the
// executable; null when there is none.
static char *resolve_config_path(const char *given) {
    if (given) return realpath(given, nullptr);
    char dir[1024];
    char user[1100];
    bool has_user =
        zu_get_user_dir(dir, sizeof dir) == 0 &&
        snprintf(user, sizeof user, "%s/server.conf", dir) < static_cast<int>(sizeof user);
    if (has_user && zu_fs_exists(user)) return realpath(user, nullptr);

    char share[1024];
    char installed[1100];
    if (zu_get_share_dir(share, sizeof share) == 0 &&
        snprintf(installed, sizeof installed, "%s/server.conf", share) <
            static_cast<int>(sizeof installed) &&
        zu_fs_exists(installed)) {
        if (has_user && copy_default_config(installed, dir, user)) {
            LOG_INFO("Copied the installed configuration %s to %s", installed, user);
            return realpath(user, nullptr);
        }
        LOG_WARN("Could not copy the installed configuration %s to %s; reading it in place",
                 installed, has_user ? user : "the user's folder");
        return realpath(installed, nullptr);
    }

    char exe[1024];
    if (zu_get_executable_path(exe, sizeof exe) != 0) return nullptr;
    if (!zu_get_dir_path(exe)) return nullptr;
    char path[1100];
    if (snprintf(path, sizeof path, "%s/server.conf", exe) >= static_cast<int>(sizeof path))
        return nullptr;
    return realpath(path, nullptr);
}

// Whether standard output is connected to the journal (systemd says so in JOURNAL_STREAM).
static bool stdout_is_journal() {
    const char *stream = getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    if (!stream || sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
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

// The logger of the configuration's [logger] section, made the current one; exits when it cannot
// be made.
static zu_logger_t *init_logger(const zu_config_t *config) {
    zu_logger_config_t settings = {ZU_LOG_INFO, nullptr, 1, 1, 10485760, 5};
    const char *value;
    if ((value = zu_config_get(config, "logger", "level"))) zu_setting_level(value, &settings.level);
    settings.file = zu_config_get(config, "logger", "file");
    if ((value = zu_config_get(config, "logger", "use_console")))
        settings.use_console = atoi(value);
    if ((value = zu_config_get(config, "logger", "use_system_log")))
        settings.use_system_log = atoi(value);
    if ((value = zu_config_get(config, "logger", "max_file_size")))
        settings.max_file_size = static_cast<uint64_t>(atol(value));
    if ((value = zu_config_get(config, "logger", "max_backup_files")))
        settings.max_backup_files = atoi(value);

    // Under systemd both the console and the system log end in the journal; one copy is kept,
    // the one that carries the level as its priority.
    if (settings.use_system_log && settings.use_console && stdout_is_journal())
        settings.use_console = 0;

    ensure_log_dir(settings.file);
    zu_logger_t *logger = zu_logger_init(&settings);
    if (!logger) {
        fprintf(stderr, "Failed to initialize logger\n");
        exit(1);
    }
    return logger;
}

// Names each entry the server does not read as written: a typo in a section or key, a value that
// is read as something else (the setting's default, mostly). Entries the start cannot do without
// stop it further on, with their own message.
static void warn_unusable_settings(const zu_config_t *config) {
    for (size_t i = 0; i < config->count; ++i) {
        const zu_config_entry_t &e = config->entries[i];
        std::string reason;
        if (zu_setting_check(e.section, e.key, e.value, &reason) != 0)
            LOG_WARN("Configuration: %s; the entry is not used as written", reason.c_str());
    }
}

// Copies the listener text of a section into *text and parses it into addr; exits on failure.
static void read_listener(const zu_config_t *config, const char *section, zu_malloc_ptr<> *text,
                          struct sockaddr *addr, int room) {
    const char *value = zu_config_get(config, section, "listener");
    if (!value || value[0] == '\0') {
        LOG_FATAL("Failed to resolve the %s listen address.", section);
        exit(1);
    }
    text->reset(strdup(value));
    if (!*text) exit(1);
    int len = room;
    if (evutil_parse_sockaddr_port(text->get(), addr, &len) != 0) {
        LOG_ERROR("Failed to parse the %s listen address '%s'.", section, text->get());
        exit(1);
    }
}

using zu_logger_ptr = std::unique_ptr<zu_logger_t, zu_release_with<zu_logger_destroy>>;

int main(int argc, char **argv) {
    const char *given = parse_arguments(argc, argv);
    zu_logger_config_t bootstrap = {ZU_LOG_INFO, nullptr, 1, 0, 0, 0};
    zu_logger_ptr startup_logger(zu_logger_init(&bootstrap));
    if (!startup_logger) fprintf(stderr, "Failed to initialize bootstrap logger\n");

    // Before anything is read or written: a second server would replace the first one's admin
    // token and then fail on its ports.
    pid_t holder = 0;
    int locked = zu_instance_lock(&holder);
    if (locked > 0) {
        if (holder > 0)
            fprintf(stderr, "zu_server: another zu_server (PID %ld) is running\n",
                    static_cast<long>(holder));
        else
            fprintf(stderr, "zu_server: another zu_server is running\n");
        return ZU_EXIT_ALREADY_RUNNING;
    }
    if (locked < 0)
        LOG_WARN("Cannot take the instance lock in the runtime folder; a second server would not "
                 "be noticed");

    zu_server_context_t server;
    server.config_path.reset(resolve_config_path(given));
    if (!server.config_path || !zu_fs_exists(server.config_path.get())) {
        LOG_FATAL("Failed to resolve the path for the configuration file.");
        exit(1);
    }
    const char *config_path = server.config_path.get();

    if (zu_config_parse(config_path, &server.config) != 0) {
        LOG_FATAL("Failed to parse the configuration file '%s'.", config_path);
        exit(1);
    }

    startup_logger.reset();
    zu_logger_ptr logger(init_logger(&server.config));
    input_log_to_server(true);
    LOG_INFO("Server starting with config file: %s", config_path);
    zu_config_remove_leftovers(config_path, report_leftover);
    warn_unusable_settings(&server.config);

    read_listener(&server.config, "session", &server.session_listener,
                  reinterpret_cast<struct sockaddr *>(&server.session_addr), 16);
    read_listener(&server.config, "command", &server.command_listener,
                  reinterpret_cast<struct sockaddr *>(&server.command_addr), 16);
    read_listener(&server.config, "http", &server.http_listener,
                  reinterpret_cast<struct sockaddr *>(&server.http_addr), 128);

    LOG_DEBUG("Starting server...");
    int result = zu_server_run(&server);

    // The library's lines have nowhere to go once the logger is gone.
    input_log_to_server(false);
    return result;
}
