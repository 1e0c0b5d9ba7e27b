// What a hostile or broken client may cost the real binary: descriptors, memory, connections
// waiting for their authorization, log lines and HTTP requests all stay within their bounds, and
// the server goes on serving.
#include "harness/http_client.h"
#include "harness/server_process.h"
#include "harness/wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The address sanitizer keeps freed blocks in its quarantine (256 MB), so resident memory says
// nothing about what the server keeps: memory bounds are checked in plain builds only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Either sanitizer slows the server several times over: time bounds allow for it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSlowdown = 4.0;
#else
constexpr double kSlowdown = 1.0;
#endif

const std::string kAuthorizeBody = mp_array({mp_uint(1), mp_uint(1)});

// A HEARTBEAT frame padded with a body of nils to `total` bytes on the wire.
std::string padded_heartbeat(size_t total) {
    std::string f = frame(0, 11, 1, 1);
    std::string body(total - f.size(), '\xc0');
    return frame(0, 11, 1, 1, body);
}

class LimitsTest : public ServerTest {
  protected:
    void start_server(const std::string &extra = "", unsigned long max_files = 0) {
        ServerLaunch launch;
        launch.args = {dir_.write("server.conf", server_config_text(ports_, "DEBUG", extra))};
        launch.max_files = max_files;
        server_ = std::make_unique<ServerProcess>(dir_, launch);
        ASSERT_TRUE(server_->wait_for_log("Server state changed: INIT -> RUNNING"))
            << server_->log();
    }

    // A fresh connection authorizes: the server accepts and answers.
    void expect_authorizes(std::chrono::milliseconds within = 5s) {
        auto deadline = Clock::now() + within;
        for (;;) {
            SessionPeer peer(ports_.session);
            if (peer.ok() && peer.authorize()) return;
            ASSERT_LT(Clock::now(), deadline) << "no authorization answered\n" << server_->log();
            std::this_thread::sleep_for(100ms);
        }
    }
};

// With 64 descriptors and 100 connections held open, the server pauses its accepts instead of
// spinning: little CPU and a few log lines. Once they are gone it accepts again by itself.
TEST_F(LimitsTest, DescriptorExhaustionBacksOff) {
    start_server("", 64);
    double cpu_before = process_cpu_seconds(server_->pid());
    size_t log_before = server_->log().size();
    // From ten addresses, so that no host reaches its limit of connections waiting to authorize.
    std::vector<std::unique_ptr<SessionPeer>> held;
    for (int i = 0; i < 100; ++i) {
        held.push_back(
            std::make_unique<SessionPeer>(ports_.session, "127.0.0." + std::to_string(1 + i % 10)));
        ASSERT_TRUE(held.back()->ok()) << i;
    }
    std::this_thread::sleep_for(3s);
    double cpu = process_cpu_seconds(server_->pid()) - cpu_before;
    size_t log_bytes = server_->log().size() - log_before;
    EXPECT_LT(cpu, 0.3);
    EXPECT_LT(log_bytes, 10000u) << server_->log().substr(log_before, 2000);
    EXPECT_TRUE(server_->wait_for_log("Cannot accept session connections: Too many open files", 1s,
                                      log_before))
        << server_->log();
    // Served meanwhile: an accepted connection is answered.
    ASSERT_TRUE(held.front()->send(frame(0, 11, 1, 1)));
    EXPECT_TRUE(held.front()->read_frame().has_value());
    held.clear();
    expect_authorizes();
    std::cout << "CPU over 3 s: " << cpu << " s, log: " << log_bytes << " bytes\n";
}

// Before AUTHORIZE a connection may announce at most 4 KiB; after it, the protocol's 1 MiB.
TEST_F(LimitsTest, FrameLimitBeforeAndAfterAuthorize) {
    start_server();
    const struct {
        bool authorize;
        size_t size;
        bool answered;
    } cases[] = {{false, 4096 + 4, true}, {false, 4096 + 5, false}, {true, 64 * 1024, true}};
    for (const auto &c : cases) {
        SessionPeer peer(ports_.session);
        if (c.authorize) {
            ASSERT_TRUE(peer.authorize());
        }
        ASSERT_TRUE(peer.send(padded_heartbeat(c.size)));
        if (c.answered)
            EXPECT_TRUE(peer.read_frame().has_value()) << c.size;
        else
            EXPECT_TRUE(peer.closed_by_peer()) << c.size;
    }
}

