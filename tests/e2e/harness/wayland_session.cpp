/*
 * Runs a headless Wayland compositor as a throwaway user, with its own runtime directory and
 * session bus, so that tests can start clients and the server against it. The constructor checks
 * the requirements, prepares the directory and starts a shell loop under dbus-run-session;
 * wait_ready() then polls until the display socket accepts a connection. The loop and this class
 * talk through two files in control_: pid, kept by the loop, and stopped, made by
 * stop_compositor() and removed by start_compositor(). Programs and the server started later take
 * their environment from env(), and the destructor finds what to kill by user id.
 */
#include "harness/wayland_session.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

static constexpr int READY_TIMEOUT_MS = 20000;

// The result is also the file name looked up under /usr/bin, so it must match the installed
// binary.
const char *WaylandSession::name() const {
    switch (which_) {
    case Compositor::SWAY:
        return "sway";
    case Compositor::KWIN:
        return "kwin_wayland";
    case Compositor::MUTTER:
        return "mutter";
    }
    return "?";
}

void PrintTo(Compositor which, std::ostream *os) {
    switch (which) {
    case Compositor::SWAY:
        *os << "sway";
        return;
    case Compositor::KWIN:
        *os << "kwin";
        return;
    case Compositor::MUTTER:
        *os << "mutter";
        return;
    }
    *os << "?";
}

static bool executable(const std::string &path) {
    return access(path.c_str(), X_OK) == 0;
}

