// The real server against hosts that do not play by the rules: a LAN host that writes another
// client's source address into its datagrams, and the index arithmetic such a datagram could
// once abuse. Hosts are addresses of the test's own network namespace (10.200.0.x on a veth
// pair), so these tests need root and skip without it. Input goes to the trace backend's file,
// which shows exactly what the server performed.
#include "harness/http_client.h"
#include "harness/netns.h"
#include "harness/server_process.h"
#include "harness/throwaway_user.h"
#include "harness/wire.h"
#include "harness/zuctl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t MOUSE_MOVE = 1, MOUSE_CLICK = 2, KEYBOARD = 4, INPUT_TEXT = 5, CONTROL = 9,
                   HEARTBEAT = 11;

const std::string CLICK_LEFT = mp_array({mp_int(0), mp_int(2)});

// Waits until the server has read what `peer` sent before: a HEARTBEAT datagram is answered in
// turn. A flood may overrun the socket's buffer, so it is asked again until an answer comes.
bool caught_up(UdpPeer &peer, uint16_t port, uint32_t uid) {
    for (uint32_t index = 1; index <= 20; ++index)
        if (peer.send_to(port, frame(uid, HEARTBEAT, 1, index)) && peer.receive(500ms)) return true;
    return false;
}

class HostileHosts : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!in_private_netns())
            GTEST_SKIP() << "needs a network namespace of its own (root) for host addresses";
        for (const char *command :
             {"ip addr replace 10.200.0.1/24 dev zut0", "ip addr replace 10.200.0.2/24 dev zut1",
              "ip addr replace 10.200.0.3/24 dev zut1", "ip link set zut0 up",
              "ip link set zut1 up"})
            ASSERT_TRUE(netns_run(command)) << command;
    }
    void TearDown() override {
        if (server_) {
            EXPECT_EQ(server_->stop(), 0) << server_->log();
        }
    }

    void start(const std::string &extra = "", bool approval = false) {
        trace_ = dir_.file("input.trace");
        std::string security = approval ? "" : "[security]\napproval = 0\n";
        server_ = std::make_unique<ServerProcess>(
            dir_, server_config_text(ports_, "DEBUG", security + extra),
            std::vector<std::pair<std::string, std::string>>{
                {"ZU_INPUT_BACKEND", "trace:" + trace_}});
        ASSERT_TRUE(server_->wait_for_log("HTTP server listening on")) << server_->log();
    }

    // What the server performed so far, one line per input.
    std::vector<std::string> performed() const { return log_lines(TempDir::read(trace_)); }
    // Left clicks performed so far (a click is a press and a release line).
    size_t clicks() const {
        size_t presses = 0;
        for (const std::string &line : performed())
            presses += line == "button 0 press";
        return presses;
    }

    TempDir dir_;
    ServerPorts ports_ = free_server_ports();
    std::unique_ptr<ServerProcess> server_;
    std::string trace_;
};

// The attack of a host that can write any source address: the victim's address with every small
// uid, carrying keys, text, motion and a power-off. Uids are random over 32 bits, so none of the
// guesses names the victim; nothing is performed, and the victim's own input, on its session and
// by datagram, goes on unhindered.
TEST_F(HostileHosts, ForgedDatagramsWithGuessedUidsPerformNothing) {
    start();
    SessionPeer victim(ports_.session, "10.200.0.2");
    ASSERT_TRUE(victim.authorize(2)) << server_->log();
    EXPECT_GT(victim.uid, 4096u) << "a uid a guesser reaches within its first thousands";

    UdpPeer forger("10.200.0.2"); // the victim's own address
    ASSERT_TRUE(forger.ok());
    const std::vector<std::pair<uint32_t, std::string>> attacks = {
        {KEYBOARD, mp_array({mp_int(65), mp_int(2), mp_int(0)})},
        {INPUT_TEXT, mp_str("rm -rf ~")},
        {MOUSE_MOVE, mp_array({mp_int(82800), mp_int(0)})},
        {CONTROL, mp_array({mp_int(1), mp_int(0)})}, // power off
    };
    for (uint32_t uid = 1; uid <= 4096; ++uid) {
        if (uid == victim.uid) continue;
        for (const auto &[type, body] : attacks)
            ASSERT_TRUE(forger.send_to(ports_.command, frame(uid, type, 1, 0x7fffffffu, body)));
    }
    // Every forged datagram has been read (or dropped by the kernel) once a later one is answered.
    ASSERT_TRUE(caught_up(forger, ports_.command, 0));

    // The victim's own clicks: over its session, and by datagram with its uid from its host.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(victim.send_request(MOUSE_CLICK, CLICK_LEFT));
    // Before a datagram with a later index may overtake them.
    ASSERT_TRUE(victim.sync()) << server_->log();
    UdpPeer own("10.200.0.2");
    ASSERT_TRUE(own.send_to(ports_.command, victim.request(MOUSE_CLICK, CLICK_LEFT)));
    ASSERT_TRUE(caught_up(own, ports_.command, victim.uid));
    ASSERT_TRUE(victim.sync()) << server_->log();

    std::vector<std::string> lines = performed();
    EXPECT_EQ(clicks(), 6u) << TempDir::read(trace_) << server_->log();
    for (const std::string &line : lines)
        EXPECT_TRUE(line == "button 0 press" || line == "button 0 release") << line;
    EXPECT_EQ(server_->log().find("requested by client"), std::string::npos) << server_->log();
}

