// The session server of the real binary: frames cut from the TCP stream, answered in order.
#include "harness/server_process.h"
#include "harness/wire.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Drives the running server over loopback TCP and compares raw answer bytes, so the framing itself
// is under test. A request starts with a four-byte total, then a four-byte header length, then a
// MessagePack header of four elements, then an optional body; the total leaves out its own four
// bytes. Each test opens its own connections on the session port. Where a connection is left
// hanging or refused, a heartbeat on a second one shows that the server still answers others.
class SessionTest : public ServerTest {
  protected:
    void SetUp() override {
        start("Session server listening on 127.0.0.1:" + std::to_string(ports_.session));
    }

    // A heartbeat round trip on a fresh connection: the server still serves.
    void expect_serving() {
        SessionPeer other(ports_.session);
        ASSERT_TRUE(other.ok());
        ASSERT_TRUE(other.send(frame(0, 11, 1, 77)));
        std::optional<std::string> answer = other.read_frame();
        ASSERT_TRUE(answer.has_value()) << server_->log();
        // The total 9 is 4 bytes of header length plus 5 of header; 94 opens a four-element array,
        // kind 1 comes back as 2, and index 77 is 4d.
        EXPECT_EQ(hex(*answer), "00 00 00 09 00 00 00 05 94 00 0b 02 4d");
    }
};

// A MessagePack uint32: the marker ce and four bytes, which the answer must repeat unchanged.
const std::string kProbe = bytes({0xce, 0x4b, 0x42, 0x4d, 0x43});

TEST_F(SessionTest, HeartbeatIsAnsweredWithAHeaderOnlyFrame) {
    SessionPeer session(ports_.session);
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE(session.send(frame(3, 11, 1, 9)));
    std::optional<std::string> answer = session.read_frame();
    ASSERT_TRUE(answer.has_value()) << server_->log();
    EXPECT_EQ(hex(*answer), "00 00 00 09 00 00 00 05 94 03 0b 02 09");
    // Repeated and zero indexes are answered every time.
    for (uint32_t index : {9u, 0u}) {
        // An index below 128 is a single MessagePack byte, so in an answer without a body the last
        // byte is the index.
        ASSERT_TRUE(session.send(frame(3, 11, 1, index)));
        answer = session.read_frame();
        ASSERT_TRUE(answer.has_value()) << index;
        EXPECT_EQ(static_cast<uint8_t>(answer->back()), index);
    }
}

TEST_F(SessionTest, FramesOfOneWriteAreAnsweredInOrder) {
    SessionPeer session(ports_.session);
    ASSERT_TRUE(session.send(frame(0, 7, 1, 1, kProbe) + frame(0, 11, 1, 2)));
    std::optional<std::string> first = session.read_frame();
    std::optional<std::string> second = session.read_frame();
    ASSERT_TRUE(first && second) << server_->log();
    // The answer's second element is the session port as a big-endian uint16 behind the marker cd.
    uint16_t port = ports_.session;
    EXPECT_EQ(
        hex(*first),
        hex(frame(0, 7, 2, 1,
                  bytes({0x92, 0xce, 0x4b, 0x42, 0x4d, 0x43, 0xcd, port >> 8, port & 0xff}))));
    EXPECT_EQ(hex(*second), "00 00 00 09 00 00 00 05 94 00 0b 02 02");
}

TEST_F(SessionTest, FrameSentByteByByteIsHandledOnceComplete) {
    SessionPeer session(ports_.session);
    std::string request = frame(0, 11, 1, 5);
    // Stops one byte short: of the 13 bytes, 12 go out here, and none of them may bring an answer.
    for (size_t i = 0; i + 1 < request.size(); ++i) {
        ASSERT_TRUE(session.send(request.substr(i, 1)));
        EXPECT_EQ(session.read_for(20ms), "") << "after byte " << i;
    }
    EXPECT_EQ(session.read_for(200ms), "");
    ASSERT_TRUE(session.send(request.substr(request.size() - 1)));
    std::optional<std::string> answer = session.read_frame();
    ASSERT_TRUE(answer.has_value()) << server_->log();
    EXPECT_EQ(hex(*answer), "00 00 00 09 00 00 00 05 94 00 0b 02 05");
}