// 200 connections that announce 1 MiB frames without authorizing are closed at once, and the
// server's memory barely grows.
TEST_F(LimitsTest, UnauthorizedLargeFramesCostLittleMemory) {
    start_server();
    long rss_before = process_rss_kib(server_->pid());
    const uint32_t announced = 1024 * 1024;
    std::string data = be32(announced) + be32(5) + std::string(announced - 1 - 8, '\x00');
    std::vector<std::thread> senders;
    std::atomic<int> closed{0};
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                SessionPeer peer(ports_.session);
                peer.send(data); // fails once the server has closed
                closed += peer.closed_by_peer(5s);
            }
        });
    for (std::thread &t : senders)
        t.join();
    EXPECT_EQ(closed.load(), 200);
    long grown = process_rss_kib(server_->pid()) - rss_before;
    if (!kSanitized) {
        EXPECT_LT(grown, 32 * 1024) << "KiB";
    }
    expect_authorizes();
    std::cout << "RSS growth after 200 x 1 MiB: " << grown << " KiB\n";
}

// A connection that never authorizes is closed after 10 s; one that did stays.
TEST_F(LimitsTest, UnauthorizedConnectionIsClosedAfterTenSeconds) {
    start_server();
    SessionPeer idle(ports_.session);
    SessionPeer client(ports_.session);
    auto start = Clock::now();
    ASSERT_TRUE(client.authorize());
    ASSERT_TRUE(idle.send(frame(0, 11, 1, 1)));
    ASSERT_TRUE(idle.read_frame().has_value());
    EXPECT_TRUE(idle.closed_by_peer(13s));
    double waited = seconds_since(start);
    EXPECT_GT(waited, 9.5);
    EXPECT_LT(waited, 12.0);
    EXPECT_TRUE(server_->wait_for_log("not authorized within 10 s")) << server_->log();
    ASSERT_TRUE(client.send(frame(client.uid, 11, 1, 1)));
    EXPECT_TRUE(client.read_frame().has_value()) << "the authorized client was closed too";
}

// At most 32 connections per host and max_connections in all; a place is free again once a
// connection authorizes or closes.
TEST_F(LimitsTest, WaitingAndOpenConnectionsAreBounded) {
    start_server("[session]\nmax_connections = 40\n");
    std::vector<std::unique_ptr<SessionPeer>> waiting;
    for (int i = 0; i < 32; ++i) {
        waiting.push_back(std::make_unique<SessionPeer>(ports_.session));
        ASSERT_TRUE(waiting.back()->send(frame(0, 11, 1, 1)));
        ASSERT_TRUE(waiting.back()->read_frame().has_value()) << i;
    }
    // A 33rd from the same host takes the place of that host's oldest waiting connection.
    SessionPeer newest(ports_.session);
    ASSERT_TRUE(newest.send(frame(0, 11, 1, 1)));
    ASSERT_TRUE(newest.read_frame().has_value());
    EXPECT_TRUE(waiting.front()->closed_by_peer()) << "the host's oldest waiting connection";
    EXPECT_TRUE(server_->wait_for_log("the oldest waiting for authorization, its host has 32"))
        << server_->log();
    waiting.erase(waiting.begin());

    // Another host still has its places, and an authorization frees one on this host.
    SessionPeer other(ports_.session, "127.0.0.2");
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(other.authorize());
    ASSERT_TRUE(waiting.front()->authorize());
    SessionPeer next(ports_.session);
    EXPECT_TRUE(next.authorize());

    // 32 + 1 + 1 open; six more reach the limit of 40, the next is refused.
    std::vector<std::unique_ptr<SessionPeer>> more;
    for (int i = 0; i < 6; ++i) {
        more.push_back(std::make_unique<SessionPeer>(ports_.session, "127.0.0.3"));
        ASSERT_TRUE(more.back()->authorize()) << i;
    }
    SessionPeer over(ports_.session, "127.0.0.3");
    EXPECT_TRUE(over.closed_by_peer());
    EXPECT_TRUE(server_->wait_for_log("40 connections open")) << server_->log();
    more.clear();
    expect_authorizes();
}

