// The AUTHORIZE handshake, DISCOVER on the session connection and the rule that a connection
// must authorize before anything but AUTHORIZE, HEARTBEAT and DISCOVER is handled.
#include "harness/server_process.h"
#include "harness/wire.h"
#include "core/host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

// The host's MAC list as the server takes it at start; empty when there is none.
std::string host_macs() {
    char *macs = zu_get_macs_csv();
    std::string text = macs ? macs : "";
    free(macs);
    return text;
}

class AuthorizeTest : public ServerTest {
  protected:
    void SetUp() override {
        start("Session server listening on", "DEBUG", {{"TW_DISPLAY_SCALE", "2.5"}});
    }

    // Sends one frame and gives the one answer, or "" when none came.
    std::string ask(SessionPeer &session, const std::string &request) {
        if (!session.send(request)) return "";
        return session.read_frame().value_or("");
    }

    // The accepted answer's body for this uid and client version.
    std::string accepted_body(uint32_t uid, uint32_t version) {
        std::string body = bytes({version < 2 ? 0x97 : 0x98, 0xc3, 0x02}) + mp_uint(uid) +
                           mp_uint(ports_.session) + mp_uint(ports_.command) + mp_str(host_macs()) +
                           bytes({0xca, 0x40, 0x20, 0x00, 0x00}); // 2.5
        if (version >= 2) body += bytes({0x02});
        return body;
    }
};

// The refusal of a version 0 or 1 client, for header uid 0 and index 1: uid and ports 0, the
// reason where an accepted answer has the MAC list, scale 1.0.
std::string refused_v1(const std::string &reason) {
    return frame(0, 10, 2, 1,
                 bytes({0x97, 0xc2, 0x02, 0x00, 0x00, 0x00}) + mp_str(reason) +
                     bytes({0xca, 0x3f, 0x80, 0x00, 0x00}));
}
const std::string kTooLow = "Client version too low, upgrade please.";
const std::string kBadType = "Invalid client type";

TEST_F(AuthorizeTest, RefusedAnswerIsByteExact) {
    SessionPeer session(ports_.session);
    std::string answer = ask(session, frame(0, 10, 1, 1, bytes({0x92, 0x03, 0x01})));
    EXPECT_EQ(hex(answer), hex(refused_v1(kBadType))) << server_->log();
}

// The uid an accepted answer hands out; 0 when the answer is not one.
uint32_t answered_uid(const std::string &answer) {
    std::optional<Frame> parsed = parse_frame(answer);
    if (!parsed) return 0;
    MpValue body = mp_decode(parsed->body);
    return body.items.size() >= 3 ? static_cast<uint32_t>(body.items[2].u) : 0;
}

TEST_F(AuthorizeTest, AcceptedAnswersCarryUidPortsMacsAndScale) {
    SessionPeer first(ports_.session);
    SessionPeer second(ports_.session);
    ASSERT_TRUE(first.ok() && second.ok());
    std::string answer = ask(first, frame(0, 10, 1, 0, bytes({0x92, 0x01, 0x01})));
    uint32_t first_uid = answered_uid(answer);
    EXPECT_NE(first_uid, 0u);
    EXPECT_EQ(hex(answer), hex(frame(0, 10, 2, 0, accepted_body(first_uid, 1)))) << server_->log();
    answer = ask(second, frame(0, 10, 1, 0, bytes({0x92, 0x02, 0x02})));
    uint32_t second_uid = answered_uid(answer);
    EXPECT_NE(second_uid, 0u);
    EXPECT_NE(second_uid, first_uid);
    EXPECT_EQ(hex(answer), hex(frame(0, 10, 2, 0, accepted_body(second_uid, 2)))) << server_->log();
    // Again on the first connection, with the same index: the same uid.
    EXPECT_EQ(hex(ask(first, frame(0, 10, 1, 0, bytes({0x92, 0x01, 0x02})))),
              hex(frame(0, 10, 2, 0, accepted_body(first_uid, 2))))
        << server_->log();
}

