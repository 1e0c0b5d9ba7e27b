#include "harness/server_process.h"

#include "harness/netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <netinet/in.h>
#include <regex.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

// Binds a socket of this type to 127.0.0.1 port 0 and gives the socket and the port it got.
// A process that starts servers moves, before main, into a network namespace of its own when it
// may (as root): the servers' fixed discovery port then never meets another test's server or a
// real one, nothing they answer leaves the machine, and a veth pair with fixed addresses gives
// them a known MAC list. Without the right to do so, tests run in the host's namespace.
static const bool g_private_netns = [] {
    std::string why;
    if (!enter_private_netns(&why)) return false;
    netns_run("ip link add zut0 address 02:00:00:00:00:01 type veth peer name zut1 address "
              "02:00:00:00:00:02");
    return true;
}();

bool in_private_netns() { return g_private_netns; }

static int bind_any_port(int type, uint16_t *port) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

static uint16_t free_port(int type) {
    uint16_t port = 0;
    int fd = bind_any_port(type, &port);
    if (fd < 0) ADD_FAILURE() << "no free port: " << strerror(errno);
    else close(fd);
    return port;
}

std::string runtime_dir(const TempDir &dir) {
    std::string path = dir.file("run");
    mkdir(path.c_str(), 0700);
    return path;
}

uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }
uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

ServerPorts free_server_ports() {
    ServerPorts ports{};
    // Both TCP sockets stay bound until both ports are known, so they differ.
    int session = bind_any_port(SOCK_STREAM, &ports.session);
    int http = bind_any_port(SOCK_STREAM, &ports.http);
    if (session < 0 || http < 0) ADD_FAILURE() << "no free port: " << strerror(errno);
    if (session >= 0) close(session);
    if (http >= 0) close(http);
    ports.command = free_udp_port();
    return ports;
}

std::string server_config_text(const ServerPorts &ports, const std::string &level,
                               const std::string &extra) {
    std::string text = "[logger]\nlevel = " + level +
                       "\nuse_console = 1\nuse_system_log = 0\n\n"
                       "[session]\nlistener = 127.0.0.1:" +
                       std::to_string(ports.session) +
                       "\n\n[command]\nlistener = 127.0.0.1:" + std::to_string(ports.command) +
                       "\n\n[http]\nlistener = 127.0.0.1:" + std::to_string(ports.http) + "\n";
    if (!extra.empty()) text += "\n" + extra;
    return text;
}

ServerProcess::ServerProcess(const TempDir &dir, const std::string &config_text,
                             std::vector<std::pair<std::string, std::string>> env) {
    ServerLaunch l;
    l.args = {dir.write("server.conf", config_text)};
    l.env = std::move(env);
    launch(dir, l);
    config_path_ = l.args[0];
}

ServerProcess::ServerProcess(const TempDir &dir, const ServerLaunch &l) { launch(dir, l); }

// Whatever a test sends, a server under test never powers the machine off: the commands it would
// fall back to are stand-ins, first on its PATH, that only append their arguments to
// power-commands.log in the test's directory and fail. A test that sets PATH itself (the power
// tests, with stand-ins of their own) replaces this one.
static void put_power_stand_ins_first(const TempDir &dir,
                                      std::vector<std::pair<std::string, std::string>> *vars) {
    const std::string record = dir.file("power-commands.log");
    for (const char *name : {"shutdown", "systemctl", "poweroff", "reboot", "halt", "pmset"}) {
        std::string path = dir.write(std::string("power-stand-ins/") + name,
                                     "#!/bin/sh\necho \"" + std::string(name) + " $*\" >> '" +
                                         record + "'\nexit 1\n");
        chmod(path.c_str(), 0755);
    }
    std::string path = dir.file("power-stand-ins");
    for (auto &[name, value] : *vars) {
        if (name != "PATH") continue;
        value = path + ":" + value;
        return;
    }
    vars->emplace_back("PATH", path + ":/usr/sbin:/usr/bin:/sbin:/bin");
}