// 10 s of unknown frame types on sessions and forged AUTHORIZE datagrams from ten addresses
// write fewer than 100 log lines at DEBUG.
TEST_F(LimitsTest, PeerFloodKeepsToTheLogBudget) {
    start_server();
    size_t lines_before = log_lines(server_->log()).size();
    auto end = Clock::now() + 10s;
    std::thread sessions([&] {
        while (Clock::now() < end) {
            SessionPeer peer(ports_.session);
            for (uint32_t i = 0; i < 200; ++i)
                peer.send(frame(0, 99 + i % 50, 1, i));
        }
    });
    std::vector<std::unique_ptr<UdpPeer>> forgers;
    for (int host = 1; host <= 10; ++host)
        forgers.push_back(std::make_unique<UdpPeer>("127.0.0." + std::to_string(host)));
    uint64_t datagrams = 0;
    while (Clock::now() < end) {
        for (auto &forger : forgers) {
            forger->send_to(ports_.command, frame(datagrams % 7, 10, 1, 0, kAuthorizeBody));
            forger->send_to(ports_.command, frame(0, 10, 1, 0, mp_array({mp_uint(9), mp_uint(1)})));
            datagrams += 2;
        }
        if (datagrams % 2000 == 0) std::this_thread::sleep_for(1ms);
    }
    sessions.join();
    expect_authorizes();
    std::vector<std::string> lines = log_lines(server_->log());
    size_t written = lines.size() - lines_before;
    EXPECT_LT(written, 100u) << server_->log().substr(server_->log().size() - 4000);
    EXPECT_TRUE(server_->wait_for_log("Unknown event type")) << server_->log();
    EXPECT_TRUE(server_->wait_for_log("Authorize failed: no client bound")) << server_->log();
    std::cout << datagrams << " datagrams and 10 s of unknown frames: " << written
              << " log lines\n";
}

TEST_F(LimitsTest, HttpBodiesHeadersAndSlowRequestsAreBounded) {
    start_server();
    // A 100 MB body is refused before it is buffered.
    long rss_before = process_rss_kib(server_->pid());
    HttpResponse big = http_request(ports_.http, "POST", "/config", std::string(100 << 20, 'x'));
    EXPECT_EQ(big.status, 413);
    long grown = process_rss_kib(server_->pid()) - rss_before;
    if (!kSanitized) {
        EXPECT_LT(grown, 8 * 1024) << "KiB";
    }

    // Headers beyond 8 KiB are refused.
    HttpOptions long_headers;
    long_headers.headers = {{"X-Filler", std::string(9000, 'a')}};
    HttpResponse refused = http_request(ports_.http, "GET", "/status", "", long_headers);
    EXPECT_GE(refused.status, 400);
    EXPECT_LT(refused.status, 500);

    // 20,000 entries do not fit into a body; refused at once. A body within the limit is set
    // whole (an entry given many times takes its last value).
    std::vector<ConfigEntry> entries;
    for (int i = 0; i < 20000; ++i)
        entries.push_back({"logger", "file", "/t/" + std::to_string(i)});
    auto start = Clock::now();
    HttpResponse bulk = http_request(ports_.http, "POST", "/config", mp_config_entries(entries));
    double took = seconds_since(start);
    EXPECT_EQ(bulk.status, 413);
    EXPECT_LT(took, 1.0 * kSlowdown);
    entries.resize(1000);
    start = Clock::now();
    HttpOptions admin;
    admin.headers = {admin_authorization(runtime_dir(dir_))};
    HttpResponse fits =
        http_request(ports_.http, "POST", "/config", mp_config_entries(entries), admin);
    double took_fitting = seconds_since(start);
    EXPECT_EQ(fits.status, 200);
    EXPECT_EQ(mp_decode(fits.body)["result"].str, "success");
    MpValue all = mp_decode(http_request(ports_.http, "GET", "/config").body);
    ASSERT_EQ(all.type, MpValue::ARRAY);
    EXPECT_EQ(all.items.back()["key"].str, "file");
    EXPECT_EQ(all.items.back()["value"].str, "/t/999");

    // A request that stalls is closed after 10 s.
    SessionPeer slow(ports_.http);
    ASSERT_TRUE(slow.send("POST /config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n"));
    start = Clock::now();
    EXPECT_TRUE(slow.closed_by_peer(15s));
    double stalled = seconds_since(start);
    EXPECT_GT(stalled, 9.0);
    EXPECT_LT(stalled, 13.0);
    std::cout << "RSS growth after a 100 MB POST: " << grown << " KiB; 20,000 entries refused in "
              << took << " s; 1,000 entries set in " << took_fitting << " s\n";
}

