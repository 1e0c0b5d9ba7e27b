#include "core/instance.h"

#include "core/fs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// The descriptor that holds the lock; never closed, so the lock lasts as long as the process.
// A record lock (not flock) tells a second process the holder's PID.
static int g_lock_fd = -1;

static pid_t pid_in_file(int fd) {
    char text[32] = "";
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    text[n] = '\0';
    long pid = strtol(text, nullptr, 10);
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

int zu_instance_lock(pid_t *holder) {
    *holder = 0;
    if (g_lock_fd >= 0) return 0;
    char dir[1024];
    if (zu_get_runtime_dir(dir, sizeof dir) != 0 || zu_ensure_private_dir(dir) != 0) return -1;
    std::string path = std::string(dir) + "/instance";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        int error = errno;
        if (error != EAGAIN && error != EACCES) {
            close(fd);
            return -1;
        }
        struct flock held = {};
        held.l_type = F_WRLCK;
        held.l_whence = SEEK_SET;
        if (fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK && held.l_pid > 0)
            *holder = held.l_pid;
        else
            *holder = pid_in_file(fd);
        close(fd);
        return 1;
    }
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(n), 0) != n) {
        // The lock holds without the PID in the file; a second server learns it from the lock.
    }
    g_lock_fd = fd;
    return 0;
}
