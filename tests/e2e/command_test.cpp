// The UDP command server of the real binary: which datagrams are handled, where answers go, and
// that a datagram acts for a session client only from that client's own host.
#include "harness/server_process.h"
#include "harness/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t DISCOVER_TYPE = 7, HEARTBEAT_TYPE = 11, SESSION_OPTION_TYPE = 12;
const std::string MAGIC_BODY = bytes({0xce, 0x4b, 0x42, 0x4d, 0x43});
const std::string SCALE_ONE_BODY = bytes({0x91, 0xca, 0x3f, 0x80, 0x00, 0x00}); // [1.0]

std::string heartbeat(uint32_t index, uint32_t uid = 0) {
    return frame(uid, HEARTBEAT_TYPE, 1, index);
}

// The HEARTBEAT answer: header only, kind 2.
std::string heartbeat_answer(uint32_t index, uint32_t uid = 0) {
    return frame(uid, HEARTBEAT_TYPE, 2, index);
}

// A HEARTBEAT frame of exactly `length` bytes: its body is filler that the server skips, since
// HEARTBEAT has no body decoder. Index below 128 keeps the header at 5 bytes.
std::string padded_heartbeat(uint32_t index, size_t length) {
    return frame(0, HEARTBEAT_TYPE, 1, index, std::string(length - 13, '\0'));
}

std::string with_total_size(std::string data, uint32_t total) {
    for (int i = 0; i < 4; ++i)
        data[i] = static_cast<char>(total >> (24 - 8 * i));
    return data;
}

class CommandServer : public ServerTest {
  protected:
    void start(const std::string &level = "DEBUG") {
        ServerTest::start("Command server listening on 127.0.0.1:" + std::to_string(ports_.command),
                          level);
    }
};

TEST_F(CommandServer, HandlesExactlyOneWholeFramePerDatagram) {
    start();
    struct Case {
        const char *what;
        std::string datagram;
        bool answered;
    };
    std::string header_of_3 = bytes({0, 0, 0, 8, 0, 0, 0, 4, 0x93, 0x00, 0x0b, 0x01});
    const std::vector<Case> cases = {
        {"7 bytes", heartbeat(1).substr(0, 7), false},
        {"empty", "", false},
        {"total_size one more than the datagram", with_total_size(heartbeat(2), 10), false},
        {"total_size one less than the datagram", with_total_size(heartbeat(3), 8), false},
        {"two frames in one datagram", heartbeat(4) + heartbeat(5), false},
        {"3000 bytes announcing all of them", padded_heartbeat(6, 3000), false},
        {"2049 bytes announcing all of them", padded_heartbeat(7, 2049), false},
        {"header of 3 elements", header_of_3, false},
        {"2048 bytes filling the frame exactly", padded_heartbeat(8, 2048), true},
        {"plain heartbeat", heartbeat(9), true},
    };
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    uint32_t sentinel = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(peer.send_to(ports_.command, c.datagram));
        // Datagrams are handled in order, so the answer to the heartbeat sent after the case
        // arrives after the case's own answer, if it has one.
        ASSERT_TRUE(peer.send_to(ports_.command, heartbeat(++sentinel)));
        uint16_t from = 0;
        std::optional<std::string> first = peer.receive(2s, &from);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(from, ports_.command);
        if (c.answered) {
            std::optional<Frame> h = parse_frame(*first);
            ASSERT_TRUE(h.has_value()) << hex(*first);
            EXPECT_EQ(*first, heartbeat_answer(h->index)) << hex(*first);
            EXPECT_LT(h->index, 100u);
            first = peer.receive();
            ASSERT_TRUE(first.has_value());
        }
        EXPECT_EQ(hex(*first), hex(heartbeat_answer(sentinel)));
    }
    EXPECT_TRUE(server_->running());
}

TEST_F(CommandServer, AnswersEachSenderAtItsOwnPort) {
    start();
    UdpPeer a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a.send_to(ports_.command, heartbeat(3, 41)));
    ASSERT_TRUE(b.send_to(ports_.command, heartbeat(4, 42)));
    std::optional<std::string> to_a = a.receive(), to_b = b.receive();
    ASSERT_TRUE(to_a && to_b);
    // 00 00 00 09 00 00 00 05 94 29 0b 02 03: the 13-byte header-only answer.
    EXPECT_EQ(hex(*to_a), "00 00 00 09 00 00 00 05 94 29 0b 02 03");
    EXPECT_EQ(hex(*to_b), hex(heartbeat_answer(4, 42)));
    EXPECT_FALSE(a.receive(200ms).has_value());
}

TEST_F(CommandServer, AnswersDiscoverWithThePortNumberItself) {
    start();
    UdpPeer peer;
    ASSERT_TRUE(peer.send_to(ports_.command, frame(0, DISCOVER_TYPE, 1, 0, MAGIC_BODY)));
    std::optional<std::string> answer = peer.receive();
    ASSERT_TRUE(answer.has_value());
    std::string body = bytes(
        {0x92, 0xce, 0x4b, 0x42, 0x4d, 0x43, 0xcd, ports_.session >> 8, ports_.session & 0xff});
    EXPECT_EQ(hex(*answer), hex(frame(0, DISCOVER_TYPE, 2, 0, body)));

    // A wrong magic is not answered; the heartbeat after it is.
    ASSERT_TRUE(peer.send_to(ports_.command, frame(0, DISCOVER_TYPE, 1, 0, bytes({0x01}))));
    ASSERT_TRUE(peer.send_to(ports_.command, heartbeat(5)));
    answer = peer.receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(hex(*answer), hex(heartbeat_answer(5)));
}