// A datagram whose index is exactly 2^31 ahead would make the next 2^31 indexes look old, the
// client's own included: it is refused like larger jumps, and the client's next clicks count.
TEST_F(HostileHosts, IndexJumpOfExactlyHalfTheRangeIsRefused) {
    start();
    SessionPeer client(ports_.session, "10.200.0.2");
    ASSERT_TRUE(client.authorize(2)) << server_->log();
    ASSERT_TRUE(client.send_request(MOUSE_CLICK, CLICK_LEFT)); // index 1
    ASSERT_TRUE(client.sync());                                // index 2
    UdpPeer own("10.200.0.2");
    for (uint32_t jump : {0x80000000u, 0x80000001u, 0xffffffffu})
        ASSERT_TRUE(
            own.send_to(ports_.command, frame(client.uid, MOUSE_CLICK, 1, 2 + jump, CLICK_LEFT)));
    ASSERT_TRUE(caught_up(own, ports_.command, client.uid));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(client.send_request(MOUSE_CLICK, CLICK_LEFT));
    ASSERT_TRUE(client.sync());
    EXPECT_EQ(clicks(), 6u) << TempDir::read(trace_) << server_->log();
}

// With the datagram path off nothing listens on the command port; sessions work as before.
TEST_F(HostileHosts, DatagramPathCanBeTurnedOff) {
    start("[command]\nenabled = off\n");
    EXPECT_TRUE(server_->log().find("Command datagrams are off") != std::string::npos)
        << server_->log();
    SessionPeer client(ports_.session, "10.200.0.2");
    ASSERT_TRUE(client.authorize(2)) << server_->log();
    UdpPeer own("10.200.0.2");
    ASSERT_TRUE(own.send_to(ports_.command, client.request(MOUSE_CLICK, CLICK_LEFT)));
    ASSERT_TRUE(own.send_to(ports_.command, frame(client.uid, HEARTBEAT, 1, 1)));
    EXPECT_FALSE(own.receive(500ms).has_value());
    ASSERT_TRUE(client.send_request(MOUSE_CLICK, CLICK_LEFT));
    ASSERT_TRUE(client.sync());
    EXPECT_EQ(clicks(), 1u) << TempDir::read(trace_) << server_->log();
}

// Runs `work` in a child process that has become `user`, and gives its exit status (-1 when it
// could not become the user or did not exit).
int run_as(const ThrowawayUser &user, const std::function<int()> &work) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(user.gid(), user.gid(), user.gid()) != 0 ||
            setresuid(user.uid(), user.uid(), user.uid()) != 0)
            _exit(100);
        _exit(work());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 100 ? -1 : WEXITSTATUS(status);
}

// AUTHORIZE on a new loopback session, then a click: 0 accepted, 1 refused, 2 no answer.
int authorize_and_click(uint16_t port) {
    SessionPeer peer(port);
    if (!peer.send(frame(0, 10, 1, 0, mp_array({mp_uint(1), mp_uint(2)})))) return 2;
    std::optional<std::string> answer = peer.read_frame(5s);
    std::optional<Frame> f = answer ? parse_frame(*answer) : std::nullopt;
    MpValue body = f ? mp_decode(f->body) : MpValue{};
    if (body.items.size() < 3 || body.items[0].type != MpValue::BOOL) return 2;
    if (!body.items[0].b) {
        peer.send_request(MOUSE_CLICK, CLICK_LEFT);
        return 1;
    }
    peer.uid = static_cast<uint32_t>(body.items[2].u);
    peer.send_request(MOUSE_CLICK, CLICK_LEFT);
    return peer.sync() ? 0 : 2;
}

