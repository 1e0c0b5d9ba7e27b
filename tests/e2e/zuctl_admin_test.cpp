// zuctl's admin verbs against the real server: status, config get, config set.
#include "harness/server_process.h"
#include "harness/wire.h"
#include "harness/zuctl.h"

#include <gtest/gtest.h>

namespace {

// Runs zuctl as a command against a server started for each test, and checks its exit status, its
// plain and JSON output, and the configuration file the server leaves on disk. SetUp waits for the
// RUNNING log line, then builds the address option that the test bodies append to their commands.
// When SetUp skips, the test body does not run, so no command goes out without that option.
class ZuctlAdmin : public ServerTest {
  protected:
    void SetUp() override {
        // RUNNING needs the discovery port 45101, which servers of other tests may hold.
        if (!in_private_netns())
            GTEST_SKIP() << "needs a network namespace of its own (root) for the discovery port";
        start("Server state changed: INIT -> RUNNING");
        http_ = " --http 127.0.0.1:" + std::to_string(ports_.http);
    }
    // Starts with a space so that it can follow a verb directly, as in "status" + http_.
    std::string http_;
};

TEST_F(ZuctlAdmin, StatusShowsTheRunningServerAndItsClients) {
    // Stays in scope to the end of the test, so both status runs are made while this client
    // exists.
    SessionPeer client(ports_.session);
    ASSERT_TRUE(client.authorize()) << server_->log();
    ZuctlRun plain = zuctl(dir_, "status" + http_);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find("state     RUNNING\n"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("session   127.0.0.1:" + std::to_string(ports_.session) + "\n"),
              std::string::npos)
        << plain.out;
    EXPECT_NE(plain.out.find("http      127.0.0.1:" + std::to_string(ports_.http) + "\n"),
              std::string::npos)
        << plain.out;
    EXPECT_NE(plain.out.find("log       (no log file)\n"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("clients   1\n"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("  " + std::to_string(client.uid) + " "), std::string::npos)
        << plain.out;

    ZuctlRun json = zuctl(dir_, "--json status" + http_);
    EXPECT_EQ(json.status, 0) << json.err;
    // rfind from position 0 matches only at the very start, so nothing may precede the JSON
    // object; the text stops before the port, which varies.
    EXPECT_EQ(
        json.out.rfind("{\"server_status\":\"RUNNING\",\"listeners\":{\"session\":\"127.0.0.1:", 0),
        0u)
        << json.out;
    EXPECT_NE(json.out.find("\"connected_clients\":[{\"uid\":" + std::to_string(client.uid) +
                            ",\"address\":\"127.0.0.1\",\"connected_at\":"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"log_path\":\"\",\"input\":\"unavailable: "), std::string::npos)
        << json.out;
}

TEST_F(ZuctlAdmin, ConfigSetSavesAndConfigGetLists) {
    ZuctlRun set = zuctl(dir_, "config set input clipboard_paste_key ctrl_v" + http_);
    EXPECT_EQ(set.status, 0) << set.err;
    ZuctlRun get = zuctl(dir_, "config get" + http_);
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_NE(get.out.find("logger.level = DEBUG\n"), std::string::npos) << get.out;
    EXPECT_NE(get.out.find("input.clipboard_paste_key = ctrl_v\n"), std::string::npos) << get.out;
    // Read from disk, where the entry is key=value under its section, unlike the "input.key =
    // value" form of the listing.
    EXPECT_NE(TempDir::read(server_->config_path()).find("[input]\nclipboard_paste_key=ctrl_v\n"),
              std::string::npos);

    // In a key=value line this key would give "bad=key=x", which reads back as key "bad".
    ZuctlRun refused = zuctl(dir_, "config set input bad=key x" + http_);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("Failed to parse request data."), std::string::npos) << refused.err;

    ZuctlRun json = zuctl(dir_, "--json config get" + http_);
    EXPECT_NE(json.out.find(
                  "{\"section\":\"input\",\"key\":\"clipboard_paste_key\",\"value\":\"ctrl_v\"}"),
              std::string::npos)
        << json.out;
}

// Needs no fixture: status 1 is a well-formed command that failed, 2 a command line that zuctl
// rejects.
TEST(ZuctlAdminUsage, NoServerAndWrongUsage) {
    TempDir dir;
    uint16_t port = free_tcp_port();
    EXPECT_EQ(zuctl(dir, "status --http 127.0.0.1:" + std::to_string(port)).status, 1);
    EXPECT_EQ(zuctl(dir, "config frobnicate").status, 2);
    EXPECT_EQ(zuctl(dir, "power nap 127.0.0.1").status, 2);
}

} // namespace