// Peers dripping request heads into the admin interface a byte at a time hold none of the
// server's descriptors for long: those beyond the cap are closed at once, the rest when their
// request head is not done within the deadline, however often a byte comes. Sessions are served
// throughout, and the interface answers again afterwards.
TEST_F(LimitsTest, DrippingAdminConnectionsAreCappedAndClosed) {
    start_server("", 128);
    std::vector<std::unique_ptr<SessionPeer>> drips;
    for (int i = 0; i < 100; ++i) {
        drips.push_back(std::make_unique<SessionPeer>(ports_.http));
        ASSERT_TRUE(drips.back()->ok()) << i;
    }
    const std::string head = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Drip: ";
    auto drip = [&](size_t at) {
        for (auto &d : drips)
            d->send(std::string(1, at < head.size() ? head[at] : 'a'));
    };
    auto start = Clock::now();
    size_t at = 0;
    drip(at++);
    // Beyond the cap: closed at once.
    std::vector<bool> gone(drips.size(), false);
    size_t closed = 0;
    for (auto until = Clock::now() + 5s; closed < 100 - 32 && Clock::now() < until;)
        for (size_t i = 0; i < drips.size(); ++i)
            if (!gone[i] && drips[i]->closed_by_peer(10ms)) {
                gone[i] = true;
                ++closed;
            }
    EXPECT_EQ(closed, 100u - 32u);
    // The server still takes sessions while the rest drip.
    for (int i = 0; i < 10; ++i)
        expect_authorizes();
    // A byte every half second keeps none of them past the deadline.
    size_t open = 0;
    while (seconds_since(start) < 10.0 + 3.0 * kSlowdown) {
        drip(at++);
        std::this_thread::sleep_for(500ms);
    }
    for (auto &d : drips)
        open += !d->closed_by_peer(100ms) ? 1 : 0;
    EXPECT_EQ(open, 0u);
    HttpResponse status = http_request(ports_.http, "GET", "/status");
    EXPECT_EQ(status.status, 200) << server_->log();
}

// A temporary file of a save that was cut short is removed at the next start; files of other
// names stay.
TEST_F(LimitsTest, LeftoverSaveFilesAreRemovedAtStart) {
    std::string leftover = dir_.write("server.conf.tmpAb3XyZ", "[logger]\nlevel=DEB");
    std::string unrelated[] = {dir_.write("server.conf.tmpAb3Xy", "keep"),
                               dir_.write("other.conf.tmpAb3XyZ", "keep"),
                               dir_.write("server.conf.tmpAb3Xy!", "keep")};
    start_server();
    EXPECT_FALSE(std::filesystem::exists(leftover));
    for (const std::string &file : unrelated)
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_TRUE(has_log_line(server_->log(), "INFO",
                             "Removed the leftover temporary configuration file " + leftover))
        << server_->log();
}

} // namespace
