// Who may drive the computer: the allowed networks, approval of new hosts through zuctl, the
// HTTP interface and a desktop notification, revocation, the admin token and the limit on
// AUTHORIZE attempts. Clients speak from addresses of the test's own network namespace
// (10.200.0.x and 203.0.113.7 on a veth pair), so these tests need root and skip without it.
#include "harness/http_client.h"
#include "harness/server_process.h"
#include "harness/wire.h"
#include "harness/x_client.h"
#include "harness/xvfb.h"
#include "harness/zuctl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

#include "harness/netns.h"
#include "access/approval.h"

#include <arpa/inet.h>
#include <event2/event.h>

namespace {

// Each test builds its frames with these numbers, and answer() accepts a reply when its type is
// AUTHORIZE again, so request and answer share one type.
constexpr uint32_t AUTHORIZE = 10, HEARTBEAT = 11, MOUSE_MOVE = 1;

// The answer to one AUTHORIZE [type, version]: accepted, refused, or none at all.
enum class Answer { ACCEPTED, REFUSED, NONE };

// The answer to an AUTHORIZE already sent, waited for up to `timeout`; a refusal's reason (the
// text the answer carries where an accepted one has the MAC list) into *reason.
Answer answer(SessionPeer &peer, std::chrono::milliseconds timeout = 2s,
              std::string *reason = nullptr) {
    // One frame is looked at. Silence until the timeout, a frame that does not parse and a frame
    // of another type all end as NONE, so a test must read any pending heartbeat answer before it
    // asks here.
    std::optional<std::string> data = peer.read_frame(timeout);
    std::optional<Frame> f = data ? parse_frame(*data) : std::nullopt;
    if (!f || f->type != AUTHORIZE) return Answer::NONE;
    MpValue body = mp_decode(f->body);
    // The size check guards the fixed indexes read below: 0 is the verdict, 2 the uid and 5 the
    // refusal's reason.
    if (body.items.size() < 7 || body.items[0].type != MpValue::BOOL) return Answer::NONE;
    if (!body.items[0].b) {
        if (reason) *reason = body.items[5].str;
        return Answer::REFUSED;
    }
    // The uid goes into the first field of later frames, as in frame(local.uid, HEARTBEAT, ...). A
    // refusal or a missing answer leaves the peer's uid as it was.
    peer.uid = static_cast<uint32_t>(body.items[2].u);
    return Answer::ACCEPTED;
}

// Sends without waiting, so that a test can approve, deny or let time pass before it calls
// answer(). The uid field is 0 because an unauthorized peer has none yet.
bool send_authorize(SessionPeer &peer, uint32_t type = 1, uint32_t version = 1) {
    return peer.send(frame(0, AUTHORIZE, 1, 0, mp_array({mp_uint(type), mp_uint(version)})));
}

// A failed send counts as NONE too. The tests of refused networks need that, because the server
// may have closed the connection before the request is written.
Answer ask(SessionPeer &peer, uint32_t type = 1, uint32_t version = 1,
           std::string *reason = nullptr) {
    if (!send_authorize(peer, type, version)) return Answer::NONE;
    return answer(peer, 2s, reason);
}

// Makes a failed comparison print words instead of enum numbers. EXPECT_EQ compares the returned
// pointers, not the text, so both sides must come from this function; comparing its result with a
// literal written in a test would depend on where the compiler places that literal.
const char *name(Answer a) {
    return a == Answer::ACCEPTED ? "accepted" : a == Answer::REFUSED ? "refused" : "no answer";
}

int count_lines(const std::string &log) {
    return static_cast<int>(log_lines(log).size());
}

class Approval : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but TearDown still runs, which is one
        // reason why it checks server_ for null.
        if (!in_private_netns())
            GTEST_SKIP() << "needs a network namespace of its own (root) for client addresses";
        for (const char *command :
             {"ip addr replace 10.200.0.1/24 dev zut0", "ip addr replace 10.200.0.2/24 dev zut1",
              "ip addr replace 10.200.0.3/24 dev zut1", "ip addr replace 10.200.0.4/24 dev zut1",
              "ip addr replace 203.0.113.7/24 dev zut1", "ip link set zut0 up",
              "ip link set zut1 up"})
            ASSERT_TRUE(netns_run(command)) << command;
    }
    void TearDown() override {
        // server_ is null after a skip, in a test that used a ServerProcess of its own, and after
        // a test that stopped its server and reset the pointer. Otherwise the exit status is part
        // of the test: a server that does not end with 0 fails it here.
        if (server_) {
            EXPECT_EQ(server_->stop(), 0) << server_->log();
        }
    }

    // Writes a [security] section from `security`, starts the server with `env` added and returns
    // once HTTP is up. The new process is created before the old one in server_ is destroyed, so a
    // test that starts a second server must stop the first to free the ports.
    void start(const std::string &security = "",
               std::vector<std::pair<std::string, std::string>> env = {}) {
        // Unless a test says otherwise, AUTHORIZE from a host awaiting approval is refused at
        // once instead of waiting for the decision.
        std::string wait = security.find("approval_wait") == std::string::npos ? "approval_wait = 0\n" : "";
        std::string extra = "[security]\n" + wait + security + "\n";
        server_ =
            std::make_unique<ServerProcess>(dir_, server_config_text(ports_, "DEBUG", extra), env);
        // A failed ASSERT returns from start(), not from the calling test. The HTTP interface has
        // to be up before clients() and ctl() can reach the server.
        ASSERT_TRUE(server_->wait_for_log("HTTP server listening on")) << server_->log();
    }
    ZuctlRun ctl(const std::string &args) {
        return zuctl(dir_, args + " --http 127.0.0.1:" + std::to_string(ports_.http));
    }
    // Reads without an admin token. The result is a value, so a test that keeps a reference to one
    // of its entries must first store the whole answer in a variable.
    MpValue clients() { return mp_decode(http_request(ports_.http, "GET", "/clients").body); }
    static bool lists(const MpValue &hosts, const std::string &address) {
        for (const MpValue &h : hosts.items)
            if (h["address"].str == address) return true;
        return false;
    }

    // Members are destroyed in reverse order, so declaring the directory first makes it outlive
    // the server process that works in it.
    TempDir dir_;
    // Chosen once per test, so a server started again in the same test listens on the same ports.
    ServerPorts ports_ = free_server_ports();
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(Approval, OnlyAllowedNetworksReachTheServer) {
    struct Case {
        const char *allow; // null: the default
        const char *from;
        bool reaches;
    } cases[] = {
        {nullptr, "203.0.113.7", false},        {nullptr, "10.200.0.2", true},
        {"any", "203.0.113.7", true},           {"10.200.0.0/30, 192.0.2.1", "10.200.0.2", true},
        {"10.200.0.0/30", "10.200.0.4", false}, {"10.200.0.0/30", "203.0.113.7", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.allow ? c.allow : "default") + " from " + c.from);
        start(c.allow ? std::string("allow = ") + c.allow : "");
        // Repeated so that the check for a single log line below has several refusals to fold
        // together.
        for (int attempt = 0; attempt < 3; ++attempt) {
            SessionPeer peer(ports_.session, c.from);
            // Holds for refused hosts as well: the kernel completes the TCP handshake before the
            // server sees the address. The refusal therefore shows as a missing answer and a
            // closed connection, not as a failed connect.
            ASSERT_TRUE(peer.ok());
            // Allowed hosts reach AUTHORIZE (and are refused there: not approved yet).
            EXPECT_EQ(name(ask(peer)), name(c.reaches ? Answer::REFUSED : Answer::NONE));
            if (!c.reaches) {
                EXPECT_TRUE(peer.closed_by_peer(1s));
            }
        }
        UdpPeer udp(c.from);
        ASSERT_TRUE(udp.send_to(ports_.command, frame(0, HEARTBEAT, 1, 1)));
        // The UDP port follows the same list, and an allowed host gets an answer here although it
        // is not approved. Where silence is expected the whole timeout is spent, hence the shorter
        // 300 ms.
        EXPECT_EQ(udp.receive(c.reaches ? 2s : 300ms).has_value(), c.reaches);
        std::string log = server_->log();
        // Starts at " from" so that it matches the refusal of a session connection and that of a
        // datagram alike.
        std::string refused = std::string(" from ") + c.from + ": not in the allowed networks";
        if (c.reaches) {
            EXPECT_EQ(log.find(refused), std::string::npos) << log;
        } else {
            // Three refused connections and a datagram: one line, not one per attempt.
            EXPECT_TRUE(has_log_line(
                log, "WARN", "Refused session connection" + refused + " ([security] allow)"))
                << log;
            // find and rfind agree when the text occurs exactly once. They would also agree if it
            // were absent, which the check before this one rules out.
            EXPECT_EQ(log.find(refused), log.rfind(refused)) << log;
        }
        // Each case needs its own configuration on the same ports, so the server must be gone
        // before the next start(). After the last case the reset leaves nothing for TearDown to
        // stop.
        ASSERT_EQ(server_->stop(), 0) << server_->log();
        server_.reset();
    }
}

