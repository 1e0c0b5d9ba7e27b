// The server as a Linux user runs it: which configuration it reads without an argument, its
// command line, how it names a listener it cannot set up, what it says when no desktop can be
// driven, the lines for clients coming and going, and listeners without a fixed port.
#include "harness/http_client.h"
#include "harness/server_process.h"
#include "harness/wire.h"
#include "harness/zuctl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs the real server binary as a child process in a temporary directory made for each case, and
// judges it by exit status, log text and what it answers over TCP, UDP and HTTP. A case writes its
// configuration first, launches the server, then waits for a log line before it connects, because
// that line is the sign that a listener is up. Ports come from free_server_ports() or are read
// back out of the log. Where a case ends with stop(), it expects status 0, so an unclean shutdown
// fails it too.
constexpr uint32_t DISCOVER_TYPE = 7;
// Too large for 16 bits, so MessagePack writes it as ce and four bytes: ce 4b 42 4d 43.
constexpr uint32_t DISCOVER_MAGIC = 0x4B424D43;

// Resolves symbolic links, so that a temporary directory reached through a link still compares
// equal to a resolved path in the log. A path that realpath cannot resolve, such as one that does
// not exist, comes back unchanged.
std::string real(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The number after `prefix` in the log ("...listening on 127.0.0.1:" -> the port), or -1.
long number_after(const std::string &log, const std::string &prefix) {
    // Only the first occurrence counts, so the prefix has to be specific enough to name one
    // listener.
    size_t at = log.find(prefix);
    if (at == std::string::npos) return -1;
    // strtol stops at the first character that is no digit, here the end of the log line. A prefix
    // without a number after it gives 0, so the callers' check for more than 0 covers that and the
    // -1 above.
    return strtol(log.c_str() + at + prefix.size(), nullptr, 10);
}

// An installation in the test's directory: inst/bin/zu_server, with the places the search looks
// at filled on demand.
struct SearchCase {
    const char *name;
    bool user_file;      // $XDG_CONFIG_HOME/zu_server/server.conf
    bool home_file;      // $HOME/.config/zu_server/server.conf
    bool installed_file; // inst/share/zu_server/server.conf
    bool beside_file;    // inst/bin/server.conf
    const char *xdg;     // XDG_CONFIG_HOME relative to the test's directory; null: unset
    const char *given;   // --config argument; null: none
    const char *expect;  // the file read, relative to the test's directory
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SearchCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const SearchCase &c, std::ostream *os) {
    *os << c.name;
}

class ConfigSearchTest : public ::testing::TestWithParam<SearchCase> {};

// Fills the places the case asks for with the same text, so the contents cannot tell which file
// was read: only the path in the server's start line does.
TEST_P(ConfigSearchTest, ReadsTheFirstPlaceThatHasOne) {
    const SearchCase &c = GetParam();
    TempDir dir;
    std::string text = server_config_text(free_server_ports());
    fs::create_directories(dir.file("inst/bin"));
    // The binary is copied, not run from the build tree, so that the places relative to the
    // executable, inst/share and inst/bin, lie inside the test's directory and hold only what the
    // case puts there.
    fs::copy_file(ZU_SERVER_BIN, dir.file("inst/bin/zu_server"));
    if (c.user_file) dir.write("xdg/zu_server/server.conf", text);
    if (c.home_file) dir.write("home/.config/zu_server/server.conf", text);
    if (c.installed_file) dir.write("inst/share/zu_server/server.conf", text);
    if (c.beside_file) dir.write("inst/bin/server.conf", text);
    if (c.given) dir.write(c.given, text);
    // The home folder exists in each case, with or without a configuration in it.
    fs::create_directories(dir.file("home"));

    ServerLaunch launch;
    launch.binary = dir.file("inst/bin/zu_server");
    launch.env = {{"HOME", dir.file("home")}};
    // A leading slash marks a value to be made absolute: "/xdg" becomes the test directory's path
    // plus "/xdg". Without the slash, "xdg" is passed as it stands, which is the relative value
    // that the server has to ignore.
    if (c.xdg)
        launch.env.emplace_back("XDG_CONFIG_HOME", c.xdg[0] == '/' ? dir.path() + c.xdg : c.xdg);
    if (c.given) launch.args = {"--config", dir.file(c.given)};
    ServerProcess server(dir, launch);
    std::string expect = real(dir.file(c.expect));
    EXPECT_TRUE(server.wait_for_log("Server starting with config file: " + expect)) << server.log();
    EXPECT_EQ(server.stop(), 0) << server.log();

    // The installed default is copied to the user's folder (whose file is then the one read),
    // and only then.
    bool copied = c.installed_file && !c.user_file && !c.home_file && !c.given;
    // Compares both ways: the copy must be logged when it is due and must not be logged otherwise.
    // XdgFileFirst also has an installed file, but its user file makes `copied` false.
    EXPECT_EQ(server.log().find("Copied the installed configuration") != std::string::npos, copied)
        << server.log();
    if (copied) {
        EXPECT_EQ(TempDir::read(expect), text);
    }
    // With no user file and no copy due, the search must leave no trace: merely looking in the XDG
    // folder may not create it.
    if (!c.user_file && !copied) {
        EXPECT_FALSE(fs::exists(dir.file("xdg")));
    }
}

// The rows walk down the search order. Each place is tested with the later ones also present, so a
// wrong order shows up as a wrong path; the last row puts --config on top of all four files. The
// lambda turns the case name into the test name, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Places, ConfigSearchTest,
    ::testing::Values(SearchCase{"XdgFileFirst", true, true, true, true, "/xdg", nullptr,
                                 "xdg/zu_server/server.conf"},
                      SearchCase{"HomeConfigWithoutXdg", false, true, true, true, nullptr, nullptr,
                                 "home/.config/zu_server/server.conf"},
                      SearchCase{"RelativeXdgIsIgnored", false, true, true, true, "xdg", nullptr,
                                 "home/.config/zu_server/server.conf"},
                      SearchCase{"InstalledDefaultCopiedToTheUserFolder", false, false, true, true,
                                 "/xdg", nullptr, "xdg/zu_server/server.conf"},
                      SearchCase{"BesideTheExecutableLast", false, false, false, true, "/xdg",
                                 nullptr, "inst/bin/server.conf"},
                      SearchCase{"ConfigOptionWins", true, true, true, true, "/xdg", "other.conf",
                                 "other.conf"}),
    [](const auto &info) { return std::string(info.param.name); });

