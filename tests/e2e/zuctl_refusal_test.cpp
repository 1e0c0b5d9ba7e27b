// What zuctl says when the server will not act for it: a phone outside the allowed networks (in a
// network namespace of the test's own), a server whose input cannot reach the desktop, an admin
// request the server refuses.
#include "harness/netns.h"
#include "harness/server_process.h"
#include "harness/zuctl.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

class ZuctlRefusal : public ServerTest {
  protected:
    std::string http() const { return " --http 127.0.0.1:" + std::to_string(ports_.http); }
    std::string session() const { return "127.0.0.1:" + std::to_string(ports_.session); }
};

TEST_F(ZuctlRefusal, APhoneOutsideTheAllowedNetworksIsToldSo) {
    // The discovery port is fixed: the server needs a namespace of its own.
    if (!in_private_netns()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    PhoneNetns phone("203.0.113.1/24", "203.0.113.7/24");
    if (!phone.ok()) GTEST_SKIP() << phone.why();
    std::string config = server_config_text(ports_);
    std::string local = "listener = 127.0.0.1:" + std::to_string(ports_.session);
    config.replace(config.find(local), local.size(),
                   "listener = 0.0.0.0:" + std::to_string(ports_.session));
    server_ = std::make_unique<ServerProcess>(dir_, config);
    ASSERT_TRUE(server_->wait_for_log("Discovery server listening")) << server_->log();

    std::string target = "203.0.113.1:" + std::to_string(ports_.session);
    for (const std::string &verb : {"hello " + target, "move 5 5 --server " + target}) {
        SCOPED_TRACE(verb);
        ZuctlRun plain = zuctl(dir_, verb, "", phone.prefix());
        EXPECT_EQ(plain.status, 1);
        EXPECT_EQ(plain.out, "");
        EXPECT_NE(plain.err.find("zuctl: not in the allowed networks: the server at 203.0.113.1 "
                                 "runs but takes no session from 203.0.113.7"),
                  std::string::npos)
            << plain.err;
        ZuctlRun json = zuctl(dir_, "--json " + verb, "", phone.prefix());
        EXPECT_EQ(json.status, 1);
        EXPECT_EQ(json.out.rfind("{\"result\":\"refused\",\"reason\":\"not in the allowed "
                                 "networks\",\"message\":\"not in the allowed networks: ",
                                 0),
                  0u)
            << json.out;
    }
    // Without a server there at all, it is no refusal.
    ZuctlRun none =
        zuctl(dir_, "hello 203.0.113.1:" + std::to_string(free_tcp_port()), "", phone.prefix());
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err.find("allowed networks"), std::string::npos) << none.err;
}

TEST_F(ZuctlRefusal, InputVerbsWarnWhenTheServerCannotReachTheDesktop) {
    struct Case {
        const char *backend; // ZU_INPUT_BACKEND; null: none, and no display either
        bool available;
    } cases[] = {{nullptr, false}, {"trace", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.backend ? c.backend : "no display");
        std::vector<std::pair<std::string, std::string>> env;
        if (c.backend) env.push_back({"ZU_INPUT_BACKEND", c.backend});
        start("HTTP server listening on", "DEBUG", env);
        ZuctlRun move = zuctl(dir_, "move 10 0 --server " + session() + http());
        EXPECT_EQ(move.status, c.available ? 0 : 1) << move.err;
        EXPECT_EQ(move.out, "move: sent\n");
        EXPECT_EQ(move.err.find("zuctl: warning: the server cannot drive the desktop's input "
                                "(unavailable: ") != std::string::npos,
                  !c.available)
            << move.err;
        ZuctlRun type = zuctl(dir_, "--json type hi --server " + session() + http());
        EXPECT_EQ(type.status, c.available ? 0 : 1) << type.err;
        EXPECT_EQ(type.out.rfind(c.available ? "{\"type\":\"sent\"}\n"
                                             : "{\"type\":\"sent\",\"warning\":\"input "
                                               "unavailable: ",
                                 0),
                  0u)
            << type.out;
        ASSERT_EQ(server_->stop(), 0) << server_->log();
        server_.reset();
    }
}

TEST_F(ZuctlRefusal, ARefusedAdminRequestShowsTheServersAnswer) {
    start("HTTP server listening on");
    // Another token than the server's: the request is refused, and zuctl says how.
    std::string token = runtime_dir(dir_) + "/zu_server/admin-token";
    std::string text = TempDir::read(token);
    ASSERT_FALSE(text.empty());
    text[0] = text[0] == 'a' ? 'b' : 'a';
    std::ofstream(token, std::ios::trunc) << text;
    ZuctlRun set = zuctl(dir_, "config set logger level DEBUG" + http());
    EXPECT_EQ(set.status, 1);
    EXPECT_NE(set.err.find("zuctl: POST /config: 401 "), std::string::npos) << set.err;
}

} // namespace
