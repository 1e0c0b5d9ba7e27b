/*
 * Creates an account by running useradd, reads its ids back from the password database, and
 * removes it with userdel in the destructor. Both go through run_program(), whose exit status
 * drives the retries.
 */
#include "harness/throwaway_user.h"

#include <atomic>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

int run_program(const std::vector<std::string> &args) {
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (auto &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        // execv returns only on failure; 127 is the status a shell gives for a command it cannot
        // find, and _exit skips the exit handlers inherited from the test.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ThrowawayUser::ThrowawayUser(const std::string &home) {
    static std::atomic<int> counter{0};
    name_ = "zu_t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    // useradd waits for nobody: another process holding the password files makes it fail.
    for (int attempt = 0; attempt < 20 && !ok_; ++attempt) {
        ok_ = run_program({"/usr/sbin/useradd", "-M", "-N", "-g", "nogroup", "-d", home, "-s",
                           "/usr/sbin/nologin", name_}) == 0;
        if (!ok_) usleep(100000);
    }
    if (!ok_) return;
    struct passwd *pw = getpwnam(name_.c_str());
    // The entry must carry the home passed in; otherwise ok() is false, though the ids are still
    // taken.
    ok_ = pw && home == pw->pw_dir;
    if (pw) uid_ = pw->pw_uid, gid_ = pw->pw_gid;
}

ThrowawayUser::~ThrowawayUser() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (run_program({"/usr/sbin/userdel", name_}) != 10) break; // 10: password file busy
        usleep(100000);
    }
}

std::vector<std::string> ThrowawayUser::setpriv_args() const {
    return {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups",
            "--"};
}