// A request for information ends with status 0 and wrong usage with 2. The cases supply no
// configuration, since the arguments alone decide the outcome.
TEST(CommandLine, HelpVersionAndWrongUsage) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string pattern; // in the output
    } cases[] = {
        {{"--version"}, 0, "^zu_server [0-9]+\\.[0-9]+\\.[0-9]+$"},
        {{"--help"}, 0, "^usage: zu_server \\[--config PATH \\| PATH\\]$"},
        {{"--bogus"}, 2, "^zu_server: unknown option '--bogus'$"},
        {{"--config"}, 2, "^zu_server: --config needs a path$"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        ServerLaunch launch;
        launch.args = c.args;
        ServerProcess server(dir, launch);
        EXPECT_EQ(server.wait_exit(10s), c.status) << c.args[0];
        EXPECT_TRUE(matches_regex(server.log(), c.pattern)) << c.args[0] << ": " << server.log();
        // The process has to end before it gets as far as starting a server.
        EXPECT_EQ(server.log().find("Server starting"), std::string::npos) << server.log();
    }
}

// A socket that holds 127.0.0.1:port (TCP listening, or UDP) while it lives.
struct PortHolder {
    PortHolder(int type, uint16_t port) {
        fd = socket(AF_INET, type, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The order matters: bind is tried only on a valid descriptor and listen only after bind
        // worked. A UDP socket has no listen step, so for it a successful bind is enough.
        ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
             (type != SOCK_STREAM || listen(fd, 1) == 0);
    }
    ~PortHolder() {
        if (fd >= 0) close(fd);
    }
    int fd = -1;
    bool ok = false;
};

TEST(Listeners, ATakenPortIsNamedWithItsListenerAndReason) {
    for (const char *which : {"session", "command", "HTTP"}) {
        TempDir dir;
        ServerPorts ports = free_server_ports();
        std::string name = which;
        uint16_t port = name == "session"   ? ports.session
                        : name == "command" ? ports.command
                                            : ports.http;
        // TCP and UDP ports are separate spaces, so the holder must use the listener's own
        // protocol. A TCP socket on the command port's number would leave the UDP port free and
        // the server would start.
        PortHolder holder(name == "command" ? SOCK_DGRAM : SOCK_STREAM, port);
        ASSERT_TRUE(holder.ok);
        ServerProcess server(dir, server_config_text(ports));
        // An exit status keeps only the low 8 bits, so a process that ends with -1 is seen as 255.
        EXPECT_EQ(server.wait_exit(10s), 255) << server.log();
        EXPECT_TRUE(has_log_line(server.log(), "ERROR",
                                 "Failed to bind the " + name + " listener 127.0.0.1:" +
                                     std::to_string(port) + ": Address already in use"))
            << server.log();
        // Nothing after it reads as another cause.
        EXPECT_EQ(server.log().find("HTTP server stopped."), std::string::npos) << server.log();
    }
}

// Listeners without a port get one from the system; the start names it, and the AUTHORIZE and
// DISCOVER answers (and zuctl, asking the command port) give that one, not 0.
TEST(Listeners, WithoutAPortTheBoundPortIsAnnounced) {
    TempDir dir;
    ServerPorts ports = free_server_ports();
    std::string text = server_config_text(ports, "INFO");
    for (uint16_t p : {ports.session, ports.command}) {
        std::string with_port = "127.0.0.1:" + std::to_string(p) + "\n";
        text.replace(text.find(with_port), with_port.size(), "127.0.0.1\n");
    }
    ServerProcess server(dir, text);
    // The HTTP listener's line is the one waited for; the session and command ports are then read
    // from the log without another wait, so their lines have to come before it.
    ASSERT_TRUE(server.wait_for_log("HTTP server listening on")) << server.log();
    long session = number_after(server.log(), "[INFO] Session server listening on 127.0.0.1:");
    long command = number_after(server.log(), "[INFO] Command server listening on 127.0.0.1:");
    ASSERT_GT(session, 0) << server.log();
    ASSERT_GT(command, 0) << server.log();

    SessionPeer peer(static_cast<uint16_t>(session));
    // The request is framed by hand because the test needs the body of the answer, where the ports
    // stand.
    ASSERT_TRUE(peer.send(frame(0, 10, 1, 0, mp_array({mp_uint(1), mp_uint(2)}))));
    std::optional<std::string> answer = peer.read_frame();
    ASSERT_TRUE(answer) << server.log();
    MpValue body = mp_decode(parse_frame(*answer)->body);
    // Must stop the test here, as items[3] and items[4] below are read without a bounds check.
    ASSERT_GE(body.items.size(), 5u);
    EXPECT_EQ(body.items[3].u, static_cast<uint64_t>(session));
    EXPECT_EQ(body.items[4].u, static_cast<uint64_t>(command));

    UdpPeer udp;
    ASSERT_TRUE(udp.send_to(static_cast<uint16_t>(command),
                            frame(0, DISCOVER_TYPE, 1, 0, mp_uint(DISCOVER_MAGIC))));
    std::optional<std::string> discovered = udp.receive();
    ASSERT_TRUE(discovered) << server.log();
    // The answer is a pair of the magic and the session port. at() throws on a shorter one, which
    // GoogleTest reports as a failure.
    EXPECT_EQ(mp_decode(parse_frame(*discovered)->body).items.at(1).u,
              static_cast<uint64_t>(session));

    ZuctlRun run = zuctl(dir, "discover --to 127.0.0.1:" + std::to_string(command));
    EXPECT_EQ(run.status, 0) << run.err;
    // Asked at the command port, zuctl prints the session port, so the two numbers differ.
    EXPECT_EQ(run.out, "127.0.0.1:" + std::to_string(session) + "\n");
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(Listeners, AnIPv6HttpListenerWithoutAPortIsServed) {
    // Tries a bind to ::1 with port 0, which lets the system choose, only to learn whether this
    // host has the address. The socket is closed again before the server starts.
    int v6 = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    bool has_v6 =
        v6 >= 0 && bind(v6, reinterpret_cast<sockaddr *>(&loopback), sizeof loopback) == 0;
    if (v6 >= 0) close(v6);
    if (!has_v6) GTEST_SKIP() << "no IPv6 loopback address here";

    TempDir dir;
    ServerPorts ports = free_server_ports();
    std::string text = server_config_text(ports);
    std::string http = "listener = 127.0.0.1:" + std::to_string(ports.http);
    text.replace(text.find(http), http.size(), "listener = [::1]");
    ServerProcess server(dir, text);
    ASSERT_TRUE(server.wait_for_log("Server state changed: INIT -> RUNNING")) << server.log();
    long port = number_after(server.log(), "[INFO] HTTP server listening on [::1]:");
    ASSERT_GT(port, 0) << server.log();
    HttpOptions options;
    // The brackets belong to the configuration and log notation; the client takes the bare
    // address.
    options.address = "::1";
    EXPECT_EQ(http_request(static_cast<uint16_t>(port), "GET", "/status", "", options).status, 200);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// Starts with a full stop because it is appended straight to the reason given in /status.
const std::string kNoDesktopAdvice =
    ". Clients can connect, but their input does nothing; run the server inside the desktop "
    "session, or try a dry run with ZU_INPUT_BACKEND=trace";

// Whether input can reach a desktop is said at start and in /status; the server serves anyway.
TEST(InputCheck, StartAndStatusSayWhetherInputCanReachADesktop) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        std::string input; // the /status field begins with it
        const char *names; // the reason names it
    } cases[] = {
        {{}, "unavailable: ", "DISPLAY"},
        {{{"DISPLAY", ":64999"}}, "unavailable: ", ""},
        {{{"ZU_INPUT_BACKEND", "trace"}}, "available: trace", ""},
        {{{"ZU_INPUT_BACKEND", "trace:/nonexistent/dir/trace.log"}}, "unavailable: ", ""},
    };
    for (const Case &c : cases) {
        TempDir dir;
        ServerPorts ports = free_server_ports();
        ServerProcess server(dir, server_config_text(ports), c.env);
        ASSERT_TRUE(server.wait_for_log("Server state changed: INIT -> RUNNING")) << server.log();
        HttpResponse r = http_request(ports.http, "GET", "/status");
        std::string input = mp_decode(r.body)["input"].str;
        // rfind with position 0 can match only at the very start, so this is a prefix test: 0 if
        // it matches, npos if not.
        EXPECT_EQ(input.rfind(c.input, 0), 0u) << input;
        EXPECT_NE(input.find(c.names), std::string::npos) << input;
        // The expected warning is built from the text that /status returned, so the log and the
        // status must give the same reason word for word.
        bool warned = has_log_line(server.log(), "WARN", "Input " + input + kNoDesktopAdvice);
        // An input that is available must not be warned about, so the case with plain trace
        // expects no such line.
        EXPECT_EQ(warned, c.input == "unavailable: ") << server.log();
        EXPECT_EQ(server.stop(), 0) << server.log();
    }
}

// Without a desktop, what is missing is said at start (the input library's line, in the server's
// line format, and the server's advice), not once per request: 300 moves add nothing.
TEST(InputCheck, NoDesktopIsSaidOnceNotPerRequest) {
    TempDir dir;
    ServerPorts ports = free_server_ports();
    ServerProcess server(dir, server_config_text(ports));
    ASSERT_TRUE(server.wait_for_log("Session server listening on")) << server.log();
    SessionPeer peer(ports.session);
    ASSERT_TRUE(peer.authorize());
    for (int i = 0; i < 300; i++)
        ASSERT_TRUE(peer.send_request(1, mp_array({mp_int(1000), mp_int(0)})));
    ASSERT_TRUE(peer.sync()) << server.log();
    peer.close();
    // The server is stopped before its log is counted, so no line can be added during the loop.
    EXPECT_EQ(server.stop(), 0) << server.log();
    int about = 0;
    for (const std::string &line : log_lines(server.log())) {
        std::string level;
        EXPECT_TRUE(parse_log_line(line, &level, nullptr)) << line;
        // A matching line adds 1. DEBUG and TRACE are left out because the limit concerns what a
        // user sees at the higher levels.
        about +=
            level != "DEBUG" && level != "TRACE" &&
            (line.find("NoDisplay") != std::string::npos ||
             line.find("desktop") != std::string::npos || line.find("mouse") != std::string::npos);
    }
    EXPECT_TRUE(server.wait_for_log("[WARN] native_input: input cannot reach the desktop: x11 "
                                    "cannot start (NoDisplay)"))
        << server.log();
    // One line per move would give at least 300, so a limit of 3 tells the cases apart without
    // fixing the exact wording at start.
    EXPECT_LE(about, 3) << server.log();
}

TEST(Clients, ConnectAndDisconnectAreLoggedAtInfo) {
    TempDir dir;
    ServerPorts ports = free_server_ports();
    ServerProcess server(dir, server_config_text(ports, "INFO"));
    ASSERT_TRUE(server.wait_for_log("Session server listening on")) << server.log();
    {
        SessionPeer never_authorized(ports.session); // leaves no line
        ASSERT_TRUE(never_authorized.send(frame(0, 11, 1, 0)));
        // Reading the answer proves that the server had accepted this connection before the block
        // closes it.
        ASSERT_TRUE(never_authorized.read_frame());
    }
    SessionPeer peer(ports.session);
    ASSERT_TRUE(peer.authorize(2));
    ASSERT_TRUE(peer.authorize(2)); // again on the same connection: still one line
    std::string uid = std::to_string(peer.uid);
    EXPECT_TRUE(server.wait_for_log("[INFO] Client " + uid +
                                    " connected from 127.0.0.1 (type 1, version 2)"))
        << server.log();
    peer.close();
    EXPECT_TRUE(
        server.wait_for_log_regex("\\[INFO\\] Client " + uid + " disconnected after [0-9]+ s$"))
        << server.log();
    EXPECT_EQ(server.stop(), 0) << server.log();
    std::string log = server.log();
    // First and last position are equal only if the text occurs once or not at all, and the waits
    // above have already shown that it occurs. "disconnected after" does not contain "connected
    // from", so the next check counts connect lines alone.
    EXPECT_EQ(log.find("disconnected"), log.rfind("disconnected")) << log;
    EXPECT_EQ(log.find("connected from"), log.rfind("connected from")) << log;
}

} // namespace
