// zuctl against the real server: discovery (in private network namespaces, since the discovery
// port is fixed) and the session handshake.
#include "harness/netns.h"
#include "harness/server_process.h"
#include "harness/zuctl.h"

#include "core/host.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using ZuctlDiscover = DiscoveryTest;

// Runs the same discovery twice, as plain text and as JSON, with the probe aimed at the loopback
// address instead of a broadcast. The port is the fixture's session port, which the answer
// carries.
TEST_F(ZuctlDiscover, ListsTheServerThatAnswers) {
    start();
    ZuctlRun plain = zuctl(dir_, "discover --to 127.0.0.1");
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "127.0.0.1:8000\n");
    ZuctlRun json = zuctl(dir_, "--json discover --to 127.0.0.1");
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "[{\"address\":\"127.0.0.1\",\"session_port\":8000}]\n");
}

TEST_F(ZuctlDiscover, FindsTheServerByBroadcastWithoutADefaultRoute) {
    // A phone on a network without a router: the probe goes to its interface's broadcast
    // address, since 255.255.255.255 is unreachable without a default route.
    PhoneNetns phone("10.77.0.1/24", "10.77.0.2/24");
    // Without the rights or tools to build the namespace the test is skipped, not failed.
    if (!phone.ok()) GTEST_SKIP() << phone.why();
    start();
    // The prefix runs zuctl inside the phone's namespace while the server stays outside it. No
    // --to is given, so zuctl must work out the target itself.
    ZuctlRun run = zuctl(dir_, "--timeout 500 discover", "", phone.prefix());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "10.77.0.1:8000\n");
}

// The fixture's server is deliberately not started, so the probe runs into its 200 ms timeout. The
// message goes to standard error and standard output stays empty for scripts.
TEST_F(ZuctlDiscover, SaysSoWhenNobodyAnswers) {
    ZuctlRun run = zuctl(dir_, "--timeout 200 discover --to 127.0.0.1");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("no server answered"), std::string::npos) << run.err;
}

TEST(Zuctl, HelloPrintsWhatTheServerAnswered) {
    TempDir dir;
    ServerPorts ports = free_server_ports();
    // The scale is set through the environment so that the handshake has a known value to report.
    ServerProcess server(dir, server_config_text(ports), {{"TW_DISPLAY_SCALE", "1.5"}});
    ASSERT_TRUE(server.wait_for_log("Session server listening")) << server.log();
    // The expected addresses come from the same function of the core code, so the test fits any
    // machine. The result may be null, which counts as no address, and the caller frees it.
    char *macs_csv = zu_get_macs_csv();
    std::string macs = macs_csv ? macs_csv : "";
    free(macs_csv);

    std::string target = "127.0.0.1:" + std::to_string(ports.session);
    ZuctlRun plain = zuctl(dir, "hello " + target);
    ASSERT_EQ(plain.status, 0) << plain.err;
    // The uid is not known yet, so a 1 holds its place until the real one has been cut out of the
    // output.
    std::string expected =
        "server         " + target + "\n" + "uid            1\n" + "session port   " +
        std::to_string(ports.session) + "\n" + "command port   " + std::to_string(ports.command) +
        "\n" + "MAC addresses  " + (macs.empty() ? "none" : macs) + "\n" + "display scale  1.5\n";
    // The uid is drawn at random: whatever the server handed out, as a number.
    std::string uid_line = "uid            ";
    size_t at = plain.out.find(uid_line);
    ASSERT_NE(at, std::string::npos) << plain.out;
    // The uid runs from the end of its label to the line break; it must be non-empty and all
    // digits before it is put into the expected text.
    size_t end = plain.out.find('\n', at);
    std::string uid = plain.out.substr(at + uid_line.size(), end - at - uid_line.size());
    ASSERT_FALSE(uid.empty());
    EXPECT_EQ(uid.find_first_not_of("0123456789"), std::string::npos) << uid;
    // The replaced length is the label plus two characters, the 1 and its line break, so the new
    // text has to bring its own line break.
    expected.replace(expected.find(uid_line + "1\n"), uid_line.size() + 2, uid_line + uid + "\n");
    // Only the beginning is compared exactly; the heartbeat line that follows has no fixed value
    // here and is checked for its label and unit.
    EXPECT_EQ(plain.out.substr(0, expected.size()), expected);
    EXPECT_NE(plain.out.find("\nheartbeat      "), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find(" ms\n"), std::string::npos) << plain.out;

    ZuctlRun json = zuctl(dir, "--json hello " + target);
    ASSERT_EQ(json.status, 0) << json.err;
    std::string list;
    // Turns the comma-separated list into quoted JSON strings. For "aa:bb,cc:dd" the first comma
    // is at 5, so the next start is 6; no further comma is found, the end is capped at 11, and
    // start 12 ends the loop. An empty list skips the loop and leaves [] in the expected JSON.
    for (size_t start = 0; !macs.empty() && start <= macs.size();) {
        size_t comma = std::min(macs.find(',', start), macs.size());
        list += (list.empty() ? "\"" : ",\"") + macs.substr(start, comma - start) + "\"";
        start = comma + 1;
    }
    std::string json_uid = "\"uid\":";
    size_t uid_at = json.out.find(json_uid);
    ASSERT_NE(uid_at, std::string::npos) << json.out;
    // The number ends at the next comma, which is there because the uid is not the last member.
    std::string second_uid = json.out.substr(uid_at + json_uid.size(),
                                             json.out.find(',', uid_at) - uid_at - json_uid.size());
    EXPECT_NE(second_uid, uid) << "each session gets a uid of its own";
    // The expected text stops right after the heartbeat key, so its value is left open.
    EXPECT_EQ(json.out.rfind("{\"server\":\"" + target + "\",\"uid\":" + second_uid +
                                 ",\"session_port\":" + std::to_string(ports.session) +
                                 ",\"command_port\":" + std::to_string(ports.command) +
                                 ",\"macs\":[" + list + "],\"display_scale\":1.5,\"heartbeat_ms\":",
                             0),
              0u)
        << json.out;
    EXPECT_EQ(server.stop(), 0);
}