// A socket file can exist while nobody accepts on it, for instance after its owner was killed, so
// only a successful connect counts.
static bool can_connect(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero: with the 108 bytes Linux gives sun_path, 107
    // characters still pass and 108 are refused.
    if (path.size() >= sizeof addr.sun_path) {
        close(fd);
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// The last lines of a log, for a reason to skip.
static std::string tail(const std::string &text, size_t lines = 5) {
    size_t pos = text.size();
    while (lines-- > 0 && pos > 0) {
        size_t nl = text.rfind('\n', pos - 1);
        if (nl == std::string::npos) return text;
        pos = nl;
        // A line feed at the very end closes the last line and does not count as a line. With
        // "a\nb\n" and lines = 1, the feed at 3 is given back, the one at 1 is counted, and the
        // result is "\nb\n", starting with the feed.
        if (pos == text.size() - 1) lines++;
    }
    return text.substr(pos);
}

// A missing requirement or failed step leaves its reason in why_ and returns before wait_ready(),
// the only source of ok_ here.
WaylandSession::WaylandSession(Compositor which, WaylandOptions options)
    : which_(which), options_(options) {
    if (geteuid() != 0) {
        why_ = std::string("needs root to run ") + name() + " as a throwaway user";
        return;
    }
    std::string binary = std::string("/usr/bin/") + name();
    for (const std::string &needed :
         {binary, std::string("/usr/bin/dbus-run-session"), std::string("/usr/bin/setpriv")}) {
        if (!executable(needed)) {
            why_ = needed + " is not installed";
            return;
        }
    }
    if (which_ == Compositor::MUTTER && options_.pipewire && !executable("/usr/bin/pipewire")) {
        why_ = "/usr/bin/pipewire is not installed";
        return;
    }
    std::string home = dir_.file("home");
    user_ = std::make_unique<ThrowawayUser>(home);
    if (!user_->ok()) {
        why_ = "useradd failed";
        return;
    }
    runtime_dir_ = dir_.file("run");
    control_ = dir_.file("control");
    fs::create_directories(control_);
    bus_file_ = dir_.file("bus");
    log_path_ = dir_.file("compositor.log");
    fs::create_directories(home);
    fs::create_directories(runtime_dir_);
    // The XDG base directory rules want the runtime directory accessible to its owner alone, and
    // programs may refuse or complain about a wider mode.
    chmod(runtime_dir_.c_str(), 0700);

    // For width 800 and height 600 this is "800x600", the form both sway's mode line and mutter's
    // --virtual-monitor take; kwin gets the two numbers separately.
    std::string size = std::to_string(options_.width) + "x" + std::to_string(options_.height);
    std::vector<std::string> command;
    EnvList vars;
    switch (which_) {
    case Compositor::SWAY:
        dir_.write("sway.conf", "xwayland disable\n"
                                "output HEADLESS-1 mode " +
                                    size +
                                    " position 0 0\n"
                                    "default_border none\n"
                                    "focus_follows_mouse no\n");
        // display_ stays empty for sway, which tells wait_ready() to look for the socket name; the
        // other two compositors are given a fixed one.
        command = {binary, "-c", dir_.file("sway.conf")};
        vars = {{"WLR_BACKENDS", "headless"},
                {"WLR_RENDERER", "pixman"},
                {"WLR_LIBINPUT_NO_DEVICES", "1"}};
        break;
    case Compositor::KWIN: {
        // The installed binary carries a file capability that a container may refuse to exec;
        // a copy without it, still named kwin_wayland, runs.
        fs::create_directories(dir_.file("bin"));
        std::error_code ec;
        // A failed copy does not throw: the shell then finds no binary, the loop ends, and
        // wait_ready() reports it with the end of the log.
        fs::copy_file(binary, dir_.file("bin/kwin_wayland"), ec);
        display_ = "zu-wayland";
        command = {dir_.file("bin/kwin_wayland"),
                   "--virtual",
                   "--width",
                   std::to_string(options_.width),
                   "--height",
                   std::to_string(options_.height),
                   "--no-lockscreen",
                   "--no-global-shortcuts",
                   "--no-kactivities",
                   "--socket",
                   display_};
        vars = {{"QT_QPA_PLATFORM", "wayland-org.kde.kwin.qpa"}};
        if (!options_.kwin_permission_checks)
            vars.push_back({"KWIN_WAYLAND_NO_PERMISSION_CHECKS", "1"});
        break;
    }
    case Compositor::MUTTER:
        display_ = "zu-wayland";
        command = {binary,
                   "--headless",
                   "--wayland",
                   "--no-x11",
                   "--wayland-display=" + display_,
                   "--virtual-monitor",
                   size};
        vars = {{"GSETTINGS_BACKEND", "memory"}};
        break;
    }
    // The entries made so far belong to root. They must change hands before spawn(), because the
    // script, running as the throwaway user, creates the bus file here and the pid file in
    // control/. lchown acts on a link itself, not on its target.
    for (const auto &entry : fs::recursive_directory_iterator(dir_.path()))
        lchown(entry.path().c_str(), user_->uid(), user_->gid());
    chown(dir_.path().c_str(), user_->uid(), user_->gid());

    // The session bus's address is written where the tests find it; PipeWire runs beside mutter.
    std::string script =
        "printf '%s' \"$DBUS_SESSION_BUS_ADDRESS\" > '" + bus_file_ + "' || exit 1\n";
    // PipeWire starts once, ahead of the loop, so it stays up when the test stops and restarts the
    // compositor.
    if (which_ == Compositor::MUTTER && options_.pipewire) script += "/usr/bin/pipewire &\n";
    // The compositor runs in a loop that ends when it exits, unless the test stopped it: then
    // the loop waits until the test lets it start again.
    script += "c='" + control_ +
              "'\n"
              "while :; do\n"
              "  \"$@\" & echo $! > \"$c/pid\"; wait $!; status=$?; rm -f \"$c/pid\"\n"
              "  if [ ! -e \"$c/stopped\" ]; then\n"
              "    echo \"zu: the compositor ended by itself (status $status)\"; exit 0\n"
              "  fi\n"
              "  while [ -e \"$c/stopped\" ]; do sleep 0.05; done\n"
              "done\n";
    // The last "sh" becomes $0 of the script, and the compositor command appended next becomes
    // "$@", so its arguments reach it without further quoting.
    std::vector<std::string> argv = {
        "/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), command.begin(), command.end());
    int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = spawn(argv, -1, log_fd, vars);
    if (log_fd >= 0) close(log_fd);
    if (pid_ < 0) {
        why_ = "fork failed";
        return;
    }
    ok_ = wait_ready(READY_TIMEOUT_MS);
}

// The order matters: userdel refuses an account that still has running processes, so they are
// killed and the session's child is reaped before user_ is reset.
WaylandSession::~WaylandSession() {
    if (user_ && user_->ok()) kill_user_processes();
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    user_.reset();
}

// Serves the first start and every restart. On a restart display_ and bus_ are already known, so
// the connection attempt decides.
bool WaylandSession::wait_ready(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // pid_ is the dbus-run-session process. It ends once the loop does, so a compositor that
        // fails at startup is reported at once instead of after the whole timeout. Clearing pid_
        // keeps the destructor from waiting for it again.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why_ = std::string(name()) + " did not start:" + tail(log());
            return false;
        }
        if (which_ == Compositor::SWAY && display_.empty()) {
            // sway picks the first free wayland-N itself.
            std::error_code ec;
            for (const auto &entry : fs::directory_iterator(runtime_dir_, ec)) {
                std::string n = entry.path().filename();
                // Takes "wayland-1" but not its lock file "wayland-1.lock", which the dot gives
                // away.
                if (n.rfind("wayland-", 0) == 0 && n.find('.') == std::string::npos) display_ = n;
            }
        }
        bus_ = TempDir::read(bus_file_);
        // The bus address is required too, since env() hands it to the programs started
        // afterwards.
        if (!display_.empty() && !bus_.empty() && can_connect(runtime_dir_ + "/" + display_))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why_ = std::string(name()) + " did not accept clients within " +
           std::to_string(timeout_ms / 1000) + " s:" + tail(log());
    return false;
}

// Every process of the throwaway user, which only this session's programs run as.
void WaylandSession::kill_user_processes() {
    // A process may fork while /proc is being read, so the scan repeats until a pass finds nobody
    // alive. With 20 ms between passes, the pauses add up to at most 2 s.
    for (int round = 0; round < 100; round++) {
        int alive = 0;
        DIR *proc = opendir("/proc");
        if (!proc) return;
        while (dirent *e = readdir(proc)) {
            // Names that are not numbers, such as "self" or "meminfo", give 0 and are skipped.
            pid_t pid = static_cast<pid_t>(atoi(e->d_name));
            if (pid <= 0) continue;
            std::ifstream status(std::string("/proc/") + e->d_name + "/status");
            std::string line;
            bool zombie = false, ours = false;
            while (std::getline(status, line)) {
                // A killed process stays in /proc as a zombie until its parent reaps it; counting
                // it as alive would keep the rounds going for nothing. In the Uid line the first
                // number, read from offset 4 on, is the real user id.
                if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
                if (line.rfind("Uid:", 0) == 0)
                    ours = atoi(line.c_str() + 4) == static_cast<int>(user_->uid());
            }
            if (ours && !zombie) {
                kill(pid, SIGKILL);
                alive++;
            }
        }
        closedir(proc);
        if (alive == 0) return;
        // Reaps the session's own child as soon as it is dead; pid_ = -1 then tells the destructor
        // there is nothing left to wait for.
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string WaylandSession::log() const {
    return TempDir::read(log_path_);
}

// spawn() passes this list, plus its extra variables, as the complete environment: a DISPLAY or
// bus address of the desktop running the test does not get through.
EnvList WaylandSession::env() const {
    return {{"HOME", dir_.file("home")},        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"XDG_RUNTIME_DIR", runtime_dir_},  {"WAYLAND_DISPLAY", display_},
            {"DBUS_SESSION_BUS_ADDRESS", bus_}, {"LANG", "C.UTF-8"}};
}

// A negative in_fd or out_fd means /dev/null, and standard error goes to the session log. The
// result is that of fork(), so a program that cannot be executed shows up only later, as an exit
// status.
pid_t WaylandSession::spawn(const std::vector<std::string> &argv, int in_fd, int out_fd,
                            const EnvList &extra) const {
    // setpriv replaces itself with the program, so the returned pid is the program's own. The
    // death signal has the kernel kill it when the test dies.
    std::vector<std::string> args = {"/usr/bin/setpriv", "--pdeathsig=KILL"};
    for (const std::string &a : user_->setpriv_args())
        args.push_back(a);
    args.insert(args.end(), argv.begin(), argv.end());
    EnvList vars = env();
    for (const auto &[name, value] : extra) {
        // The old entry is removed first, because with two entries of one name it would depend on
        // the program which one counts. An extra LANG=C thus replaces LANG=C.UTF-8.
        std::erase_if(vars, [&](const auto &v) { return v.first == name; });
        vars.emplace_back(name, value);
    }
    std::vector<std::string> env_text;
    for (const auto &[name, value] : vars)
        env_text.push_back(name + "=" + value);
    // These pointers refer into args and env_text, so neither may change from here until execve.
    // They are built before the fork to leave the child little to do.
    std::vector<char *> cargv, cenv;
    for (auto &a : args)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto &e : env_text)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int log_fd = open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        // A session of its own detaches the program from the test's terminal, so Ctrl-C there does
        // not reach it directly.
        setsid();
        int null_fd = open("/dev/null", O_RDWR);
        // dup2 drops the close-on-exec flag on the copy: the standard streams survive execve while
        // the original pipe and log descriptors close.
        dup2(in_fd >= 0 ? in_fd : null_fd, STDIN_FILENO);
        dup2(out_fd >= 0 ? out_fd : null_fd, STDOUT_FILENO);
        dup2(log_fd >= 0 ? log_fd : null_fd, STDERR_FILENO);
        if (chdir(dir_.path().c_str()) != 0) _exit(127);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    if (log_fd >= 0) close(log_fd);
    return pid;
}

WaylandSession::Output WaylandSession::run(const std::vector<std::string> &argv,
                                           const std::string &input, int timeout_ms) const {
    Output result;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return result;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return result;
    }
    pid_t pid = spawn(argv, in[0], out[1]);
    // The parent must give up its copies of the child's ends; while it held out[1], reading would
    // never meet the end of the stream.
    close(in[0]);
    close(out[1]);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
        // the program did not read its input; its status says the rest
    }
    // Closing the write end lets a program that reads its input to the end finish.
    close(in[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // A program that leaves a child behind holding the pipe (wl-copy serving its text) ends the
    // reading at its own exit.
    bool exited = false, eof = false;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        bool got = false;
        if (!eof) {
            pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buf[4096];
                ssize_t n = read(out[0], buf, sizeof buf);
                if (n > 0)
                    result.out.append(buf, static_cast<size_t>(n)), got = true;
                else
                    eof = true;
            }
        } else {
            // The output has ended but the program has not necessarily exited, so the loop goes on
            // only to collect its status.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
        // Output left in the pipe at exit is still collected: of 5000 bytes, one pass reads 4096
        // and the next 904, and the first pass without data ends the loop.
        if (exited && !got) break;
    }
    close(out[0]);
    // On timeout the program is killed and reaped; the caller gets the output read so far, with
    // status untouched.
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return result;
    }
    // As in a shell, an end by signal 9 is reported as 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::unique_ptr<ServerProcess> WaylandSession::start_server(const std::string &config_text,
                                                            const EnvList &extra) const {
    // The server runs as the session's user and the test's clients as another account, which
    // it would treat as a host to approve: approval is off, as for hosts the user approved.
    std::string conf = dir_.write("server.conf", config_text + "\n[security]\napproval = 0\n");
    chown(conf.c_str(), user_->uid(), user_->gid());
    ServerLaunch launch;
    // Because setpriv turns into the server, the pid, signals and exit status that ServerProcess
    // handles are the server's own.
    launch.binary = "/usr/bin/setpriv";
    launch.args = {"--pdeathsig=KILL"};
    for (const std::string &a : user_->setpriv_args())
        launch.args.push_back(a);
    launch.args.push_back(ZU_SERVER_BIN);
    launch.args.push_back(conf);
    // PATH stays the server harness's own, with its power stand-ins first.
    for (const auto &v : env())
        if (v.first != "PATH") launch.env.push_back(v);
    for (const auto &v : extra)
        launch.env.push_back(v);
    return std::make_unique<ServerProcess>(dir_, launch);
}

bool WaylandSession::stop_compositor() {
    std::string pid_file = control_ + "/pid";
    pid_t pid = static_cast<pid_t>(atoi(TempDir::read(pid_file).c_str()));
    // A missing or empty pid file reads as 0, and kill() with pid 0 would hit the test's own
    // process group.
    if (!ok_ || pid <= 0) return false;
    // The marker must exist before the kill. If the loop saw the compositor end without it, it
    // would take that for an exit of its own and close the whole session.
    dir_.write("control/stopped", "");
    kill(pid, SIGKILL);
    // The loop removes the pid file once it has reaped the compositor.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (access(pid_file.c_str(), F_OK) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool WaylandSession::start_compositor() {
    // The loop looks for the marker every 0.05 s and starts the same command again once it is
    // gone, on the same session bus.
    unlink((control_ + "/stopped").c_str());
    return wait_ready(READY_TIMEOUT_MS);
}