TEST_F(Approval, UnparsableAllowListStopsTheStart) {
    // A local process instead of server_, because TearDown expects exit status 0 and this server
    // is meant to fail. An IPv4 prefix has at most 32 bits, so /33 cannot be parsed.
    ServerProcess server(dir_,
                         server_config_text(ports_, "DEBUG", "[security]\nallow = 10.0.0.0/33\n"));
    // 255 is how an exit status of -1 reads, since the system keeps its low eight bits.
    EXPECT_EQ(server.wait_exit(10s), 255) << server.log();
    EXPECT_NE(server.log().find("Failed to parse [security] allow '10.0.0.0/33'"),
              std::string::npos)
        << server.log();
}

// The whole life of a host: it asks, waits, is approved (input then arrives), stays approved
// across a restart, is revoked (its open session ends at once) and is refused again.
TEST_F(Approval, ApproveRestartRevoke) {
    XvfbServer x;
    ASSERT_TRUE(x.ok());
    std::vector<std::pair<std::string, std::string>> display = {{"DISPLAY", x.display()},
                                                                {"ZU_INPUT_BACKEND", ""}};
    server_ = std::make_unique<ServerProcess>(
        dir_, server_config_text(ports_, "DEBUG", "[security]\napproval_wait = 0\n"), display);
    ASSERT_TRUE(server_->wait_for_log("HTTP server listening on")) << server_->log();

    SessionPeer phone(ports_.session, "10.200.0.2");
    // Type 2 and version 3 differ from the defaults of ask(), so finding them in the pending entry
    // below proves that they came from this request.
    EXPECT_EQ(name(ask(phone, 2, 3)), name(Answer::REFUSED));
    // Input before approval goes nowhere.
    PointerPosition before = pointer_position(x.display());
    ASSERT_TRUE(before.ok);
    phone.send(frame(0, MOUSE_MOVE, 1, 1, mp_array({mp_int(5000), mp_int(5000)})));
    // Also serves as a barrier: TCP keeps the order of the frames, so once this answer is back the
    // server has already dealt with the mouse move sent before it, and the pointer can be compared
    // without a sleep.
    EXPECT_EQ(name(ask(phone, 2, 3)), name(Answer::REFUSED));
    PointerPosition still = pointer_position(x.display());
    EXPECT_EQ(still.x, before.x);
    EXPECT_TRUE(has_log_line(server_->log(), "WARN",
                             "Client 10.200.0.2 asks to control this computer; approve it with: "
                             "zuctl clients approve 10.200.0.2"))
        << server_->log();

    MpValue listed = clients();
    ASSERT_EQ(listed["pending"].items.size(), 1u) << server_->log();
    // Refers into `listed`, which is assigned again after the approval, so it must not be used
    // past that point. The ASSERT on the size protects the index.
    const MpValue &pending = listed["pending"].items[0];
    EXPECT_EQ(pending["address"].str, "10.200.0.2");
    EXPECT_EQ(pending["client_type"].u, 2u);
    EXPECT_EQ(pending["client_version"].u, 3u);
    EXPECT_GT(pending["asked_at"].u, 0u);
    EXPECT_TRUE(listed["trusted"].items.empty());
    ZuctlRun list = ctl("clients");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("pending   1\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("  10.200.0.2 "), std::string::npos) << list.out;

    ZuctlRun approve = ctl("clients approve 10.200.0.2");
    EXPECT_EQ(approve.status, 0) << approve.err;
    // Asked on the connection that was refused twice before: a refusal does not close it, and an
    // approval takes effect without a reconnect.
    ASSERT_EQ(name(ask(phone, 2, 3)), name(Answer::ACCEPTED)) << server_->log();
    phone.send_request(MOUSE_MOVE, mp_array({mp_int(5000), mp_int(5000)}));
    bool moved = false;
    // Input reaches the X server some time after the frame is sent, so the pointer is polled, up
    // to 100 times 20 ms or about two seconds.
    for (int i = 0; i < 100 && !moved; ++i, std::this_thread::sleep_for(20ms))
        moved = pointer_position(x.display()).x != before.x;
    EXPECT_TRUE(moved) << server_->log();
    // The line is the address, a hardware address and a UTC time. The second field is "-" here;
    // ApprovalFollowsTheHardwareAddress fills the neighbour table first and finds a real one in
    // its place.
    EXPECT_TRUE(matches_regex(TempDir::read(dir_.file("trusted_clients")),
                              "^10\\.200\\.0\\.2 - [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z$"))
        << TempDir::read(dir_.file("trusted_clients"));
    listed = clients();
    EXPECT_TRUE(listed["pending"].items.empty());
    EXPECT_TRUE(lists(listed["trusted"], "10.200.0.2"));

    // The approval is read back at the next start.
    phone.close();
    ASSERT_EQ(server_->stop(), 0) << server_->log();
    // Starts from the same directory and the configuration already in it, so the trusted_clients
    // file of the first run is what the new process finds.
    server_ =
        std::make_unique<ServerProcess>(dir_, TempDir::read(dir_.file("server.conf")), display);
    ASSERT_TRUE(server_->wait_for_log("HTTP server listening on")) << server_->log();
    SessionPeer again(ports_.session, "10.200.0.2");
    // Asks as type 1 version 1, although the host was approved as type 2 version 3: the approval
    // belongs to the host, not to the kind of client.
    ASSERT_EQ(name(ask(again)), name(Answer::ACCEPTED)) << server_->log();

    SessionPeer local(ports_.session); // the server's own user: trusted, stays connected
    ASSERT_EQ(name(ask(local)), name(Answer::ACCEPTED));
    auto revoked_at = std::chrono::steady_clock::now();
    ZuctlRun revoke = ctl("clients revoke 10.200.0.2");
    EXPECT_EQ(revoke.status, 0) << revoke.err;
    EXPECT_TRUE(again.closed_by_peer(1s)) << server_->log();
    // Measured from before zuctl is started, so the two seconds cover the command, its HTTP
    // request and the closing of the session.
    EXPECT_LT(std::chrono::steady_clock::now() - revoked_at, 2s);
    // Revoking takes the approval away but not the access to the port: the host is still in an
    // allowed network, so it gets a refusal rather than a dropped connection.
    SessionPeer after(ports_.session, "10.200.0.2");
    EXPECT_EQ(name(ask(after)), name(Answer::REFUSED));
    EXPECT_EQ(TempDir::read(dir_.file("trusted_clients")).find("10.200.0.2"), std::string::npos);
    // An answer here shows that the revocation closed the sessions of the revoked address and left
    // the others alone.
    local.send(frame(local.uid, HEARTBEAT, 1, 1));
    EXPECT_TRUE(local.read_frame(2s).has_value()) << "the loopback session was closed too";

    // Revoking what is not trusted is an error and changes nothing; the server's own user on
    // loopback needs no approval, so there is none to revoke.
    EXPECT_EQ(ctl("clients revoke 10.200.0.3").status, 1);
    ZuctlRun loopback = ctl("clients revoke 127.0.0.1");
    EXPECT_EQ(loopback.status, 1);
    EXPECT_NE(loopback.err.find("This address is not trusted."), std::string::npos) << loopback.err;
}

TEST_F(Approval, DenyDropsThePendingRequest) {
    start();
    SessionPeer peer(ports_.session, "10.200.0.3");
    ASSERT_EQ(name(ask(peer)), name(Answer::REFUSED));
    ASSERT_TRUE(lists(clients()["pending"], "10.200.0.3"));
    ZuctlRun deny = ctl("--json clients deny 10.200.0.3");
    EXPECT_EQ(deny.status, 0) << deny.err;
    // The output is compared as a whole, so a new field or different spacing in the JSON of zuctl
    // breaks this test.
    EXPECT_EQ(deny.out, "{\"result\":\"success\",\"message\":\"\"}\n");
    EXPECT_FALSE(lists(clients()["pending"], "10.200.0.3"));
    // A denied host asking again is refused without becoming a request again.
    EXPECT_EQ(name(ask(peer)), name(Answer::REFUSED));
    EXPECT_TRUE(clients()["pending"].items.empty());
    // The first deny used up the request, so a second one finds nothing pending and fails with
    // status 1.
    EXPECT_EQ(ctl("clients deny 10.200.0.3").status, 1);
    EXPECT_EQ(ctl("clients approve not-an-address").status, 1);
}

// An approval made while the neighbour table knew the host's hardware address follows that
// address to the host's next IPv4 address, and only that hardware address.
TEST_F(Approval, ApprovalFollowsTheHardwareAddress) {
    for (const char *command : {"ip neigh replace 10.200.0.2 lladdr 02:00:00:00:00:aa dev zut0",
                                "ip neigh replace 10.200.0.3 lladdr 02:00:00:00:00:aa dev zut0",
                                "ip neigh replace 10.200.0.4 lladdr 02:00:00:00:00:bb dev zut0"})
        ASSERT_TRUE(netns_run(command)) << command;
    start();
    SessionPeer first(ports_.session, "10.200.0.2");
    ASSERT_EQ(name(ask(first)), name(Answer::REFUSED));
    EXPECT_EQ(clients()["pending"].items[0]["mac"].str, "02:00:00:00:00:aa");
    ASSERT_EQ(ctl("clients approve 10.200.0.2").status, 0);
    EXPECT_NE(TempDir::read(dir_.file("trusted_clients")).find("10.200.0.2 02:00:00:00:00:aa "),
              std::string::npos);

    SessionPeer moved(ports_.session, "10.200.0.3");
    EXPECT_EQ(name(ask(moved)), name(Answer::ACCEPTED)) << server_->log();
    SessionPeer other(ports_.session, "10.200.0.4");
    EXPECT_EQ(name(ask(other)), name(Answer::REFUSED));
    // The old address itself now belongs to another device.
    ASSERT_TRUE(netns_run("ip neigh replace 10.200.0.2 lladdr 02:00:00:00:00:cc dev zut0"));
    SessionPeer stranger(ports_.session, "10.200.0.2");
    // The address is still in the trusted file, but the stored hardware address ends in aa and the
    // table now says cc. When an approval has a hardware address, the IPv4 address alone is not
    // enough.
    EXPECT_EQ(name(ask(stranger)), name(Answer::REFUSED));
}

TEST_F(Approval, ApprovalOffAcceptsEveryClientTypeOneOrTwo) {
    // start() looks for the text "approval_wait", which "approval = 0" does not contain, so it
    // still adds approval_wait = 0.
    start("approval = 0");
    for (uint32_t type : {1u, 2u, 3u}) {
        SessionPeer peer(ports_.session, "10.200.0.2");
        // Type 3 is refused even with approval switched off, so the check of the client type does
        // not depend on that setting.
        EXPECT_EQ(name(ask(peer, type)), name(type == 3 ? Answer::REFUSED : Answer::ACCEPTED));
    }
    EXPECT_TRUE(clients()["pending"].items.empty());
    EXPECT_EQ(server_->log().find("asks to control"), std::string::npos);
}

TEST_F(Approval, PostsWithoutTheAdminTokenChangeNothing) {
    start();
    std::string token_file = runtime_dir(dir_) + "/zu_server/admin-token";
    struct stat st {};
    ASSERT_EQ(stat(token_file.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: the token file and
    // its directory are open to their owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((runtime_dir(dir_) + "/zu_server").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string config = TempDir::read(server_->config_path());
    std::string approve = "\x82\xa7"
                          "address\xaa"
                          "10.200.0.2\xa6"
                          "action\xa7"
                          "approve";
    std::string set = mp_config_entries({{"logger", "file", dir_.file("bashrc")}});
    std::string wrong(64, 'a');
    // The last case sends the real token with its first seven characters, "Bearer ", cut off, so a
    // server that compared the bare token would let it pass.
    for (const auto &[what, headers] :
         std::vector<std::pair<const char *, std::vector<std::pair<std::string, std::string>>>>{
             {"no token", {}},
             {"wrong token", {{"Authorization", "Bearer " + wrong}}},
             {"token without scheme",
              {{"Authorization", admin_authorization(runtime_dir(dir_)).second.substr(7)}}}}) {
        HttpOptions o;
        o.headers = headers;
        EXPECT_EQ(http_request(ports_.http, "POST", "/config", set, o).status, 401) << what;
        EXPECT_EQ(http_request(ports_.http, "POST", "/clients", approve, o).status, 401) << what;
        // The empty body gets 401 like the others, so the missing token decides the answer, not
        // the content of the request.
        EXPECT_EQ(http_request(ports_.http, "POST", "/command", "", o).status, 401) << what;
    }
    EXPECT_EQ(TempDir::read(server_->config_path()), config);
    EXPECT_TRUE(clients()["trusted"].items.empty());
    EXPECT_EQ(http_request(ports_.http, "GET", "/status").status, 200);

    HttpOptions o;
    o.headers = {admin_authorization(runtime_dir(dir_))};
    EXPECT_EQ(http_request(ports_.http, "POST", "/clients", approve, o).status, 200);
    EXPECT_TRUE(lists(clients()["trusted"], "10.200.0.2"));
    // These requests carry the right token and fail on their content. The second announces ten
    // characters and delivers four; the third has an address but no action; the fourth has a
    // proper action for something that is not an address.
    struct Case {
        std::string body, message;
    } bad[] = {
        {"\x90", "Failed to parse request data."},
        {"\x81\xa7"
         "address\xaa"
         "10.1", // cut short
         "Failed to parse request data."},
        {"\x81\xa7"
         "address\xaa"
         "10.200.0.9",
         "Unknown action: approve, deny or revoke."},
        {"\x82\xa7"
         "address\xa4"
         "host\xa6"
         "action\xa7"
         "approve",
         "Not an IPv4 address."},
    };
    for (const Case &c : bad) {
        // The outcome is read from the result and message in the body; the HTTP status is not
        // looked at.
        MpValue r = mp_decode(http_request(ports_.http, "POST", "/clients", c.body, o).body);
        EXPECT_EQ(r["result"].str, "error") << c.message;
        EXPECT_EQ(r["message"].str, c.message);
    }
    EXPECT_EQ(clients()["trusted"].items.size(), 1u);
    // The Origin and Host rules hold for /clients as for the other paths.
    o.headers.push_back({"Origin", "http://evil.example"});
    EXPECT_EQ(http_request(ports_.http, "GET", "/clients", "", o).status, 403);
}

TEST_F(Approval, FloodOfAuthorizeFromAnUntrustedHostIsLimited) {
    start();
    SessionPeer local(ports_.session);
    ASSERT_EQ(name(ask(local)), name(Answer::ACCEPTED));
    // Taken after the start and the first accepted client, so that the difference at the end
    // counts the lines of the flood and not those of the start.
    size_t log_before = count_lines(server_->log());

    SessionPeer flood(ports_.session, "10.200.0.2");
    std::string frames;
    for (int i = 0; i < 10000; ++i)
        frames += frame(0, AUTHORIZE, 1, 0, mp_array({mp_uint(1), mp_uint(1)}));
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(flood.send(frames));
    // The datagrams come from another address than the TCP flood, and each flood is held to the
    // bound on its own.
    UdpPeer udp("10.200.0.3");
    for (int i = 0; i < 10000; ++i)
        udp.send_to(ports_.command, frame(0, AUTHORIZE, 1, 0, mp_array({mp_uint(3), mp_uint(1)})));

    // Other clients are served meanwhile.
    for (uint32_t i = 1; i <= 5; ++i) {
        ASSERT_TRUE(local.send(frame(local.uid, HEARTBEAT, 1, i)));
        EXPECT_TRUE(local.read_frame(2s).has_value()) << "heartbeat " << i;
    }
    std::string answers = flood.read_for(1s);
    // Whole seconds rounded down, plus one, so that a started second counts in full. After 1.4 s
    // this gives 2, and the bounds below allow 5 * 2 + 5 = 15 answers.
    int seconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count()) +
                  1;
    size_t answered = 0;
    // Counts frames without decoding them: a four-byte size, highest byte first, then that many
    // bytes. A size of 20 moves `at` on by 24. The casts to uint8_t keep bytes above 127 from
    // turning negative before the shift. A last frame that is cut short still counts, and the loop
    // ends because `at` is then past the end.
    for (size_t at = 0; at + 4 <= answers.size(); ++answered) {
        uint32_t size = (static_cast<uint8_t>(answers[at]) << 24) |
                        (static_cast<uint8_t>(answers[at + 1]) << 16) |
                        (static_cast<uint8_t>(answers[at + 2]) << 8) |
                        static_cast<uint8_t>(answers[at + 3]);
        at += size + 4;
    }
    EXPECT_LE(answered, static_cast<size_t>(5 * seconds + 5));
    // The lower bound matters as much as the upper one: a server that answered nobody would
    // satisfy the limit too.
    EXPECT_GE(answered, 1u);
    int udp_answers = 0;
    // Each datagram received is one answer; the count ends at the first 200 ms of silence.
    while (udp.receive(200ms))
        ++udp_answers;
    EXPECT_LE(udp_answers, 5 * seconds + 5);
    EXPECT_GE(udp_answers, 1);
    // 20,000 requests may add fewer than 100 lines, so neither refusals nor limited attempts may
    // be logged one by one.
    EXPECT_LT(count_lines(server_->log()) - log_before, 100u) << server_->log();
}

// A private session bus with a stand-in for the desktop's notification service: it records each
// Notify call and answers with an id, and the test invokes an action as a user would.
class NotificationService {
  public:
    // Starts the daemon, connects, registers the object and its name, then hands the bus to a
    // thread. A failure on the way returns early with ok_ still false and no thread running, so a
    // test must check ok() before it uses the service.
    explicit NotificationService(const TempDir &dir) {
        std::string socket_path = dir.file("bus");
        address_ = "unix:path=" + socket_path;
        daemon_ = fork();
        if (daemon_ == 0) {
            // The kernel ends the daemon when its parent dies, so a crashed test, whose destructor
            // does not run, leaves no daemon behind.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                   ("--address=" + address_).c_str(), static_cast<char *>(nullptr));
            // Reached when dbus-daemon cannot be executed. _exit skips the exit handlers and
            // buffered output that the child copied from the test process; exit() would run them a
            // second time.
            _exit(127);
        }
        // The daemon needs a moment to create its socket. Up to 500 attempts 10 ms apart give it
        // about five seconds, and bus_ stays null if none succeeds.
        for (int i = 0; i < 500 && !connect(&bus_); ++i)
            std::this_thread::sleep_for(10ms);
        if (!bus_) return;
        // Static because sd-bus keeps using the table after the call that registers it. The
        // signature of Notify stands for application, replaced id, icon, summary, body, action
        // list, hints and timeout.
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", on_notify, 0),
            SD_BUS_METHOD("CloseNotification", "u", "", on_close, 0),
            SD_BUS_VTABLE_END,
        };
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", vtable, this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) < 0)
            return;
        // From here until the join in the destructor this thread alone uses bus_, because a bus
        // connection of sd-bus must not be used by two threads at once.
        thread_ = std::thread([this] {
            while (!stop_) {
                {
                    // Held while sd_bus_process runs, and on_notify and on_close are called from
                    // inside it. They can therefore change the lists without locking, and taking
                    // this mutex in them would deadlock.
                    std::lock_guard<std::mutex> lock(mutex_);
                    // As a desktop does, the notification goes when one of its actions is chosen.
                    for (const auto &[id, action] : to_invoke_) {
                        sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications",
                                           "org.freedesktop.Notifications", "ActionInvoked", "us",
                                           id, action.c_str());
                        visible_.erase(id);
                    }
                    to_invoke_.clear();
                    while (sd_bus_process(bus_, nullptr) > 0) {
                    }
                }
                // Waits outside the lock so that tests can read the lists meanwhile. The 20,000
                // microseconds bound how long a stop or a queued action goes unnoticed.
                sd_bus_wait(bus_, 20000);
            }
        });
        ok_ = true;
    }
    ~NotificationService() {
        // The order matters: the thread must have ended before the bus it uses is released, and
        // the daemon goes last so that the connection can still be flushed.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        sd_bus_flush_close_unref(bus_);
        // After a failed fork daemon_ is -1, and kill(-1, ...) would signal every process the test
        // may signal. waitpid then collects the ended daemon so that it does not stay a zombie.
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            waitpid(daemon_, nullptr, 0);
        }
    }

    bool ok() const { return ok_; }
    const std::string &address() const { return address_; }

    struct Shown {
        uint32_t id;
        std::string app, summary, body;
        std::vector<std::string> actions;
    };
    // The notifications shown so far.
    std::vector<Shown> shown() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Holds one entry per Notify call, replacements included, so its size tells how often the
        // server notified, not how many notifications are on the screen.
        return shown_;
    }
    std::vector<uint32_t> closed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }
    // The notifications on the screen now (the last content of each), and the most there were
    // at one time.
    std::vector<Shown> visible() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Shown> out;
        // A replacement is appended to shown_ under the id it replaces, so the search runs from
        // the back. If id 40 was shown twice, the second content is returned.
        for (uint32_t id : visible_)
            for (auto it = shown_.rbegin(); it != shown_.rend(); ++it)
                if (it->id == id) {
                    out.push_back(*it);
                    break;
                }
        return out;
    }
    size_t most_visible() {
        std::lock_guard<std::mutex> lock(mutex_);
        return most_visible_;
    }
    // ActionInvoked from the service itself (sent by its own thread), or from another
    // connection of the same bus.
    bool invoke(uint32_t id, const char *action, bool as_service = true) {
        if (as_service) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Queued rather than sent, because the bus belongs to the service's thread. True
            // therefore means accepted for sending, and a test has to wait for the effect.
            to_invoke_.emplace_back(id, action);
            return true;
        }
        // The signal carries the same path, interface and member, but its sender is a connection
        // that does not own the name of the notification service.
        sd_bus *other = nullptr;
        if (!connect(&other)) return false;
        int r =
            sd_bus_emit_signal(other, "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "ActionInvoked", "us", id, action);
        sd_bus_flush_close_unref(other);
        return r >= 0;
    }

  private:
    // Sets *bus on success alone; a half set up connection is released here. The constructor's
    // retry loop relies on that, since it tests bus_ afterwards.
    bool connect(sd_bus **bus) {
        sd_bus *b = nullptr;
        if (sd_bus_new(&b) < 0) return false;
        if (sd_bus_set_address(b, address_.c_str()) < 0 || sd_bus_set_bus_client(b, 1) < 0 ||
            sd_bus_start(b) < 0) {
            sd_bus_unref(b);
            return false;
        }
        *bus = b;
        return true;
    }
    static int on_notify(sd_bus_message *m, void *userdata, sd_bus_error *) {
        auto *self = static_cast<NotificationService *>(userdata);
        Shown s{};
        const char *app, *icon, *summary, *body;
        uint32_t replaces;
        // Reads the first five arguments and stops before the action list. The strings belong to
        // the message, so they are copied into Shown before the handler returns.
        if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body) < 0)
            return -EINVAL;
        s.app = app;
        s.summary = summary;
        s.body = body;
        sd_bus_message_enter_container(m, 'a', "s");
        const char *action;
        // Actions come as a flat list of key and label in turn, for example allow, Allow, deny,
        // Deny. The read returns 0 at the end of the list.
        while (sd_bus_message_read(m, "s", &action) > 0)
            s.actions.push_back(action);
        sd_bus_message_exit_container(m);
        // A replacement keeps the id of the notification it replaces, when that one is shown.
        s.id = replaces != 0 && self->visible_.count(replaces) ? replaces : self->next_id_++;
        self->shown_.push_back(s);
        self->visible_.insert(s.id);
        self->most_visible_ = std::max(self->most_visible_, self->visible_.size());
        return sd_bus_reply_method_return(m, "u", s.id);
    }
    static int on_close(sd_bus_message *m, void *userdata, sd_bus_error *) {
        uint32_t id = 0;
        sd_bus_message_read(m, "u", &id);
        auto *self = static_cast<NotificationService *>(userdata);
        // Recorded even if the notification is no longer visible; erasing an id that is not in the
        // set does nothing.
        self->closed_.push_back(id);
        self->visible_.erase(id);
        return sd_bus_reply_method_return(m, "");
    }

    std::string address_;
    pid_t daemon_ = -1;
    sd_bus *bus_ = nullptr;
    std::thread thread_;
    // Atomic because the thread reads it without taking mutex_.
    std::atomic<bool> stop_{false};
    // Guards the lists, the set of visible ids, most_visible_ and next_id_ between the service's
    // thread and the test.
    std::mutex mutex_;
    std::vector<Shown> shown_;
    std::vector<uint32_t> closed_;
    std::set<uint32_t> visible_;
    size_t most_visible_ = 0;
    uint32_t next_id_ = 40;
    std::vector<std::pair<uint32_t, std::string>> to_invoke_;
    bool ok_ = false;
};