// Loopback is trusted only for the server's own user: a process of another account is a stranger
// that must be approved like a LAN host, and its input is not performed until then.
TEST_F(HostileHosts, AnotherLocalUserWaitsForApproval) {
    ThrowawayUser user(dir_.file("home"));
    ASSERT_TRUE(user.ok());
    // Refused at once rather than held for the user's decision.
    start("[security]\napproval_wait = 0\n", true);
    uint16_t port = ports_.session;
    EXPECT_EQ(run_as(user, [port] { return authorize_and_click(port); }), 1) << server_->log();
    MpValue listed = mp_decode(http_request(ports_.http, "GET", "/clients").body);
    ASSERT_EQ(listed["pending"].items.size(), 1u) << server_->log();
    EXPECT_EQ(listed["pending"].items[0]["address"].str, "127.0.0.1");
    EXPECT_TRUE(performed().empty()) << TempDir::read(trace_);

    // The server's own user needs no approval.
    EXPECT_EQ(authorize_and_click(port), 0) << server_->log();
    EXPECT_EQ(clicks(), 1u) << TempDir::read(trace_);

    // Once the user approves the address, the other account is let in.
    ZuctlRun approve =
        zuctl(dir_, "clients approve 127.0.0.1 --http 127.0.0.1:" + std::to_string(ports_.http));
    ASSERT_EQ(approve.status, 0) << approve.err;
    EXPECT_EQ(run_as(user, [port] { return authorize_and_click(port); }), 0) << server_->log();
    EXPECT_EQ(clicks(), 2u) << TempDir::read(trace_);
}

// Strangers that hold connections open without authorizing (8 addresses x 32, more than all the
// room there is for them) cannot keep out a host the user approved, nor the server's own user:
// both are recognised before they count, and the oldest idle connection makes room for a new one.
TEST_F(HostileHosts, IdleStrangersLeaveRoomForApprovedHosts) {
    for (int host = 10; host < 18; ++host)
        ASSERT_TRUE(netns_run("ip addr replace 10.200.0." + std::to_string(host) + "/24 dev zut1"));
    dir_.write("trusted_clients", "10.200.0.2 - 2026-01-01T00:00:00Z\n");
    start("", true);
    std::vector<std::unique_ptr<SessionPeer>> idle;
    for (int host = 10; host < 18; ++host)
        for (int i = 0; i < 32; ++i) {
            idle.push_back(
                std::make_unique<SessionPeer>(ports_.session, "10.200.0." + std::to_string(host)));
            ASSERT_TRUE(idle.back()->ok());
        }
    // Every idle connection has been accepted (or closed for a newer one) once a later
    // connection of the approved host is answered.
    int approved = 0, own = 0;
    for (int i = 0; i < 25; ++i) {
        SessionPeer phone(ports_.session, "10.200.0.2");
        approved += phone.authorize(2);
        SessionPeer local(ports_.session);
        own += local.authorize(2);
    }
    EXPECT_EQ(approved, 25) << server_->log();
    EXPECT_EQ(own, 25) << server_->log();
    // The strangers were held to their network's share, oldest out first.
    size_t closed = 0;
    for (auto &peer : idle)
        closed += peer->closed_by_peer(20ms);
    EXPECT_GE(closed, idle.size() - 64);
}

// A save of the trusted hosts cut short by a kill leaves its temporary file: the next start
// removes it (and only files named like one), and a save that completes leaves none.
TEST_F(HostileHosts, TrustedClientsLeftoversAreRemovedAtStart) {
    std::string leftover = dir_.write("trusted_clients.tmpAb12Cd", "10.200.0.9 - 2026\n");
    std::string other = dir_.write("trusted_clients.tmpAb", "not a save's\n");
    start("", true);
    EXPECT_NE(access(leftover.c_str(), F_OK), 0) << server_->log();
    EXPECT_EQ(access(other.c_str(), F_OK), 0);
    ZuctlRun approve =
        zuctl(dir_, "clients approve 10.200.0.3 --http 127.0.0.1:" + std::to_string(ports_.http));
    ASSERT_EQ(approve.status, 0) << approve.err;
    size_t temporary = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir_.path()))
        temporary += entry.path().filename().string().rfind("trusted_clients.tmp", 0) == 0;
    EXPECT_EQ(temporary, 1u) << "only the file that is not a save's";
}

} // namespace
