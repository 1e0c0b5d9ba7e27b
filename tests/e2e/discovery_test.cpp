// The discovery responder of the real binary on UDP 45101. Each test runs in a network namespace
// of its own, so the fixed port never collides with another test or with a server on this host.
#include "harness/http_client.h"
#include "harness/server_process.h"
#include "harness/wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Sends raw datagrams to the fixed discovery port and compares the answers byte for byte. The
// first two tests let the fixture start the server and prove that a datagram was ignored by
// sending a good probe right after it. The last one takes the port before it launches the server
// itself, then checks that the command, HTTP and shutdown paths still work.
constexpr uint16_t DISCOVERY_PORT = 45101;
// 18 bytes long; the size in the first four counts what follows them, 18 - 4 = 14.
const std::string PROBE = bytes({0x00, 0x00, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x05, 0x94, 0x00, 0x07,
                                 0x01, 0x00, 0xce, 0x4b, 0x42, 0x4d, 0x43});
// The answer for session port 8000: the port's network-order bytes 1f 40 read as a
// little-endian number, 16415 (cd 40 1f).
const std::string ANSWER_FOR_8000 =
    "00 00 00 12 00 00 00 05 94 00 07 02 00 92 ce 4b 42 4d 43 cd 40 1f";
const std::string MAGIC_BODY = bytes({0xce, 0x4b, 0x42, 0x4d, 0x43});

using Discovery = DiscoveryTest;

TEST_F(Discovery, AnswersTheProbeAtTheSendersPort) {
    // The expected answer is written out for session port 8000, so the server started here has to
    // use that port.
    start();
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    struct Case {
        const char *what;
        std::string probe;
    };
    const Case cases[] = {
        {"the probe", PROBE},
        {"any uid and index", frame(9, 7, 1, 77, MAGIC_BODY)},
        {"any type whose body starts with the magic",
         frame(3, 1, 1, 5, bytes({0x92, 0xce, 0x4b, 0x42, 0x4d, 0x43, 0x01}))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(peer.send_to(DISCOVERY_PORT, c.probe));
        uint16_t from = 0;
        std::optional<std::string> answer = peer.receive(2s, &from);
        ASSERT_TRUE(answer.has_value());
        // One answer fits all cases: uid 9 and index 77 of the second probe are not echoed, the
        // answer carries 0 for both.
        EXPECT_EQ(hex(*answer), ANSWER_FOR_8000);
        EXPECT_EQ(from, DISCOVERY_PORT);
    }
    EXPECT_TRUE(server_->wait_for_log("Discovery accepted."));
}

TEST_F(Discovery, IgnoresWhatIsNoProbeAndKeepsRunning) {
    start();
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    // The frame with the magic alone takes 18 bytes, so 582 bytes of filler bring it to 600. It
    // announces 596, which no longer fits once the datagram is cut.
    std::string long_frame = frame(0, 7, 1, 0, MAGIC_BODY + std::string(600 - 18, '\0'));
    const std::pair<const char *, std::string> ignored[] = {
        {"body 1 instead of the magic", frame(0, 7, 1, 0, bytes({0x01}))},
        {"empty body", frame(0, 7, 1, 0)},
        {"600 bytes announcing 596 (cut to 512)", long_frame},
        {"5 bytes", PROBE.substr(0, 5)},
        {"two probes in one datagram", PROBE + PROBE},
    };
    for (const auto &[what, datagram] : ignored) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(peer.send_to(DISCOVERY_PORT, datagram));
        // Datagrams are handled in order: the first answer must be the one to this probe.
        ASSERT_TRUE(peer.send_to(DISCOVERY_PORT, PROBE));
        std::optional<std::string> answer = peer.receive();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(hex(*answer), ANSWER_FOR_8000);
        // An answer to the ignored datagram would have the same bytes as the one to the probe, so
        // the comparison above cannot tell them apart. Only a second datagram would give it away.
        EXPECT_FALSE(peer.receive(50ms).has_value());
    }
    EXPECT_TRUE(server_->running());
}

TEST_F(Discovery, TakenPortLeavesTheRestWorking) {
    int blocker = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(blocker, 0);
    // The address stays zero, which is INADDR_ANY, so the blocker holds the port on all IPv4
    // addresses.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(DISCOVERY_PORT);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    // Launched directly, after the bind above, so that the test can wait for the failure line.
    server_ = std::make_unique<ServerProcess>(dir_, server_config_text(ports_));
    ASSERT_TRUE(server_->wait_for_log("Failed to bind any discovery port")) << server_->log();
    EXPECT_TRUE(matches_regex(
        server_->log(), "\\[WARN\\] Failed to bind the discovery listener 0\\.0\\.0\\.0:45101: "
                        "Address already in use; "))
        << server_->log();
    UdpPeer peer;
    ASSERT_TRUE(peer.send_to(ports_.command, frame(0, 11, 1, 4)));
    std::optional<std::string> answer = peer.receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(hex(*answer), hex(frame(0, 11, 2, 4)));
    EXPECT_TRUE(server_->running());
    // The server serves without discovery, and says so.
    MpValue status = mp_decode(http_request(ports_.http, "GET", "/status").body);
    EXPECT_EQ(status["server_status"].str, "RUNNING");
    EXPECT_EQ(status["discovery"].str, "unavailable: UDP port 45101: Address already in use");
    EXPECT_EQ(server_->stop(), 0);
    EXPECT_EQ(server_->log().find("Discovery server listening"), std::string::npos);
    server_.reset();
    // Held until the server has stopped, so the port stays taken for the server's whole life.
    close(blocker);
}

} // namespace