TEST_F(Approval, DesktopNotificationAllowTrustsTheHost) {
    // A local of the test body, so the service and its bus are gone before TearDown stops the
    // server. The server must also stop properly after losing its session bus.
    NotificationService service(dir_);
    ASSERT_TRUE(service.ok()) << "no private dbus-daemon";
    start("", {{"DBUS_SESSION_BUS_ADDRESS", service.address()}});

    SessionPeer phone(ports_.session, "10.200.0.2");
    ASSERT_EQ(name(ask(phone)), name(Answer::REFUSED));
    std::vector<NotificationService::Shown> shown;
    for (int i = 0; i < 200 && shown.empty(); ++i, std::this_thread::sleep_for(10ms))
        shown = service.shown();
    ASSERT_EQ(shown.size(), 1u) << server_->log();
    EXPECT_EQ(shown[0].app, "zu_server");
    EXPECT_NE(shown[0].body.find("10.200.0.2"), std::string::npos) << shown[0].body;
    EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"allow", "Allow", "deny", "Deny"}));
    // Asking again does not stack notifications.
    ASSERT_EQ(name(ask(phone)), name(Answer::REFUSED));

    // Another program on the bus cannot answer in the service's name.
    ASSERT_TRUE(service.invoke(shown[0].id, "allow", false));
    // Nothing is expected to happen, so there is no event to wait for; the pause gives the forged
    // signal time to arrive before the next request shows that it had no effect.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(name(ask(phone)), name(Answer::REFUSED)) << server_->log();

    ASSERT_TRUE(service.invoke(shown[0].id, "allow"));
    // The signal travels through two processes, so the log line is awaited as the sign that the
    // decision has been taken before the phone asks again.
    ASSERT_TRUE(server_->wait_for_log("Desktop answer for client 10.200.0.2: Allow", 5s))
        << server_->log();
    EXPECT_EQ(name(ask(phone)), name(Answer::ACCEPTED)) << server_->log();
    EXPECT_NE(TempDir::read(dir_.file("trusted_clients")).find("10.200.0.2 "), std::string::npos);
    // Four requests from the phone led to a single Notify call, so the repeated ones did not even
    // replace the notification.
    EXPECT_EQ(service.shown().size(), 1u);

    // A request approved through zuctl instead takes its notification off the screen.
    SessionPeer tablet(ports_.session, "10.200.0.3");
    ASSERT_EQ(name(ask(tablet)), name(Answer::REFUSED));
    for (int i = 0; i < 200 && service.shown().size() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(service.shown().size(), 2u);
    ASSERT_EQ(ctl("clients approve 10.200.0.3").status, 0);
    std::vector<uint32_t> closed;
    for (int i = 0; i < 200 && closed.empty(); ++i, std::this_thread::sleep_for(10ms))
        closed = service.closed();
    // Compares the whole list, so it also shows that the server did not close the phone's
    // notification, which had gone when its action was chosen.
    EXPECT_EQ(closed, std::vector<uint32_t>{service.shown()[1].id});
}

