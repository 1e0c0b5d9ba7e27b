// CONTROL: shut down, restart and sleep, each through a script that the user or the
// installation provides (NAME.sh in the user's "~/.config/zu_server/scripts", XDG_CONFIG_HOME,
// else in the installation's "<executable dir>/../share/zu_server/scripts"), else through a fixed
// system command.
#include "core/fs.h"
#include "core/logger.h"
#include "handlers/dispatch_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

// Formats into `buffer` and tells whether the whole text fitted. A cut path would name another
// file, so a path that does not fit is never used.
template <typename... Args>
static bool format_path(char (&buffer)[1024], const char *format, Args... args) {
    int n = snprintf(buffer, sizeof buffer, format, args...);
    return n >= 0 && static_cast<size_t>(n) < sizeof buffer;
}

// Starts /bin/sh with the script path as its own argument, so that no character of the path is
// ever read by the shell as syntax, and waits for it. The child gets the default action for the
// signals the server ignores or handles, and an empty signal mask, as a shell started by system()
// would.
static int run_shell_script(const char *path) {
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return -1;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    char shell[] = "sh";
    char *argv[] = {shell, const_cast<char *>(path), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return -1;

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Finds NAME.sh in the user's scripts folder, else in the installation's; false when neither
// holds it.
static bool find_power_script(const char *name, char (&path)[1024]) {
    char dir[1024];
    if (zu_get_user_dir(dir, sizeof dir) == 0 && format_path(path, "%s/scripts/%s.sh", dir, name) &&
        zu_fs_exists(path))
        return true;
    return zu_get_share_dir(dir, sizeof dir) == 0 &&
           format_path(path, "%s/scripts/%s.sh", dir, name) && zu_fs_exists(path);
}

struct power_action_t {
    const char *arrival; // TRACE on arrival
    const char *request; // what the INFO line says is asked for
    const char *script;  // NAME of NAME.sh
    const char *command; // the fixed command when there is no script or it failed
    const char *failed;  // names the command in the WARN line of its failure
};

static const power_action_t POWEROFF = {"Power (shutdown) request received", "Power off",
                                        "poweroff", "shutdown -h now", "Shutdown"};
static const power_action_t RESTART = {"Restart request received", "Restart", "restart",
                                       "shutdown -r now", "Restart"};
static const power_action_t SLEEP = {"Sleep request received", "Sleep", "sleep",
                                     "systemctl suspend", "Sleep"};

// The header-only answer, or null (with the ERROR line) when it cannot be built.
static zu_event_t *power_answer(const zu_event_t *event) {
    zu_event_t *response = event ? zu_handler_response(event) : nullptr;
    if (!response) LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Failed to allocate response event");
    return response;
}

// The script first; the fixed command only when the script is missing or failed. One INFO line
// says who asked for what and what runs, before it runs: a power-off may end the process.
static zu_event_t *power_action(const zu_event_t *event, const power_action_t &action) {
    LOG_TRACE("%s", action.arrival);
    zu_event_t *response = power_answer(event);
    if (!response) return nullptr;
    char path[1024];
    bool script = find_power_script(action.script, path);
    LOG_INFO("%s requested by client %u: running %s", action.request, event->uid,
             script ? path : action.command);
    if (script) {
        int status = run_shell_script(path);
        if (status == 0) return response;
        LOG_WARN("%s returned code %d; running %s", path, status, action.command);
    }
    int status = system(action.command);
    if (status != 0) LOG_WARN("%s command returned code %d", action.failed, status);
    return response;
}

static zu_event_t *handle_poweroff(zu_server_context_t *, zu_client_t *, bufferevent *,
                                   const zu_event_t *event) {
    return power_action(event, POWEROFF);
}

static zu_event_t *handle_restart(zu_server_context_t *, zu_client_t *, bufferevent *,
                                  const zu_event_t *event) {
    return power_action(event, RESTART);
}

static zu_event_t *handle_sleep(zu_server_context_t *, zu_client_t *, bufferevent *,
                                const zu_event_t *event) {
    return power_action(event, SLEEP);
}

// By operation.
static const struct {
    int32_t operation;
    zu_event_handler_t handler;
} power_handlers[] = {
    {1, handle_poweroff},
    {2, handle_restart},
    {3, handle_sleep},
};

zu_event_t *zu_handler_control(zu_server_context_t *server, zu_client_t *client,
                               bufferevent *connection, const zu_event_t *event) {
    if (!event || event->tag != ZU_BODY_CONTROL) {
        LOG_LIMITED(ZU_LOG_WARN, zu_logger_peer(), "CONTROL event missing parameters");
        return nullptr;
    }
    int32_t operation = event->body.control.operation;
    for (const auto &entry : power_handlers)
        if (entry.operation == operation) return entry.handler(server, client, connection, event);
    LOG_LIMITED(ZU_LOG_WARN, zu_logger_peer(), "Unknown CONTROL op: %d", operation);
    return zu_handler_response(event);
}
