// The server binary's start-up, its failures before the loop, and its stop by SIGINT.
#include "harness/server_process.h"
#include "harness/zuctl.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Index of the first line at or after `from` that ends with `text`, or -1.
int find_line(const std::vector<std::string> &lines, const std::string &text, int from = 0) {
    // A failed search gives -1, and passing that on as `from` gives -1 again. Calls can therefore
    // be chained, each starting at the previous result, and a single missing line makes every
    // later result -1.
    if (from < 0) return -1;
    for (int i = from; i < static_cast<int>(lines.size()); ++i) {
        const std::string &l = lines[i];
        // Comparing only the end of the line skips the timestamp, which differs on each run. The
        // size check has to come first, because the unsigned subtraction would wrap around for a
        // line shorter than the text and compare would throw.
        if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0)
            return i;
    }
    return -1;
}

// Copies the server binary into dir/sub and gives its path.
std::string copy_binary(const TempDir &dir, const std::string &sub) {
    // copy_file does not create missing directories, so the target directory has to exist first.
    fs::create_directories(dir.file(sub));
    std::string target = dir.file(sub + "/zu_server");
    fs::copy_file(ZU_SERVER_BIN, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all);
    return target;
}

// Resolves symbolic links so that a path can be compared with the one the server logs, for example
// when the temporary directory itself lies behind a link. If realpath fails, as it does for a file
// that does not exist, the path comes back unchanged.
std::string real(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// An empty argument drops the whole section, not just its value: listeners("", kCommand, kHttp)
// gives a text with [command] and [http] but no [session]. A case that needs a section with an
// empty listener leaves it out here and appends it by hand.
std::string listeners(const std::string &session, const std::string &command,
                      const std::string &http) {
    std::string text;
    if (!session.empty()) text += "[session]\nlistener = " + session + "\n";
    if (!command.empty()) text += "[command]\nlistener = " + command + "\n";
    if (!http.empty()) text += "[http]\nlistener = " + http + "\n";
    return text;
}

// The console has to be on because that output is what ServerProcess::log() returns. DEBUG is
// needed because "Starting server..." is logged at that level; at a higher one, the check that it
// is absent would prove nothing.
const char *kLogger = "[logger]\nlevel = DEBUG\nuse_console = 1\nuse_system_log = 0\n";

struct StartupFailure {
    const char *name;
    std::string config; // empty: start a copied binary without argument and without server.conf
    // When set, this names a file in the temporary directory that is passed instead of
    // server.conf. The file is not created, so the name stands for a missing configuration.
    std::string argument;
    const char *level;
    std::string message;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show a failing case by its
// name rather than as raw bytes.
void PrintTo(const StartupFailure &c, std::ostream *os) {
    *os << c.name;
}

class StartupFailureTest : public ::testing::TestWithParam<StartupFailure> {};

TEST_P(StartupFailureTest, LogsItsLineAndExitsWithOne) {
    const StartupFailure &c = GetParam();
    TempDir dir;
    ServerLaunch launch;
    if (c.config.empty()) {
        // A server.conf in the working directory must not be taken for one beside the binary.
        ServerPorts ports = free_server_ports();
        // This configuration is complete, so a server that wrongly picked it up would get past the
        // path lookup and miss the expected message.
        dir.write("server.conf", server_config_text(ports));
        launch.binary = copy_binary(dir, "bin");
    } else {
        launch.args = {dir.write("server.conf", c.config)};
    }
    // Replaces the argument set above: server.conf has been written by then, but the command line
    // no longer mentions it.
    if (!c.argument.empty()) launch.args = {dir.file(c.argument)};

    ServerProcess server(dir, launch);
    // The log is read only after the process has ended, so the checks on its last line see the
    // complete output.
    EXPECT_EQ(server.wait_exit(10s), 1);
    std::string log = server.log();
    EXPECT_TRUE(has_log_line(log, c.level, c.message)) << log;
    // The failing line is the last word of the process.
    std::vector<std::string> lines = log_lines(log);
    // Stops the test here on an empty log, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(c.message), std::string::npos) << log;
    EXPECT_EQ(log.find("Starting server..."), std::string::npos) << log;
}

// Fixed ports are enough for these cases, because each expects the process to exit before it logs
// that it is starting. Tests that keep a server running take free ports instead.
const std::string kSession = "127.0.0.1:45990";
const std::string kCommand = "127.0.0.1:45991";
const std::string kHttp = "127.0.0.1:45992";

// The rows cover three stages: the configuration file is not found, a listener is missing or empty
// (both FATAL), and a listener is present but is not a plain IPv4 address with a port (ERROR). An
// empty value counts as missing whether it is written as nothing or as a pair of quotes. The
// lambda turns the row's name into the test's name, so names must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailureTest,
    ::testing::Values(
        StartupFailure{"NoConfigBesideExecutable", "", "", "FATAL",
                       "Failed to resolve the path for the configuration file."},
        StartupFailure{"ArgumentNamesNoFile", std::string(kLogger), "missing.conf", "FATAL",
                       "Failed to resolve the path for the configuration file."},
        StartupFailure{"SessionMissing", kLogger + listeners("", kCommand, kHttp), "", "FATAL",
                       "Failed to resolve the session listen address."},
        StartupFailure{"CommandListenerEmpty",
                       kLogger + listeners(kSession, "", kHttp) + "[command]\nlistener =\n", "",
                       "FATAL", "Failed to resolve the command listen address."},
        StartupFailure{"HttpSectionMissing", kLogger + listeners(kSession, kCommand, ""), "",
                       "FATAL", "Failed to resolve the http listen address."},
        StartupFailure{"HttpListenerEmpty",
                       kLogger + listeners(kSession, kCommand, "") + "[http]\nlistener = \"\"\n",
                       "", "FATAL", "Failed to resolve the http listen address."},
        StartupFailure{"SessionIPv6InBrackets", kLogger + listeners("[::1]:45990", kCommand, kHttp),
                       "", "ERROR", "Failed to parse the session listen address '[::1]:45990'."},
        StartupFailure{"CommandIPv6InBrackets", kLogger + listeners(kSession, "[::1]:45991", kHttp),
                       "", "ERROR", "Failed to parse the command listen address '[::1]:45991'."},
        StartupFailure{"SessionHostName", kLogger + listeners("localhost:45990", kCommand, kHttp),
                       "", "ERROR",
                       "Failed to parse the session listen address 'localhost:45990'."},
        StartupFailure{"HttpHostName", kLogger + listeners(kSession, kCommand, "localhost:45992"),
                       "", "ERROR", "Failed to parse the http listen address 'localhost:45992'."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Lifecycle, SigintStopsTheLoopAndExitsWithZero) {
    TempDir dir;
    ServerPorts ports = free_server_ports();
    // The log file's directory and its parent do not exist yet.
    std::string log_file = dir.file("logs/deep/server.log");
    ServerProcess server(dir, server_config_text(ports, "DEBUG", "") +
                                  "[logger]\nfile = " + log_file + "\n");
    ASSERT_TRUE(server.wait_for_log("Server state changed: INIT -> INIT")) << server.log();
    ASSERT_EQ(server.stop(), 0) << server.log();

    std::string log = server.log();
    std::vector<std::string> lines = log_lines(log);
    // Each search below starts at the line the one before it found, which checks the order as well
    // as the presence of the lines.
    int started =
        find_line(lines, "[INFO] Server starting with config file: " + real(server.config_path()));
    int starting = find_line(lines, "[DEBUG] Starting server...", started);
    int init = find_line(lines, "[DEBUG] Server state changed: INIT -> INIT", starting);
    int stopping = find_line(lines, "[DEBUG] Stopping...", init);
    // Only the end of the line is given, so the state the server leaves is not checked here.
    int state_stopping = find_line(lines, " -> STOPPING", stopping);
    int stopped = find_line(lines, "[DEBUG] Stopped", state_stopping);
    int state_stopped =
        find_line(lines, "[INFO] Server state changed: STOPPING -> STOPPED", stopped);
    // Found in this order, and every line in the line format.
    EXPECT_EQ(started, 0) << log;
    // A gap anywhere in the chain ends up as -1 here, so this one check covers all the searches
    // after the first.
    EXPECT_GE(state_stopped, 0) << log;
    for (const std::string &l : lines)
        EXPECT_TRUE(parse_log_line(l, nullptr, nullptr)) << l;

    // The file got the same lines as the console, in the directory created for it.
    ASSERT_TRUE(fs::is_directory(dir.file("logs/deep")));
    std::string file_log = TempDir::read(log_file);
    for (const char *text : {"Starting server...", "Stopping...", "Stopped",
                             "Server state changed: STOPPING -> STOPPED"})
        EXPECT_NE(file_log.find(text), std::string::npos) << text << "\n" << file_log;
}

TEST(Lifecycle, WithoutArgumentReadsServerConfBesideTheExecutable) {
    TempDir dir;
    ServerPorts ports = free_server_ports();
    ServerLaunch launch;
    launch.binary = copy_binary(dir, "app");
    std::string conf = dir.write("app/server.conf", server_config_text(ports));
    // The server starts in a directory that holds no server.conf, so the file it reports can only
    // have been found through the location of the binary.
    fs::create_directories(dir.file("elsewhere"));
    launch.cwd = dir.file("elsewhere");

    ServerProcess server(dir, launch);
    EXPECT_TRUE(server.wait_for_log("Server starting with config file: " + real(conf)))
        << server.log();
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// The level is matched exactly and the switches are read as integers: "debug" keeps INFO and
// "true" switches the console off.
TEST(Lifecycle, LoggerSettingsAreReadLiterally) {
    TempDir dir;
    ServerPorts ports = free_server_ports();
    std::string log_file = dir.file("server.log");
    // Written out by hand because the [logger] values are themselves under test; kLogger would set
    // the usual ones.
    std::string text =
        "[logger]\nlevel = debug\nuse_console = true\nuse_system_log = 0\nfile = " + log_file +
        "\n" +
        listeners("127.0.0.1:" + std::to_string(ports.session),
                  "127.0.0.1:" + std::to_string(ports.command),
                  "127.0.0.1:" + std::to_string(ports.http));
    ServerProcess server(dir, text);
    // There is no wait for a log line first: with the console off, log() stays empty and such a
    // wait could only time out.
    ASSERT_EQ(server.stop(), 0) << server.log();
    EXPECT_EQ(server.log(), "");
    std::string file_log = TempDir::read(log_file);
    // Finding an INFO line shows that the file is being written, so the missing DEBUG lines below
    // are due to the level and not to an empty file.
    EXPECT_TRUE(has_log_line(file_log, "INFO", "Server state changed: STOPPING -> STOPPED"))
        << file_log;
    EXPECT_EQ(file_log.find("[DEBUG]"), std::string::npos) << file_log;
}

// A second start in the same user session finds the running server before it touches anything:
// the running one keeps its admin token (zuctl still approves through it) and its configuration.
TEST(Lifecycle, SecondStartLeavesTheRunningServerAlone) {
    TempDir dir;
    ServerPorts ports = free_server_ports();
    ServerProcess first(dir, server_config_text(ports));
    // The token file is read only after the server has logged writing it; an earlier read could
    // find it missing or incomplete.
    ASSERT_TRUE(first.wait_for_log("Admin token written")) << first.log();
    std::string token = TempDir::read(runtime_dir(dir) + "/zu_server/admin-token");
    ASSERT_FALSE(token.empty());
    std::string config_before = TempDir::read(first.config_path());

    // The same ports (what a second ./scripts/run gives) and free ones: both refused alike.
    for (ServerPorts second_ports : {ports, free_server_ports()}) {
        ServerLaunch launch;
        // A separate file name keeps the first server's configuration untouched by the test
        // itself, so the comparison after the loop shows only what the second start did.
        launch.args = {dir.write("second.conf", server_config_text(second_ports))};
        ServerProcess second(dir, launch);
        // This exit code differs from the 1 of the start-up failures above, which tells a refused
        // second start from a bad configuration.
        EXPECT_EQ(second.wait_exit(), 3) << second.log();
        EXPECT_NE(second.log().find("another zu_server (PID " + std::to_string(first.pid()) +
                                    ") is running"),
                  std::string::npos)
            << second.log();
        EXPECT_EQ(second.log().find("Admin token"), std::string::npos) << second.log();
    }
    EXPECT_EQ(TempDir::read(runtime_dir(dir) + "/zu_server/admin-token"), token);
    EXPECT_EQ(TempDir::read(first.config_path()), config_before);

    ZuctlRun approve =
        zuctl(dir, "clients approve 10.9.8.7 --http 127.0.0.1:" + std::to_string(ports.http));
    EXPECT_EQ(approve.status, 0) << approve.out << approve.err;
    EXPECT_TRUE(first.wait_for_log("Client 10.9.8.7 approved")) << first.log();
    ASSERT_EQ(first.stop(), 0) << first.log();

    // Once the first has stopped, the next start is the server.
    ServerProcess next(dir, server_config_text(free_server_ports()));
    EXPECT_TRUE(next.wait_for_log("Admin token written")) << next.log();
    // A changed token proves that this start wrote its own, since the file at this path could
    // otherwise be left over from the first server.
    EXPECT_NE(TempDir::read(runtime_dir(dir) + "/zu_server/admin-token"), token);
    EXPECT_EQ(next.stop(), 0) << next.log();
}

} // namespace

namespace {

// The helpers every end-to-end test reads the log with.
TEST(Harness, LogLineHelpers) {
    std::string level, message;
    // Only the first two bracketed fields are taken as time and level; later brackets belong to
    // the message.
    EXPECT_TRUE(parse_log_line("[2024-01-02 03:04:05] [WARN] a [b] c", &level, &message));
    EXPECT_EQ(level, "WARN");
    EXPECT_EQ(message, "a [b] c");
    EXPECT_TRUE(parse_log_line("[2024-01-02 03:04:05] [INFO] ", nullptr, &message));
    EXPECT_EQ(message, "");
    // Each text breaks one rule: nothing at all, a level without brackets, an empty level, a
    // one-digit month, a lower-case level, and text before the timestamp.
    for (const char *bad : {"", "[2024-01-02 03:04:05] INFO x", "[2024-01-02 03:04:05] [] x",
                            "[2024-1-02 03:04:05] [INFO] x", "[2024-01-02 03:04:05] [info] x",
                            "x [2024-01-02 03:04:05] [INFO] x"})
        EXPECT_FALSE(parse_log_line(bad, nullptr, nullptr)) << bad;

    const std::string log = "[2024-01-02 03:04:05] [INFO] one\n[2024-01-02 03:04:06] [DEBUG] two\n";
    EXPECT_TRUE(has_log_line(log, "DEBUG", "two"));
    // Level and message have to match on the same line, and the message as a whole: "on" does not
    // match "one".
    EXPECT_FALSE(has_log_line(log, "INFO", "two"));
    EXPECT_FALSE(has_log_line(log, "INFO", "on"));
    // The anchors apply to each line, as the match is on the second one, and a pattern cannot
    // reach across a line break.
    EXPECT_TRUE(matches_regex(log, "^\\[[0-9-]+ [0-9:]+\\] \\[DEBUG\\] two$"));
    EXPECT_FALSE(matches_regex(log, "one.*two"));
}

} // namespace