TEST_F(Approval, WithoutASessionBusTheLogAndZuctlAreTheWay) {
    // Points to a socket in the test's directory that nobody creates, so the connection to the bus
    // fails whatever desktop the test machine has.
    start("", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.file("no-bus")}});
    EXPECT_TRUE(server_->wait_for_log("No session bus")) << server_->log();
    SessionPeer phone(ports_.session, "10.200.0.2");
    EXPECT_EQ(name(ask(phone)), name(Answer::REFUSED));
    EXPECT_EQ(ctl("clients approve 10.200.0.2").status, 0);
    EXPECT_EQ(name(ask(phone)), name(Answer::ACCEPTED));
}


// The start names where a device on the network reaches each listener, by interface and IPv4
// address, and /status lists those addresses for zuctl.
TEST_F(Approval, TheStartNamesWhereDevicesReachTheServer) {
    // Opens the session listener to every interface and leaves the command server on loopback, so
    // one start yields both kinds of log line. If the harness wrote the listener differently, find
    // would return npos and replace would throw.
    std::string text = server_config_text(ports_, "DEBUG");
    std::string session = "listener = 127.0.0.1:" + std::to_string(ports_.session);
    text.replace(text.find(session), session.size(),
                 "listener = 0.0.0.0:" + std::to_string(ports_.session));
    server_ = std::make_unique<ServerProcess>(dir_, text);
    // The last lines of the start: they come after every listener is up.
    ASSERT_TRUE(server_->wait_for_log("Command server (UDP): ")) << server_->log();
    EXPECT_TRUE(matches_regex(server_->log(),
                              "\\[INFO\\] Session server \\(TCP\\): devices reach it at .*10\\.200\\."
                              "0\\.1:" + std::to_string(ports_.session) + " \\(zut0\\)"))
        << server_->log();
    EXPECT_TRUE(has_log_line(server_->log(), "INFO",
                             "Command server (UDP): only this computer can reach it (loopback)"))
        << server_->log();
    MpValue status = mp_decode(http_request(ports_.http, "GET", "/status").body);
    bool listed = false;
    for (const MpValue &a : status["addresses"].items) {
        EXPECT_NE(a["address"].str, "127.0.0.1");
        listed = listed || (a["interface"].str == "zut0" && a["address"].str == "10.200.0.1");
    }
    EXPECT_TRUE(listed);
}