TEST_F(AuthorizeTest, RefusalReasonsAreLoggedInTheirOrder) {
    SessionPeer session(ports_.session);
    // Version 0 is refused before the type is looked at; then types outside 1 and 2.
    struct Case {
        int type, version;
        std::string reason;
    };
    const Case cases[] = {{3, 0, kTooLow}, {3, 1, kBadType}, {0, 1, kBadType}};
    for (const Case &c : cases) {
        std::string answer = ask(session, frame(0, 10, 1, 1, bytes({0x92, c.type, c.version})));
        EXPECT_EQ(hex(answer), hex(refused_v1(c.reason))) << server_->log();
    }
    std::vector<std::string> lines = log_lines(server_->log());
    std::vector<std::string> reasons;
    for (const std::string &line : lines)
        if (line.find("[ERROR] Authorization failed: ") != std::string::npos)
            reasons.push_back(line.substr(line.find("failed: ") + 8));
    EXPECT_EQ(reasons, (std::vector<std::string>{kTooLow + " (from 127.0.0.1)",
                                                 kBadType + " (from 127.0.0.1)",
                                                 kBadType + " (from 127.0.0.1)"}));
    // A missing body is no request at all: not answered.
    EXPECT_EQ(hex(ask(session, frame(0, 10, 1, 1) + frame(0, 11, 1, 8))), hex(frame(0, 11, 2, 8)));
    EXPECT_TRUE(server_->wait_for_log("[ERROR] Invalid authorize event or parameters"));
}

TEST_F(AuthorizeTest, DiscoverOnTheSessionConnectionNamesThePortItself) {
    SessionPeer session(ports_.session);
    uint16_t port = ports_.session;
    EXPECT_EQ(
        hex(ask(session, frame(0, 7, 1, 0, bytes({0xce, 0x4b, 0x42, 0x4d, 0x43})))),
        hex(frame(0, 7, 2, 0,
                  bytes({0x92, 0xce, 0x4b, 0x42, 0x4d, 0x43, 0xcd, port >> 8, port & 0xff}))));
    // Another number, or no body: no answer.
    ASSERT_TRUE(session.send(frame(0, 7, 1, 0, bytes({0xce, 0x43, 0x4d, 0x42, 0x4b})) +
                             frame(0, 7, 1, 0) + frame(0, 11, 1, 3)));
    EXPECT_EQ(hex(session.read_frame().value_or("")), hex(frame(0, 11, 2, 3)));
}

// Before AUTHORIZE is accepted, an input type reaches no handler and does not use up its index;
// afterwards the same request is handled.
TEST_F(AuthorizeTest, InputTypesWaitForAuthorization) {
    SessionPeer session(ports_.session);
    // SESSION_OPTION without a body: its handler would warn about the missing parameters.
    std::string option = frame(1, 12, 1, 5);
    std::string heartbeat = frame(1, 11, 1, 0);
    EXPECT_EQ(ask(session, option + heartbeat), frame(1, 11, 2, 0));
    std::string log = server_->log();
    EXPECT_TRUE(matches_regex(log, "\\[DEBUG\\] Dropping event type 12 from client [0-9]+: not "
                                   "authorized$"))
        << log;
    EXPECT_EQ(log.find("SESSION_OPTION event missing parameters"), std::string::npos) << log;

    // A refused AUTHORIZE does not open the door.
    ASSERT_EQ(ask(session, frame(0, 10, 1, 1, bytes({0x92, 0x01, 0x00}))), refused_v1(kTooLow));
    EXPECT_EQ(ask(session, option + heartbeat), frame(1, 11, 2, 0));
    EXPECT_EQ(server_->log().find("SESSION_OPTION event missing parameters"), std::string::npos);

    std::string answer = ask(session, frame(1, 10, 1, 0, bytes({0x92, 0x01, 0x01})));
    ASSERT_EQ(hex(answer), hex(frame(1, 10, 2, 0, accepted_body(answered_uid(answer), 1))));
    size_t from = server_->log().size();
    EXPECT_EQ(ask(session, option + heartbeat), frame(1, 11, 2, 0));
    EXPECT_TRUE(server_->wait_for_log("[WARN] SESSION_OPTION event missing parameters", 2s, from))
        << server_->log();
}

} // namespace