// Sends a frame on the session and waits until the server has handled it: a heartbeat sent after
// it is answered.
void session_roundtrip(SessionPeer &session, const std::string &data) {
    ASSERT_TRUE(session.send(data + heartbeat(1)));
    std::optional<std::string> answer = session.read_frame();
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(parse_frame(*answer)->type, HEARTBEAT_TYPE);
}

// Sends a datagram and waits until the server has handled it, by a heartbeat from the same peer.
void datagram_roundtrip(UdpPeer &peer, uint16_t port, const std::string &data) {
    ASSERT_TRUE(peer.send_to(port, data));
    ASSERT_TRUE(peer.send_to(port, heartbeat(1)));
    std::optional<std::string> answer;
    do
        answer = peer.receive();
    while (answer && parse_frame(*answer) && parse_frame(*answer)->type != HEARTBEAT_TYPE);
    ASSERT_TRUE(answer.has_value());
}

bool contains(const std::string &log, const std::string &text) {
    return log.find(text) != std::string::npos;
}

TEST_F(CommandServer, DatagramsActOnlyForAnAuthorizedClientFromItsOwnHost) {
    start("TRACE");
    SessionPeer session(ports_.session);
    ASSERT_TRUE(session.authorize(2)) << server_->log();
    uint32_t uid = session.uid;
    ASSERT_NE(uid, 0u);
    session_roundtrip(session, frame(uid, SESSION_OPTION_TYPE, 1, 5, SCALE_ONE_BODY));
    ASSERT_TRUE(contains(server_->log(), "Processing event type: 12, index: 5"));

    // Another host writing the client's uid: every input type is dropped before any handler.
    UdpPeer foreign("127.0.0.2");
    ASSERT_TRUE(foreign.ok());
    const std::vector<std::pair<uint32_t, std::string>> inputs = {
        {1, bytes({0x92, 0x0a, 0x0a})},        // MOUSE_MOVE [10, 10]
        {4, bytes({0x93, 0x00, 0x00, 0x00})},  // KEYBOARD [0, 0, 0]
        {5, bytes({0xa1, 'x'})},               // INPUT_TEXT "x"
        {9, bytes({0x92, 0x01, 0x00})},        // CONTROL [1, 0]
        {SESSION_OPTION_TYPE, SCALE_ONE_BODY}, // SESSION_OPTION [1.0]
    };
    uint32_t index = 100;
    for (const auto &[type, body] : inputs) {
        SCOPED_TRACE(type);
        ++index;
        datagram_roundtrip(foreign, ports_.command, frame(uid, type, 1, index, body));
        std::string log = server_->log();
        EXPECT_TRUE(contains(log, "Dropping datagram type " + std::to_string(type) + " for uid " +
                                      std::to_string(uid) + " from 127.0.0.2"))
            << log;
        EXPECT_FALSE(contains(log, "index: " + std::to_string(index)));
        EXPECT_FALSE(contains(log, "Discarding old command with index " + std::to_string(index)));
    }

    // The client's own host shares the session's command index.
    UdpPeer local;
    datagram_roundtrip(local, ports_.command,
                       frame(uid, SESSION_OPTION_TYPE, 1, 5, SCALE_ONE_BODY));
    EXPECT_TRUE(contains(server_->log(), "Discarding old command with index 5 (current index: 5)"));
    datagram_roundtrip(local, ports_.command,
                       frame(uid, SESSION_OPTION_TYPE, 1, 7, SCALE_ONE_BODY));
    EXPECT_TRUE(contains(server_->log(), "Processing event type: 12, index: 7"));
    session_roundtrip(session, frame(uid, SESSION_OPTION_TYPE, 1, 7, SCALE_ONE_BODY));
    EXPECT_TRUE(contains(server_->log(), "Discarding old command with index 7 (current index: 7)"));

    // A uid that names nobody, and a connected client that never authorized, act for no one.
    datagram_roundtrip(local, ports_.command,
                       frame(uid + 50, SESSION_OPTION_TYPE, 1, 8, SCALE_ONE_BODY));
    EXPECT_TRUE(contains(server_->log(), "Dropping datagram type 12 for uid " +
                                             std::to_string(uid + 50) + " from 127.0.0.1"));
    SessionPeer unauthorized(ports_.session);
    session_roundtrip(unauthorized, "");
    std::string log = server_->log();
    const std::string created = "Created new client with UID: ";
    size_t at = log.rfind(created);
    ASSERT_NE(at, std::string::npos) << log;
    uint32_t never = static_cast<uint32_t>(std::stoul(log.substr(at + created.size())));
    ASSERT_NE(never, uid);
    datagram_roundtrip(local, ports_.command,
                       frame(never, SESSION_OPTION_TYPE, 1, 9, SCALE_ONE_BODY));
    EXPECT_TRUE(contains(server_->log(), "Dropping datagram type 12 for uid " +
                                             std::to_string(never) + " from 127.0.0.1"));
    EXPECT_FALSE(contains(server_->log(), "index: 8"));
    EXPECT_FALSE(contains(server_->log(), "index: 9"));
    EXPECT_EQ(server_->stop(), 0);
    server_.reset();
}

} // namespace