void ServerProcess::launch(const TempDir &dir, const ServerLaunch &l) {
    log_path_ = dir.file("server.out");
    power_record_ = dir.file("power-commands.log");
    std::string cwd = l.cwd.empty() ? dir.path() : l.cwd;

    // The environment of the child: ours without the desktop and XDG_CONFIG_HOME, HOME in the
    // test's directory, then the additions. Built before fork: the child only calls
    // async-signal-safe functions.
    std::vector<std::pair<std::string, std::string>> vars;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string name = entry.substr(0, eq);
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "HOME" ||
            name == "XDG_RUNTIME_DIR" || name == "DBUS_SESSION_BUS_ADDRESS" ||
            name == "XDG_CONFIG_HOME")
            continue;
        vars.emplace_back(name, entry.substr(eq + 1));
    }
    vars.emplace_back("HOME", dir.path());
    vars.emplace_back("XDG_RUNTIME_DIR", runtime_dir(dir));
    put_power_stand_ins_first(dir, &vars);
    for (const auto &[name, value] : l.env) {
        std::erase_if(vars, [&](const auto &v) { return v.first == name; });
        vars.emplace_back(name, value);
    }
    std::vector<std::string> env_text;
    for (const auto &[name, value] : vars) env_text.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (auto &s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> arg_text = {l.binary};
    arg_text.insert(arg_text.end(), l.args.begin(), l.args.end());
    std::vector<char *> argv;
    for (auto &s : arg_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    rlimit files{l.max_files, l.max_files};
    int out = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ADD_FAILURE() << "cannot create " << log_path_ << ": " << strerror(errno);
        return;
    }
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        // A shell may have started the test with SIGINT ignored; the server gets the default.
        signal(SIGINT, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (files.rlim_cur > 0 && setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(125);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out);
    if (pid_ < 0) ADD_FAILURE() << "fork failed: " << strerror(errno);
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    if (!power_record_.empty() && access(power_record_.c_str(), F_OK) == 0)
        ADD_FAILURE() << "the server under test tried to run a power command: "
                      << TempDir::read(power_record_);
}

std::string ServerProcess::log() const { return TempDir::read(log_path_); }

// Polls the log until match() finds what it wants, the process ended, or the time is up.
template <typename Match>
static bool poll_log(const ServerProcess &server, pid_t pid, std::chrono::milliseconds timeout,
                     size_t from, Match match) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Whether it still ran is taken before the read, so its last words are not missed.
        siginfo_t info{};
        bool alive = pid > 0 && waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                     info.si_pid == 0;
        std::string text = server.log();
        if (text.size() > from && match(std::string_view(text).substr(from))) return true;
        if (!alive || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

bool ServerProcess::wait_for_log(const std::string &needle, std::chrono::milliseconds timeout,
                                 size_t from) const {
    return poll_log(*this, status_ < 0 ? pid_ : -1, timeout, from, [&](std::string_view text) {
        return text.find(needle) != std::string_view::npos;
    });
}

bool ServerProcess::wait_for_log_regex(const std::string &pattern,
                                       std::chrono::milliseconds timeout, size_t from) const {
    return poll_log(*this, status_ < 0 ? pid_ : -1, timeout, from, [&](std::string_view text) {
        return matches_regex(std::string(text), pattern);
    });
}

bool ServerProcess::running() {
    if (pid_ <= 0 || status_ >= 0) return false;
    return wait_exit(0ms) < 0;
}

// Whether the process has a handler for the signal (the SigCgt mask of /proc/PID/status).
static bool catches_signal(pid_t pid, int sig) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (sig - 1)) & 1ULL;
    }
    return false;
}

bool ServerProcess::interrupt(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || status_ >= 0) return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!catches_signal(pid_, SIGINT)) {
        if (!running() || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return kill(pid_, SIGINT) == 0;
}

int ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (status_ >= 0) return status_;
    if (pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(5ms);
    }
}

int ServerProcess::stop(std::chrono::milliseconds timeout) {
    if (!interrupt(timeout)) return -1;
    return wait_exit(timeout);
}

long process_rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold spaces: state is
    // field 3, utime and stime are fields 14 and 15.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<std::string> log_lines(const std::string &log) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        lines.push_back(log.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool parse_log_line(const std::string &line, std::string *level, std::string *message) {
    // d: a digit; every other character of the stamp stands for itself.
    static const char stamp[] = "[dddd-dd-dd dd:dd:dd] [";
    constexpr size_t n = sizeof stamp - 1;
    if (line.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        bool ok = stamp[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == stamp[i];
        if (!ok) return false;
    }
    size_t close = line.find("] ", n);
    if (close == std::string::npos || close == n) return false;
    for (size_t i = n; i < close; ++i)
        if (line[i] < 'A' || line[i] > 'Z') return false;
    if (level) *level = line.substr(n, close - n);
    if (message) *message = line.substr(close + 2);
    return true;
}

int count_log_lines(const std::string &log, const std::string &level, const std::string &text) {
    int n = 0;
    for (const std::string &line : log_lines(log)) {
        std::string l, message;
        n += parse_log_line(line, &l, &message) && l == level &&
             message.find(text) != std::string::npos;
    }
    return n;
}

bool has_log_line(const std::string &log, const std::string &level, const std::string &message) {
    std::string l, m;
    for (const std::string &line : log_lines(log))
        if (parse_log_line(line, &l, &m) && l == level && m == message) return true;
    return false;
}

bool matches_regex(const std::string &text, const std::string &pattern) {
    regex_t re;
    int rc = regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NEWLINE | REG_NOSUB);
    if (rc != 0) {
        char why[256];
        regerror(rc, &re, why, sizeof why);
        ADD_FAILURE() << "bad pattern " << pattern << ": " << why;
        return false;
    }
    bool found = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return found;
}

void ServerTest::start(const std::string &ready, const std::string &level,
                       std::vector<std::pair<std::string, std::string>> env) {
    server_ = std::make_unique<ServerProcess>(dir_, server_config_text(ports_, level), env);
    ASSERT_TRUE(server_->wait_for_log(ready)) << server_->log();
}

void ServerTest::TearDown() {
    if (server_) {
        EXPECT_EQ(server_->stop(), 0) << server_->log();
    }
}

void DiscoveryTest::SetUp() {
    std::string why;
    if (!enter_private_netns(&why)) GTEST_SKIP() << why;
    ports_.session = 8000; // nothing else lives in this namespace
}

void DiscoveryTest::start() {
    ServerTest::start("Discovery server listening on port 45101");
}