// A host's AUTHORIZE waits for the desktop user's decision and is answered on the same
// connection as soon as the user decides; nobody deciding refuses it when the wait is over (later
// than the time every connection has to authorize), and it may ask again on that connection.
TEST_F(Approval, AHostAwaitingApprovalIsAnsweredOnItsConnection) {
    start("approval_wait = 12");
    SessionPeer phone(ports_.session, "10.200.0.2");
    ASSERT_TRUE(send_authorize(phone, 2, 3));
    ASSERT_TRUE(server_->wait_for_log("Client 10.200.0.2 asks to control this computer"))
        << server_->log();
    // Silence is the result wanted here: a refusal within the 300 ms would mean that the request
    // is not being held.
    EXPECT_EQ(name(answer(phone, 300ms)), name(Answer::NONE));
    MpValue status = mp_decode(http_request(ports_.http, "GET", "/status").body);
    ASSERT_EQ(status["pending"].items.size(), 1u);
    const MpValue &pending = status["pending"].items[0];
    EXPECT_EQ(pending["address"].str, "10.200.0.2");
    EXPECT_EQ(pending["client_type"].u, 2u);
    EXPECT_EQ(pending["client_version"].u, 3u);
    // pending_expiry is not set in this test, so this checks its default: a request stays open for
    // at least 290 seconds, far longer than the 12 the connection waits.
    EXPECT_GE(pending["expires_at"].u, pending["asked_at"].u + 290);

    auto approved_at = std::chrono::steady_clock::now();
    ASSERT_EQ(ctl("clients approve 10.200.0.2").status, 0);
    // Nothing was sent since the first AUTHORIZE, so this answer belongs to the request that was
    // held.
    EXPECT_EQ(name(answer(phone, 5s)), name(Answer::ACCEPTED)) << server_->log();
    EXPECT_LT(std::chrono::steady_clock::now() - approved_at, 2s);
    EXPECT_NE(phone.uid, 0u);
    ASSERT_TRUE(phone.send(frame(phone.uid, HEARTBEAT, 1, 1)));
    EXPECT_TRUE(phone.read_frame(2s).has_value());

    SessionPeer tablet(ports_.session, "10.200.0.3");
    ASSERT_TRUE(send_authorize(tablet));
    ASSERT_TRUE(server_->wait_for_log("Client 10.200.0.3 asks")) << server_->log();
    ASSERT_EQ(ctl("clients deny 10.200.0.3").status, 0);
    std::string reason;
    EXPECT_EQ(name(answer(tablet, 5s, &reason)), name(Answer::REFUSED));
    EXPECT_EQ(reason, "denied");
    EXPECT_EQ(name(ask(tablet, 1, 1, &reason)), name(Answer::REFUSED)); // at once, not held
    EXPECT_EQ(reason, "denied");

    SessionPeer laptop(ports_.session, "10.200.0.4");
    auto asked_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_authorize(laptop));
    // The 20 s must exceed the configured wait of 12 s, or the test would give up before the
    // server does. The lower bound of 11 s below leaves a second of slack for the timers.
    EXPECT_EQ(name(answer(laptop, 20s, &reason)), name(Answer::REFUSED)) << server_->log();
    EXPECT_EQ(reason, "waiting for approval on the desktop");
    EXPECT_GE(std::chrono::steady_clock::now() - asked_at, 11s);
    // The refusal ended the wait but not the request to control the computer: the same connection
    // asks again and is held a second time.
    ASSERT_TRUE(send_authorize(laptop));
    EXPECT_EQ(name(answer(laptop, 300ms)), name(Answer::NONE));
    ASSERT_EQ(ctl("clients approve 10.200.0.4").status, 0);
    EXPECT_EQ(name(answer(laptop, 5s)), name(Answer::ACCEPTED)) << server_->log();
}

