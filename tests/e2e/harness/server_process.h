// The real zu_server binary as a child process of an end-to-end test.
//
//   TempDir dir;
//   ServerPorts ports = free_server_ports();
//   ServerProcess server(dir, server_config_text(ports));   // writes dir/server.conf, starts
//   ASSERT_TRUE(server.wait_for_log("Server state changed: INIT -> INIT"));
//   ... talk to 127.0.0.1:ports.session ...
//   EXPECT_EQ(server.stop(), 0);                             // SIGINT, wait, exit status
//   EXPECT_NE(server.log().find("Stopped"), std::string::npos);
//
// Standard output and standard error of the child go to one file in the test's directory. The
// child inherits the test's environment without DISPLAY, WAYLAND_DISPLAY and
// DBUS_SESSION_BUS_ADDRESS (a test never reaches the desktop it runs on) nor XDG_CONFIG_HOME,
// with HOME set to the test's directory and XDG_RUNTIME_DIR to runtime_dir(dir), where the admin
// token goes;
// ServerLaunch::env adds or overrides variables (DISPLAY of a private Xvfb, TW_DISPLAY_SCALE, PATH,
// ...). The child is killed when the test process dies, and by the destructor when it still runs.
#pragma once

#include "harness/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

// The runtime directory of servers started in `dir` (made on first use, mode 0700): dir/run.
std::string runtime_dir(const TempDir &dir);

// A port on 127.0.0.1 that nobody listens on at the moment of the call.
uint16_t free_tcp_port();
uint16_t free_udp_port();

// Ports for one server: session (TCP), command (UDP) and HTTP (TCP), the two TCP ports distinct.
struct ServerPorts {
    uint16_t session;
    uint16_t command;
    uint16_t http;
};
ServerPorts free_server_ports();

// A configuration with the three listeners on 127.0.0.1 at these ports, the logger at `level` on
// standard output only (no file, no syslog), and `extra` appended as it is (further sections).
std::string server_config_text(const ServerPorts &ports, const std::string &level = "DEBUG",
                               const std::string &extra = "");

struct ServerLaunch {
    std::string binary = ZU_SERVER_BIN;
    std::vector<std::string> args; // after the program name; usually the configuration path
    std::vector<std::pair<std::string, std::string>> env; // added to or overriding the environment
    std::string cwd;                                      // empty: the test's directory
    unsigned long max_files = 0; // RLIMIT_NOFILE of the child; 0: inherited
};

class ServerProcess {
  public:
    // Writes config_text into dir/server.conf and starts the server with that path as argument.
    ServerProcess(const TempDir &dir, const std::string &config_text,
                  std::vector<std::pair<std::string, std::string>> env = {});
    // Starts exactly what launch says (no argument, a copied binary, another working directory).
    ServerProcess(const TempDir &dir, const ServerLaunch &launch);
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    pid_t pid() const { return pid_; }
    const std::string &config_path() const { return config_path_; } // empty for a ServerLaunch
    const std::string &log_path() const { return log_path_; }

    // Everything the child wrote so far.
    std::string log() const;
    // Waits until the log holds `needle` at or after byte offset `from`; false on timeout or when
    // the process ended without writing it.
    bool wait_for_log(const std::string &needle, std::chrono::milliseconds timeout = 10s,
                      size_t from = 0) const;
    // The same with a POSIX extended regular expression (see matches_regex).
    bool wait_for_log_regex(const std::string &pattern, std::chrono::milliseconds timeout = 10s,
                            size_t from = 0) const;

    // Whether the child still runs (not yet exited).
    bool running();
    // Sends SIGINT once the server has installed its SIGINT handler (before that the signal
    // would kill it); false when the handler did not appear within the timeout.
    bool interrupt(std::chrono::milliseconds timeout = 10s);
    // Waits for the exit: the exit status 0..255, 128 + signal number when a signal ended it,
    // -1 on timeout (the child then still runs).
    int wait_exit(std::chrono::milliseconds timeout = 10s);
    // interrupt() and wait_exit(); -1 when either fails.
    int stop(std::chrono::milliseconds timeout = 10s);

  private:
    void launch(const TempDir &dir, const ServerLaunch &launch);

    pid_t pid_ = -1;
    int status_ = -1; // exit status once reaped
    std::string config_path_;
    std::string log_path_;
    std::string power_record_; // written by the power stand-ins; must stay absent
};

// Resident memory of a running process in KiB (VmRSS), or -1.
long process_rss_kib(pid_t pid);
// User and system CPU time a process has used so far, in seconds, or -1.
double process_cpu_seconds(pid_t pid);

// The lines of a log, without their line feeds.
std::vector<std::string> log_lines(const std::string &log);

// Splits a line "[YYYY-MM-DD HH:MM:SS] [LEVEL] message" (without its line feed); false when the
// line is not in that form.
bool parse_log_line(const std::string &line, std::string *level, std::string *message);
// How many lines of the log are in that form with exactly this level and a message holding
// `text` (any message: empty text).
int count_log_lines(const std::string &log, const std::string &level, const std::string &text);
// Whether some line of the log is in that form with exactly this level and message.
bool has_log_line(const std::string &log, const std::string &level, const std::string &message);
// Searches text for a POSIX extended regular expression ([0-9], not \d); ^ and $ match at line
// starts and ends and . never crosses a line feed. An invalid pattern fails the test.
bool matches_regex(const std::string &text, const std::string &pattern);

// Whether this test process runs in a network namespace of its own (see server_process.cpp).
bool in_private_netns();

// A test with a server of its own on free loopback ports. start() writes the configuration and
// waits until the log holds `ready`; at the end the server must stop cleanly, unless the test
// has let it go (server_.reset()).
class ServerTest : public ::testing::Test {
  protected:
    void start(const std::string &ready, const std::string &level = "DEBUG",
               std::vector<std::pair<std::string, std::string>> env = {});
    void TearDown() override;

    TempDir dir_;
    ServerPorts ports_ = free_server_ports();
    std::unique_ptr<ServerProcess> server_;
};

// A server in a network namespace of the test's own, where the fixed discovery port is free and
// the session port is 8000; skipped where no namespace can be made.
class DiscoveryTest : public ServerTest {
  protected:
    void SetUp() override;
    // Starts the server and waits for its discovery responder.
    void start();
};
