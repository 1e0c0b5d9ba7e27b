/*
 * Builds the paths the server uses from environment variables, the password database and
 * /proc/self/exe, and creates directories on disk. The functions that work out a folder only write
 * its name into the caller's buffer, so a caller that needs it to exist passes the result to one
 * of the two directory makers. No variables are kept between calls, so a changed environment takes
 * effect at the next call.
 */
#include "core/fs.h"

#include "core/fs_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

static bool is_separator(char c) {
    return c == '/' || c == '\\';
}

int zu_get_home_dir(char *buffer, size_t size) {
    if (!buffer || size == 0) return -1;
    const struct passwd *pw = getpwuid(getuid());
    if (!pw || !pw->pw_dir || pw->pw_dir[0] == '\0') return -1;
    // getpwuid gives storage that a later call may overwrite, so the text is copied out at once.
    snprintf(buffer, size, "%s", pw->pw_dir);
    return 0;
}

int zu_fs_exists(const char *path) {
    if (!path) return 0;
    char copy[1024];
    snprintf(copy, sizeof copy, "%s", path);
    for (char *c = copy; *c; ++c)
        if (*c == '\\') *c = '/';
    struct stat st;
    // stat follows links, so a link whose target is missing gives 0, and so does a path that may
    // not be searched.
    return stat(copy, &st) == 0 ? 1 : 0;
}

static int make_one(const char *path) {
    // An existing entry counts as success, so prefixes already on disk pass and two processes may
    // create the same tree together.
    if (mkdir(path, 0755) == 0 || errno == EEXIST) return 0;
    return -1;
}

// Creates each prefix that ends before a separator, then the whole path. A separator right
// after a ':' closes a drive prefix, which is never created on its own.
int zu_ensure_dir(const char *path) {
    if (!path || path[0] == '\0') return 0;
    char copy[512];
    size_t len = strlen(path);
    // A cut copy would create a different directory and report it as done.
    if (len >= sizeof copy) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(copy, path, len + 1);
    if (len >= 2 && is_separator(copy[len - 1])) copy[--len] = '\0';
    // Starting at 1 keeps a leading '/' from yielding an empty prefix. For "/a/b" the loop creates
    // "/a" at i = 2, and the final call creates "/a/b".
    for (size_t i = 1; i < len; ++i) {
        if (!is_separator(copy[i]) || copy[i - 1] == ':') continue;
        copy[i] = '\0';
        int result = make_one(copy);
        copy[i] = '/';
        if (result != 0) return -1;
    }
    return make_one(copy);
}

int zu_get_executable_path(char *buffer, uint32_t size) {
    if (!buffer || size == 0) return -1;
    ssize_t n = readlink("/proc/self/exe", buffer, size);
    // readlink adds no terminator and cuts silently, so a result that fills the buffer may be
    // incomplete and leaves no room for the '\0'.
    if (n < 0 || static_cast<size_t>(n) >= size) return -1;
    buffer[n] = '\0';
    return 0;
}

char *zu_get_dir_path(char *path) {
    if (!path) return nullptr;
    char *slash = strrchr(path, '/');
    char *backslash = strrchr(path, '\\');
    char *cut = slash;
    // The later of the two separators wins; a path whose only separator is its first character
    // becomes empty text.
    if (!cut || (backslash && backslash > slash)) cut = backslash;
    if (!cut) return nullptr;
    *cut = '\0';
    return path;
}

// Formats into buffer; false when the text did not fit, since a cut path names another file.
static bool format_fits(char *buffer, size_t size, const char *format, const char *a,
                        const char *b) {
    int n = snprintf(buffer, size, format, a, b);
    return n >= 0 && static_cast<size_t>(n) < size;
}

int zu_get_user_dir(char *buffer, size_t size) {
    if (!buffer || size == 0) return -1;
    const char *xdg = getenv("XDG_CONFIG_HOME");
    // An absolute value that does not fit fails here instead of falling back to the home
    // directory, which would name a different folder.
    if (xdg && xdg[0] == '/') return format_fits(buffer, size, "%s%s", xdg, "/zu_server") ? 0 : -1;
    const char *home = getenv("HOME");
    char passwd_home[1024];
    if (!home || home[0] != '/') {
        if (zu_get_home_dir(passwd_home, sizeof passwd_home) != 0) return -1;
        home = passwd_home;
    }
    return format_fits(buffer, size, "%s%s", home, "/.config/zu_server") ? 0 : -1;
}

int zu_get_share_dir(char *buffer, size_t size) {
    char exe[1024];
    if (!buffer || zu_get_executable_path(exe, sizeof exe) != 0 || !zu_get_dir_path(exe)) return -1;
    if (!format_fits(buffer, size, "%s%s", exe, "/../share/zu_server")) return -1;
    // Named without the "bin/.." where it exists, for the log lines that show it.
    char resolved[PATH_MAX];
    // For "/opt/x/bin/server" the buffer holds "/opt/x/bin/../share/zu_server" and becomes
    // "/opt/x/share/zu_server". If realpath fails, the unresolved form stays.
    if (realpath(buffer, resolved) && strlen(resolved) < size) strcpy(buffer, resolved);
    return 0;
}

int zu_get_runtime_dir(char *buffer, size_t size) {
    if (!buffer || size == 0) return -1;
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return format_fits(buffer, size, "%s%s", runtime, "/zu_server") ? 0 : -1;
    const char *home = getenv("HOME");
    char passwd_home[1024];
    if (!home || home[0] != '/') {
        if (zu_get_home_dir(passwd_home, sizeof passwd_home) != 0) return -1;
        home = passwd_home;
    }
    return format_fits(buffer, size, "%s%s", home, "/.cache/zu_server") ? 0 : -1;
}

int zu_ensure_private_dir(const char *dir) {
    if (!dir) return -1;
    const char *slash = strrchr(dir, '/');
    // Only one parent level is made; if the grandparent is missing, mkdir fails. A parent that is
    // the root needs no creation.
    if (slash && slash != dir) {
        char parent[1024];
        size_t len = static_cast<size_t>(slash - dir);
        if (len >= sizeof parent) return -1;
        memcpy(parent, dir, len);
        parent[len] = '\0';
        if (mkdir(parent, 0700) != 0 && errno != EEXIST) return -1;
    }
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return -1;
    struct stat st;
    // Since EEXIST was accepted above, this decides whether the entry found is usable. lstat does
    // not follow a link, so a link in the folder's place fails the directory test.
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return -1;
    // Any group or other bit triggers the chmod: 0755 & 077 is 055, so the mode is reset to 0700.
    if ((st.st_mode & 077) != 0 && chmod(dir, 0700) != 0) return -1;
    return 0;
}