TEST_F(SessionTest, StrayBytesLeaveTheServerWaiting) {
    SessionPeer session(ports_.session);
    // Fewer bytes than the first length field, so the frame's size is still unknown.
    ASSERT_TRUE(session.send(bytes({0x00, 0x00, 0x00})));
    EXPECT_FALSE(session.closed_by_peer(300ms));
    EXPECT_TRUE(server_->running());
    expect_serving();
}

TEST_F(SessionTest, FrameWithBadHeaderIsSkipped) {
    SessionPeer session(ports_.session);
    // A header of 3 elements, then one with a string element: both dropped without an answer.
    std::string three =
        bytes({0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x04, 0x93, 0x00, 0x0b, 0x01});
    // The lengths are right (10 = 4 + 6), so the server can still find the next frame; only the
    // index is wrong, a one-character string.
    std::string text =
        bytes({0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x06, 0x94, 0x00, 0x0b, 0x01, 0xa1, 0x41});
    ASSERT_TRUE(session.send(three + text + frame(0, 11, 1, 6)));
    std::optional<std::string> answer = session.read_frame();
    ASSERT_TRUE(answer.has_value()) << server_->log();
    EXPECT_EQ(hex(*answer), "00 00 00 09 00 00 00 05 94 00 0b 02 06");
    EXPECT_EQ(session.read_for(200ms), "");
}

TEST_F(SessionTest, OversizedFrameClosesOnlyItsConnection) {
    SessionPeer bystander(ports_.session);
    SessionPeer session(ports_.session);
    ASSERT_TRUE(bystander.ok() && session.ok());
    ASSERT_TRUE(session.authorize());
    // Announces 2 GiB; the server refuses it from its lengths alone.
    ASSERT_TRUE(session.send(
        bytes({0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x94, 0x00, 0x0b, 0x01, 0x01})));
    EXPECT_TRUE(session.closed_by_peer()) << server_->log();
    EXPECT_TRUE(server_->wait_for_log_regex(
        R"(\[WARN\] Frame of 2147483648 bytes exceeds the limit of 1048576 bytes, closing )"
        R"(connection \(from 127\.0\.0\.1\)$)"))
        << server_->log();

    // This connection was open before the refusal and must outlive it.
    ASSERT_TRUE(bystander.send(frame(0, 11, 1, 1)));
    std::optional<std::string> answer = bystander.read_frame();
    ASSERT_TRUE(answer.has_value()) << server_->log();
    EXPECT_EQ(hex(*answer), "00 00 00 09 00 00 00 05 94 00 0b 02 01");
    expect_serving();
}

TEST_F(SessionTest, FrameAtTheLimitIsRead) {
    // The largest frame an authorized client may send: 1 MiB after its first length field, a
    // HEARTBEAT whose body the server skips.
    std::string header = bytes({0x94, 0x00, 0x0b, 0x01, 0x03});
    // The total counts 4 + 5 + 1048567 = 1048576, exactly the limit, so only a larger value may be
    // refused.
    std::string big = be32(1u << 20) + be32(5) + header + std::string((1u << 20) - 9, 'x');
    SessionPeer session(ports_.session);
    ASSERT_TRUE(session.authorize());
    ASSERT_TRUE(session.send(big));
    std::optional<std::string> answer = session.read_frame(5s);
    ASSERT_TRUE(answer.has_value()) << server_->log();
    EXPECT_EQ(hex(*answer), "00 00 00 09 00 00 00 05 94 00 0b 02 03");
}

TEST_F(SessionTest, ClosingTheConnectionIsLogged) {
    // Taken before connecting, so that an earlier connection's closing line cannot satisfy the
    // wait.
    size_t from = server_->log().size();
    {
        SessionPeer session(ports_.session);
        ASSERT_TRUE(session.send(frame(0, 11, 1, 1)));
        // Having the answer proves the server was handling this connection before the end of the
        // scope closes it.
        ASSERT_TRUE(session.read_frame().has_value());
    }
    EXPECT_TRUE(server_->wait_for_log("[DEBUG] Connection closed.", 5s, from)) << server_->log();
}

} // namespace