// One notification at a time names the newest request's device and how many others wait; it is
// replaced when a newer one comes, shows the next when one is decided, and goes when its request
// expires and when the server stops.
TEST_F(Approval, OneNotificationNamesTheNewestDeviceAndGoesWithItsRequest) {
    for (const char *command : {"ip neigh replace 10.200.0.2 lladdr 02:00:00:00:00:aa dev zut0",
                                "ip neigh replace 10.200.0.3 lladdr 02:00:00:00:00:bb dev zut0",
                                "ip neigh replace 10.200.0.4 lladdr 02:00:00:00:00:aa dev zut0"})
        ASSERT_TRUE(netns_run(command)) << command;
    NotificationService service(dir_);
    ASSERT_TRUE(service.ok()) << "no private dbus-daemon";
    // Ten seconds is short enough to see an expiry in the test, and the steps before it have to
    // finish within that time.
    start("pending_expiry = 10", {{"DBUS_SESSION_BUS_ADDRESS", service.address()}});
    // True once exactly one notification is visible and its body contains the text, polled for
    // about five seconds. Two at a time never satisfy it, even if one has the right text.
    auto showing = [&](const std::string &text) {
        for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(10ms)) {
            std::vector<NotificationService::Shown> v = service.visible();
            if (v.size() == 1 && v[0].body.find(text) != std::string::npos) return true;
        }
        return false;
    };

    SessionPeer phone(ports_.session, "10.200.0.2");
    std::string reason;
    ASSERT_EQ(name(ask(phone, 2, 3, &reason)), name(Answer::REFUSED));
    EXPECT_EQ(reason, "waiting for approval on the desktop");
    ASSERT_TRUE(showing("10.200.0.2 (hardware address 02:00:00:00:00:aa, client type 2 version 3)"))
        << server_->log();

    SessionPeer tablet(ports_.session, "10.200.0.3");
    ASSERT_EQ(name(ask(tablet)), name(Answer::REFUSED));
    ASSERT_TRUE(showing("10.200.0.3 (hardware address 02:00:00:00:00:bb, client type 1 version 1)"));
    EXPECT_TRUE(showing("1 other request is waiting"));

    // The phone, now at another address: its request moves there and keeps its place.
    SessionPeer moved(ports_.session, "10.200.0.4");
    ASSERT_EQ(name(ask(moved, 2, 3)), name(Answer::REFUSED));
    std::vector<std::string> waiting;
    MpValue listed = clients();
    for (const MpValue &p : listed["pending"].items)
        waiting.push_back(p["address"].str);
    // The phone's entry stands first under its new address. Had it been dropped and added again,
    // it would come after the tablet's.
    EXPECT_EQ(waiting, (std::vector<std::string>{"10.200.0.4", "10.200.0.3"}));

    // Deciding the shown request shows the one left.
    ASSERT_EQ(ctl("clients deny 10.200.0.3").status, 0);
    EXPECT_TRUE(showing("10.200.0.4 (hardware address 02:00:00:00:00:aa")) << server_->log();
    // Nobody decides: the request expires and its notification goes.
    EXPECT_TRUE(server_->wait_for_log("The request of client 10.200.0.4 expired", 15s))
        << server_->log();
    for (int i = 0; i < 200 && !service.visible().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(service.visible().empty());
    EXPECT_TRUE(clients()["pending"].items.empty());

    // At the stop the notification of a request still waiting goes with the server.
    SessionPeer again(ports_.session, "10.200.0.2");
    ASSERT_EQ(name(ask(again)), name(Answer::REFUSED));
    ASSERT_TRUE(showing("10.200.0.2"));
    // Stopped here and not in TearDown because the service still has to be alive to see the
    // notification go.
    ASSERT_EQ(server_->stop(), 0) << server_->log();
    server_.reset();
    for (int i = 0; i < 200 && !service.visible().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(service.visible().empty());
    EXPECT_EQ(service.most_visible(), 1u);
}

// 100,000 addresses asking raise one notification at a time, at a bounded pace, and push out
// neither the request that came before them nor a denial. The approval unit runs here with an
// event loop of its own and the stand-in notification service.
TEST(ApprovalFlood, HundredThousandAskingAddressesRaiseOneNotificationAtATime) {
    TempDir dir;
    NotificationService service(dir);
    ASSERT_TRUE(service.ok()) << "no private dbus-daemon";
    // Set in the test's own process, since the approval unit runs inside it, and before the unit
    // starts, so that it finds the private bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", service.address().c_str(), 1);
    std::unique_ptr<event_base, decltype(&event_base_free)> base(event_base_new(),
                                                                 event_base_free);
    zu_approval_t *approval =
        zu_approval_start(true, dir.file("trusted_clients").c_str(), base.get(), nullptr);
    ASSERT_NE(approval, nullptr);
    auto address = [](uint32_t host) { return htonl(0x0a000000u | host); };
    // Handles what is ready and returns. Timers and bus traffic of the approval unit advance when
    // the test calls this.
    auto run_loop = [&] { event_base_loop(base.get(), EVLOOP_NONBLOCK); };
    EXPECT_EQ(zu_approval_ask(approval, address(1), 1, 1), ZU_APPROVAL_PENDING); // honest, first
    EXPECT_EQ(zu_approval_ask(approval, address(2), 1, 1), ZU_APPROVAL_PENDING);
    const char *error = nullptr;
    ASSERT_EQ(zu_approval_deny(approval, "10.0.0.2", &error), 0);

    auto started = std::chrono::steady_clock::now();
    size_t most = 0;
    for (uint32_t i = 0; i < 100000; ++i) {
        zu_approval_ask(approval, address(0x10000 + i), 1, 1);
        // 200 turns of the loop spread over the flood, so that notifications can go out while
        // requests keep coming.
        if (i % 500 == 0) {
            run_loop();
            most = std::max(most, service.visible().size());
        }
    }
    // Let the paced notification catch up with the last change.
    for (int i = 0; i < 300; ++i, std::this_thread::sleep_for(10ms))
        run_loop();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The samples taken in the loop could miss a short overlap, so the service's own maximum,
    // updated at each Notify, is checked as well.
    EXPECT_LE(std::max(most, service.most_visible()), 1u);
    // About one Notify call per second with three to spare: a run of 4.2 s may have seven, however
    // many addresses asked.
    EXPECT_LE(service.shown().size(), static_cast<size_t>(seconds) + 3) << seconds << " s";
    EXPECT_EQ(zu_approval_ask(approval, address(1), 1, 1), ZU_APPROVAL_PENDING);
    EXPECT_EQ(zu_approval_ask(approval, address(2), 1, 1), ZU_APPROVAL_DENIED);
    // The last address of the flood came when the list was full, so it was not recorded, and
    // asking again does not help while the others wait.
    EXPECT_EQ(zu_approval_ask(approval, address(0x10000 + 99999), 1, 1), ZU_APPROVAL_FULL);
    std::vector<NotificationService::Shown> visible = service.visible();
    ASSERT_EQ(visible.size(), 1u);
    // The shown request and 63 others make 64 pending, the first honest one among them. The denied
    // address is not counted.
    EXPECT_NE(visible[0].body.find("63 other requests are waiting"), std::string::npos)
        << visible[0].body;

    // Must come before `base` is freed at the end of the test, since the unit works on that event
    // loop. The loop is not run again, so the stop itself has to take the notification away.
    zu_approval_stop(approval);
    for (int i = 0; i < 200 && !service.visible().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(service.visible().empty());
    // The bus ends with this test, and later tests in the process, or servers they start, must not
    // inherit its address.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

} // namespace

