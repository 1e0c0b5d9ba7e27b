/*
 * Runs one shell command per call with its input and errors in files, so standard output is the
 * only pipe and reading it to the end cannot deadlock.
 */
#include "harness/zuctl.h"

#include "harness/server_process.h"

#include <atomic>
#include <cstdio>
#include <sys/wait.h>

ZuctlRun zuctl(const TempDir &dir, const std::string &args, const std::string &stdin_text,
               const std::string &prefix) {
    // Files of their own for each run: tests run zuctl from several threads at once.
    static std::atomic<int> runs{0};
    std::string name = "zuctl." + std::to_string(runs++);
    std::string in_path = dir.write(name + ".in", stdin_text);
    std::string err_path = dir.file(name + ".err");
    // `prefix` is joined to the program path with no space between, so a non-empty one must end in
    // its own.
    std::string command = "XDG_RUNTIME_DIR='" + runtime_dir(dir) + "' " + prefix + std::string(ZUCTL_BIN) +
                          " " + args + " <" + in_path + " 2>" + err_path;
    ZuctlRun run{-1, "", ""};
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        run.out.append(buf, n);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read only after pclose has waited for the command to end, so the error file is complete.
    run.err = TempDir::read(err_path);
    return run;
}
