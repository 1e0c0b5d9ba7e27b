// What zuctl says when the server will not act for it: a phone outside the allowed networks (in a
// network namespace of the test's own), a server whose input cannot reach the desktop, an admin
// request the server refuses.
#include "harness/http_client.h"
#include "harness/netns.h"
#include "harness/server_process.h"
#include "harness/wire.h"
#include "harness/zuctl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

class ZuctlRefusal : public ServerTest {
  protected:
    std::string http() const { return " --http 127.0.0.1:" + std::to_string(ports_.http); }
    std::string session() const { return "127.0.0.1:" + std::to_string(ports_.session); }
    // A server whose session a phone in another namespace reaches, with its discovery
    // responder (the fixed port needs the test's own namespace).
    void start_on_all_interfaces() {
        std::string config = server_config_text(ports_);
        std::string local = "listener = 127.0.0.1:" + std::to_string(ports_.session);
        config.replace(config.find(local), local.size(),
                       "listener = 0.0.0.0:" + std::to_string(ports_.session));
        server_ = std::make_unique<ServerProcess>(dir_, config);
        ASSERT_TRUE(server_->wait_for_log("Discovery server listening")) << server_->log();
    }
    // Waits until the server lists `address` among the pending requests.
    bool pending(const std::string &address) {
        for (int i = 0; i < 500; ++i) {
            MpValue list = mp_decode(http_request(ports_.http, "GET", "/clients").body);
            for (const MpValue &h : list["pending"].items)
                if (h["address"].str == address) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

TEST_F(ZuctlRefusal, APhoneOutsideTheAllowedNetworksIsToldSo) {
    // The discovery port is fixed: the server needs a namespace of its own.
    if (!in_private_netns()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    PhoneNetns phone("203.0.113.1/24", "203.0.113.7/24");
    if (!phone.ok()) GTEST_SKIP() << phone.why();
    start_on_all_interfaces();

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

TEST_F(ZuctlRefusal, StatusShowsTheRequestOfAPhoneThatAsks) {
    if (!in_private_netns()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    PhoneNetns phone("10.201.0.1/24", "10.201.0.2/24");
    if (!phone.ok()) GTEST_SKIP() << phone.why();
    start_on_all_interfaces();
    ZuctlRun hello;
    std::thread asking([&] {
        hello = zuctl(dir_, "hello 10.201.0.1:" + std::to_string(ports_.session), "",
                      phone.prefix());
    });
    EXPECT_TRUE(pending("10.201.0.2")) << server_->log();
    ZuctlRun plain = zuctl(dir_, "status" + http());
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find("\npending   1\n"), std::string::npos) << plain.out;
    EXPECT_TRUE(matches_regex(plain.out, "^  10\\.201\\.0\\.2 +[0-9a-f:]{17} +1 +2 +[0-9]{4}-"))
        << plain.out;
    ZuctlRun json = zuctl(dir_, "--json status" + http());
    EXPECT_TRUE(matches_regex(json.out, "\"pending\":\\[\\{\"address\":\"10\\.201\\.0\\.2\""))
        << json.out;
    // Deciding lets a held request go.
    EXPECT_EQ(zuctl(dir_, "clients deny 10.201.0.2" + http()).status, 0);
    asking.join();
    EXPECT_EQ(hello.status, 1) << hello.err;
}

// A phone whose host waits for approval is told so while it waits, and its same hello goes on
// (or ends, refused) as soon as the desktop user decides, without asking again.
TEST_F(ZuctlRefusal, AWaitingPhoneIsToldSoAndGoesOnOnceTheDesktopDecides) {
    if (!in_private_netns()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    PhoneNetns phone("10.201.0.1/24", "10.201.0.2/24");
    if (!phone.ok()) GTEST_SKIP() << phone.why();
    start_on_all_interfaces();
    std::string target = "10.201.0.1:" + std::to_string(ports_.session);
    struct Case {
        const char *decision;
        int status;
        const char *out; // how standard output begins
    } cases[] = {{"approve", 0, "{\"server\":\""},
                 {"deny", 1, "{\"result\":\"refused\",\"reason\":\"denied\","}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.decision);
        ZuctlRun hello;
        std::thread asking(
            [&] { hello = zuctl(dir_, "--json hello " + target, "", phone.prefix()); });
        ASSERT_TRUE(pending("10.201.0.2")) << server_->log();
        // zuctl tells its user after a second without an answer; its AUTHORIZE has been waiting
        // since before the request was listed.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_EQ(zuctl(dir_, std::string("clients ") + c.decision + " 10.201.0.2" + http()).status,
                  0);
        asking.join();
        EXPECT_EQ(hello.status, c.status) << hello.err;
        EXPECT_NE(hello.err.find("zuctl: waiting for approval on the desktop (there: zuctl "
                                 "clients approve 10.201.0.2)\n"),
                  std::string::npos)
            << hello.err;
        EXPECT_EQ(hello.out.rfind(c.out, 0), 0u) << hello.out;
        if (c.status == 0) {
            ASSERT_EQ(zuctl(dir_, "clients revoke 10.201.0.2" + http()).status, 0);
        }
    }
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