TEST(Zuctl, HelloFailsWithoutAServer) {
    TempDir dir;
    // A port that was just found free stands for a host where nothing listens.
    ZuctlRun run = zuctl(dir, "hello 127.0.0.1:" + std::to_string(free_tcp_port()));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot connect"), std::string::npos) << run.err;
}

TEST(Zuctl, HelpListsTheVerbsAndUsageErrorsExitWithTwo) {
    TempDir dir;
    ZuctlRun help = zuctl(dir, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("  discover "), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("  hello HOST[:PORT]"), std::string::npos) << help.out;
    // An empty command line, an unknown verb, a missing host and a timeout that is not a number
    // all end in status 2, apart from the 1 of a failed run.
    EXPECT_EQ(zuctl(dir, "").status, 2);
    EXPECT_EQ(zuctl(dir, "frobnicate").status, 2);
    EXPECT_EQ(zuctl(dir, "hello").status, 2);
    EXPECT_EQ(zuctl(dir, "--timeout soon discover").status, 2);
}

// With --json standard output holds one JSON value on every path, failures included.
TEST(Zuctl, JsonPrintsAResultOnEveryPath) {
    TempDir dir;
    // One unused address serves the hello, status and move cases, so each fails at connecting.
    std::string nobody = "127.0.0.1:" + std::to_string(free_tcp_port());
    struct Case {
        std::string args;
        int status;
        std::string out_prefix;
    } cases[] = {
        {"hello " + nobody, 1,
         "{\"result\":\"failed\",\"message\":\"cannot connect to " + nobody + ": "},
        {"status --http " + nobody, 1,
         "{\"result\":\"failed\",\"message\":\"cannot connect to " + nobody + ": "},
        {"move 1 1 --server " + nobody, 1, "{\"result\":\"failed\",\"message\":\"cannot connect"},
        {"key nosuchkey", 2, "{\"result\":\"usage\",\"message\":\"unknown key 'nosuchkey'"},
        {"frobnicate", 2, "{\"result\":\"usage\",\"message\":\"unknown verb 'frobnicate'"},
        {"", 2, "{\"result\":\"usage\",\"message\":\"usage: zuctl "},
        {"--timeout 100 discover --to 127.0.0.1:" + std::to_string(free_udp_port()), 1, "[]"},
    };
    // The expected texts are only beginnings, since a connection error goes on with the system's
    // own wording. A discovery that nobody answers still prints a list, the empty one, and shows
    // the failure only in its status of 1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        ZuctlRun run = zuctl(dir, "--json " + c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out.rfind(c.out_prefix, 0), 0u) << run.out;
        // One line: one value.
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
    }
}

} // namespace
