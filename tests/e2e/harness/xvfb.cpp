#include "harness/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

// Xvfb chooses its display by the sockets it can bind, and takes no lock file: one started in a
// network namespace of its own (as some tests do) sees no other server's abstract socket, takes
// the same number as a server outside, and the two then share that number's files (the keymap
// they compile, the socket path). So the harness hands out numbers itself, from a range no desktop
// uses, each held by a file lock for the life of its server: a lock holds across namespaces.
static int claim_display(int *lock_fd) {
    for (int n = 200; n < 500; ++n) {
        if (access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0)
            continue; // another server's, or one left behind: never take its place
        std::string path = "/tmp/zu-test-display-" + std::to_string(n) + ".lock";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            *lock_fd = fd;
            return n;
        }
        close(fd);
    }
    return -1;
}

XvfbServer::XvfbServer() {
    // A number whose server does not start (its socket taken by a server the harness does not
    // know) is given back and the next one tried.
    for (int attempt = 0; attempt < 5 && !ok(); ++attempt) {
        int n = claim_display(&lock_fd_);
        if (n < 0) return;
        start(":" + std::to_string(n));
        if (!ok()) {
            close(lock_fd_);
            lock_fd_ = -1;
        }
    }
}

void XvfbServer::restart() {
    std::string display = display_;
    stop();
    display_.clear();
    start(display);
}

void XvfbServer::start(const std::string &display) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // The child's end must survive exec: give it a descriptor without close-on-exec.
    int child_fd = fcntl(fds[1], F_DUPFD, 10);
    close(fds[1]);
    if (child_fd < 0) {
        close(fds[0]);
        return;
    }
    const char *log = getenv("ZU_XVFB_LOG");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log && *log ? log : "/dev/null",
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string fd_text = std::to_string(child_fd);
    std::vector<const char *> argv = {"Xvfb",     "-displayfd",   fd_text.c_str(), "-screen",
                                      "0",        "1280x1024x24", "-nolisten",     "tcp",
                                      "-noreset", nullptr};
    if (!display.empty()) argv.insert(argv.begin() + 1, display.c_str());
    pid_t pid = -1;
    int rc =
        posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char **>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(child_fd);
    if (rc != 0) {
        close(fds[0]);
        return;
    }
    pid_ = pid;
    // Xvfb writes the display number and a newline once it accepts connections.
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
        if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    size_t nl = number.find('\n');
    if (nl == std::string::npos || nl == 0) {
        stop();
        return;
    }
    display_.push_back(':');
    display_.append(number, 0, nl);
}

XvfbServer::~XvfbServer() {
    stop();
    if (lock_fd_ >= 0) close(lock_fd_);
}

void XvfbServer::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; i++) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::unique_ptr<XvfbServer> XvfbSuite::xvfb;

void XvfbSuite::SetUpTestSuite() {
    xvfb = std::make_unique<XvfbServer>();
    ASSERT_TRUE(xvfb->ok());
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY"); // the backend is chosen by the session: never the desktop's
    unsetenv("ZU_INPUT_BACKEND");
}
