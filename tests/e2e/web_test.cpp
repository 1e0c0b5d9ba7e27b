// The web front end on loopback: the page and its refusals, and the WebSocket carrying the
// protocol's frames into the same session path as a TCP connection (answers, limits, input that
// really arrives on a private Xvfb).
#include "harness/http_client.h"
#include "harness/netns.h"
#include "harness/zuctl.h"
#include "harness/input_server.h"
#include "harness/recorder.h"
#include "harness/web_peer.h"
#include "harness/wire.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t T_CLICK = 2, T_TEXT = 5, T_AUTHORIZE = 10, T_HEARTBEAT = 11;

std::string web_section(uint16_t port) {
    return "[web]\nlistener = 127.0.0.1:" + std::to_string(port) + "\n";
}

// The cookie a browser on loopback (always approved) gets from GET /state: "zu_browser=...".
std::string loopback_cookie(uint16_t port) {
    std::string set = http_request(port, "GET", "/state").header("Set-Cookie");
    return set.substr(0, set.find(';'));
}

// A WebSocket of the page's own origin on loopback, with a browser's cookie.
WebHandshake page_socket(uint16_t port) {
    WebHandshake h;
    h.headers = {{"Cookie", loopback_cookie(port)}};
    return h;
}

// AUTHORIZE over the WebSocket; the uid of the answer, or 0 when refused or none came.
uint32_t authorize(WebPeer *web) {
    if (!web->send(frame(0, T_AUTHORIZE, 1, 0, mp_array({mp_int(1), mp_int(1)})))) return 0;
    std::optional<std::string> message = web->read_message(5s);
    if (!message) return 0;
    std::optional<Frame> answer = parse_frame(*message);
    if (!answer || answer->type != T_AUTHORIZE) return 0;
    MpValue body = mp_decode(answer->body);
    if (body.type != MpValue::ARRAY || body.items.size() < 3 || !body.items[0].b) return 0;
    return static_cast<uint32_t>(body.items[2].u);
}

class WebPage : public ServerTest {
  protected:
    void SetUp() override {
        web_port_ = free_tcp_port();
        ServerLaunch launch;
        launch.args = {dir_.write("server.conf",
                                  server_config_text(ports_, "DEBUG", web_section(web_port_)))};
        launch.env = {{"ZU_INPUT_BACKEND", "trace:" + dir_.file("input.trace")}};
        server_ = std::make_unique<ServerProcess>(dir_, launch);
        ASSERT_TRUE(server_->wait_for_log("Web server listening on")) << server_->log();
    }
    uint16_t web_port_ = 0;
};

TEST_F(WebPage, ServesThePageAndRefusesWhatIsNotItsOwn) {
    HttpResponse page = http_request(web_port_, "GET", "/");
    ASSERT_EQ(page.status, 200) << server_->log();
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<!doctype html>"), std::string::npos);
    EXPECT_NE(page.header("Content-Security-Policy").find("frame-ancestors 'none'"),
              std::string::npos);

    struct Case {
        const char *what, *method, *path, *host;
        int status;
    } cases[] = {
        {"unknown path", "GET", "/etc/passwd", "", 404},
        {"a name a rebinding page sends", "GET", "/", "attacker.example", 403},
        {"POST", "POST", "/", "", 405},
    };
    for (const Case &c : cases) {
        HttpOptions options;
        options.host = c.host;
        EXPECT_EQ(http_request(web_port_, c.method, c.path, "", options).status, c.status)
            << c.what;
    }
}

TEST_F(WebPage, RefusesWebSocketsFromOtherOriginsHostsAndPaths) {
    std::string port = std::to_string(web_port_);
    // (host, origin, path); empty host and origin are the page's own, origin "-" sends none.
    auto handshake = [this](std::string host, std::string origin, std::string path = "/ws") {
        WebHandshake h = page_socket(web_port_);
        h.host = std::move(host);
        h.origin = std::move(origin);
        h.path = std::move(path);
        return h;
    };
    struct Case {
        const char *what;
        WebHandshake handshake;
    } cases[] = {
        {"another origin", handshake("", "http://attacker.example")},
        {"no origin", handshake("", "-")},
        {"a host name", handshake("attacker.example:" + port, "http://attacker.example:" + port)},
        {"another path", handshake("", "", "/socket")},
    };
    for (const Case &c : cases) {
        WebPeer web(web_port_, c.handshake);
        EXPECT_FALSE(web.ok()) << c.what << "\n" << web.response();
    }
    WebPeer own_page(web_port_, handshake("", "http://127.0.0.1:" + port));
    EXPECT_TRUE(own_page.ok()) << own_page.response() << server_->log();
}

TEST_F(WebPage, WebSocketIsASessionWithItsLimits) {
    {
        WebPeer web(web_port_, page_socket(web_port_));
        ASSERT_TRUE(web.ok()) << web.response() << server_->log();
        // Input before the authorization is dropped, as on a session.
        ASSERT_TRUE(web.send(frame(0, T_HEARTBEAT, 1, 1)));
        std::optional<std::string> beat = web.read_message();
        ASSERT_TRUE(beat);
        std::optional<Frame> echo = parse_frame(*beat);
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->type, T_HEARTBEAT);
        EXPECT_EQ(echo->kind, 2u);
        EXPECT_EQ(echo->index, 1u);
        uint32_t uid = authorize(&web);
        ASSERT_NE(uid, 0u) << server_->log();
        EXPECT_TRUE(server_->wait_for_log("Client " + std::to_string(uid) +
                                          " connected from 127.0.0.1 (type 1, version 1)"));
        // Two frames in one message and one frame over two messages are read alike.
        std::string two = frame(uid, T_HEARTBEAT, 1, 2) + frame(uid, T_HEARTBEAT, 1, 3);
        ASSERT_TRUE(web.send(two.substr(0, 5)));
        ASSERT_TRUE(web.send(two.substr(5)));
        for (uint32_t index : {2u, 3u}) {
            std::optional<std::string> m = web.read_message();
            ASSERT_TRUE(m);
            ASSERT_TRUE(parse_frame(*m));
            EXPECT_EQ(parse_frame(*m)->index, index) << hex(*m);
        }
        // Closing the WebSocket ends the session.
    }
    EXPECT_TRUE(server_->wait_for_log_regex("Client [0-9]+ disconnected after"));

    // A frame far larger than an authorization, before one, closes the connection.
    WebPeer big(web_port_, page_socket(web_port_));
    ASSERT_TRUE(big.ok());
    ASSERT_TRUE(big.send(be32(100000) + be32(5) + std::string(100, 'x')));
    EXPECT_TRUE(big.closed_by_peer(5s));
    EXPECT_TRUE(server_->wait_for_log("exceeds the limit of 4096 bytes"));

    // A text message is no frame of the protocol.
    WebPeer text(web_port_, page_socket(web_port_));
    ASSERT_TRUE(text.ok());
    ASSERT_TRUE(text.send("hello", 1));
    EXPECT_TRUE(text.closed_by_peer(5s));
}

// Input sent over the WebSocket arrives on the display like a session's.
TEST(WebInput, ClickAndTextArriveOnTheDisplay) {
    uint16_t web_port = free_tcp_port();
    InputServer server(web_section(web_port), false);
    ASSERT_TRUE(server.xvfb.ok());
    Recorder rec(server.display());
    ASSERT_TRUE(rec.ok());
    server.start(web_section(web_port));
    ASSERT_TRUE(server.ok()) << server.log();
    ASSERT_TRUE(server.server->wait_for_log("Web server listening on"));
    WebPeer web(web_port, page_socket(web_port));
    ASSERT_TRUE(web.ok()) << web.response();
    uint32_t uid = authorize(&web);
    ASSERT_NE(uid, 0u) << server.log();
    const std::string text = "Grüße, 世界 😀";
    ASSERT_TRUE(web.send(frame(uid, T_CLICK, 1, 1, mp_array({mp_int(1), mp_int(2)}))));
    ASSERT_TRUE(web.send(frame(uid, T_TEXT, 1, 2, mp_str(text))));
    EXPECT_TRUE(rec.wait_until(
        [&](const auto &ev) {
            std::string typed;
            for (const RecordedEvent &e : ev)
                if (e.type == KeyPress) typed += e.text;
            return count_of(ev, ButtonRelease) >= 1 && typed.size() >= text.size();
        },
        10000))
        << server.log();
    rec.wait_quiet(200);
    std::vector<RecordedEvent> presses = rec.events_of(ButtonPress);
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_EQ(presses[0].button, 3u); // the protocol's right button
    EXPECT_EQ(rec.typed_text(), text);
}

// Browsers from addresses of the test's own network namespace, which are not loopback and so
// not trusted until approved. The server's web listener is on 10.200.0.1.
class WebPairing : public ServerTest {
  protected:
    void SetUp() override {
        if (!in_private_netns())
            GTEST_SKIP() << "needs a network namespace of its own (root) for client addresses";
        for (const char *command :
             {"ip addr replace 10.200.0.1/24 dev zut0", "ip addr replace 10.200.0.2/24 dev zut1",
              "ip addr replace 10.200.0.3/24 dev zut1", "ip addr replace 10.200.0.4/24 dev zut1",
              "ip link set zut0 up", "ip link set zut1 up"})
            ASSERT_TRUE(netns_run(command)) << command;
        web_port_ = free_tcp_port();
        ServerLaunch launch;
        launch.args = {dir_.write(
            "server.conf", server_config_text(ports_, "DEBUG",
                                              "[web]\nlistener = 10.200.0.1:" +
                                                  std::to_string(web_port_) + "\n"))};
        launch.env = {{"ZU_INPUT_BACKEND", "trace:" + dir_.file("input.trace")}};
        server_ = std::make_unique<ServerProcess>(dir_, launch);
        ASSERT_TRUE(server_->wait_for_log("Web server listening on")) << server_->log();
    }

    HttpResponse get(const std::string &from, const std::string &path,
                     const std::string &cookie = "") {
        HttpOptions options;
        options.address = "10.200.0.1";
        options.from = from;
        if (!cookie.empty()) options.headers = {{"Cookie", cookie}};
        return http_request(web_port_, "GET", path, "", options);
    }
    // The WebSocket of a browser at `from` with this cookie ("" for none).
    std::unique_ptr<WebPeer> socket(const std::string &from, const std::string &cookie) {
        WebHandshake h;
        h.to = "10.200.0.1";
        h.from = from;
        if (!cookie.empty()) h.headers = {{"Cookie", cookie}};
        return std::make_unique<WebPeer>(web_port_, h);
    }
    // "zu_browser=VALUE" of a Set-Cookie header, without its attributes.
    static std::string cookie_of(const HttpResponse &r) {
        std::string set = r.header("Set-Cookie");
        return set.substr(0, set.find(';'));
    }
    ZuctlRun ctl(const std::string &args) {
        return zuctl(dir_, args + " --http 127.0.0.1:" + std::to_string(ports_.http));
    }
    // Whether the trace of performed input holds a button line, waiting up to `wait` for one.
    bool clicked(std::chrono::milliseconds wait = 0ms) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (TempDir::read(dir_.file("input.trace")).find("button") != std::string::npos)
                return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    uint16_t web_port_ = 0;
};

// A browser on a host that is not approved gets the page but no WebSocket and no input; it
// raises the host's approval request, and once the host is approved it gets a secret that opens
// the WebSocket, which `zuctl clients` lists and can revoke.
TEST_F(WebPairing, ApprovedHostGivesItsBrowserARevocableSecret) {
    EXPECT_EQ(get("10.200.0.2", "/").status, 200);
    std::unique_ptr<WebPeer> stranger = socket("10.200.0.2", "");
    EXPECT_FALSE(stranger->ok()) << stranger->response();
    HttpResponse waiting = get("10.200.0.2", "/state");
    ASSERT_EQ(waiting.status, 200) << server_->log();
    EXPECT_NE(waiting.body.find("\"paired\":false"), std::string::npos) << waiting.body;
    EXPECT_EQ(waiting.header("Set-Cookie"), "");
    // A cookie of its own making opens nothing.
    std::unique_ptr<WebPeer> forged = socket("10.200.0.2", "zu_browser=0123456789abcdef.00");
    EXPECT_FALSE(forged->ok());
    EXPECT_TRUE(server_->wait_for_log("Client 10.200.0.2 asks to control this computer"));
    EXPECT_FALSE(clicked());

    ASSERT_EQ(ctl("clients approve 10.200.0.2").status, 0);
    HttpResponse paired = get("10.200.0.2", "/state");
    EXPECT_NE(paired.body.find("\"paired\":true"), std::string::npos) << paired.body;
    std::string cookie = cookie_of(paired);
    ASSERT_EQ(cookie.rfind("zu_browser=", 0), 0u) << paired.header("Set-Cookie");
    EXPECT_NE(paired.header("Set-Cookie").find("HttpOnly; SameSite=Strict"), std::string::npos);
    // The file keeps the secret's hash, never the secret.
    std::string secret = cookie.substr(cookie.find('.') + 1);
    std::string stored = TempDir::read(dir_.file("trusted_browsers"));
    EXPECT_EQ(stored.find(secret), std::string::npos) << stored;
    EXPECT_NE(stored.find(cookie.substr(11, 16)), std::string::npos) << stored;

    std::unique_ptr<WebPeer> browser = socket("10.200.0.2", cookie);
    ASSERT_TRUE(browser->ok()) << browser->response() << server_->log();
    ASSERT_NE(authorize(browser.get()), 0u) << server_->log();
    ASSERT_TRUE(browser->send(frame(0, T_CLICK, 1, 1, mp_array({mp_int(0), mp_int(2)}))));
    EXPECT_TRUE(clicked(5s)) << TempDir::read(dir_.file("input.trace"));

    ZuctlRun list = ctl("clients");
    std::string id = cookie.substr(11, 16);
    EXPECT_NE(list.out.find(id), std::string::npos) << list.out;
    ASSERT_EQ(ctl("clients revoke " + id).status, 0);
    EXPECT_TRUE(browser->closed_by_peer(5s));
    std::unique_ptr<WebPeer> again = socket("10.200.0.2", cookie);
    EXPECT_FALSE(again->ok()) << again->response();
}

// `zuctl pair` prints a URL whose code approves the one browser that opens it, once, and not
// its host.
TEST_F(WebPairing, PairingCodeApprovesExactlyOneBrowserOnce) {
    ZuctlRun pair = ctl("pair");
    ASSERT_EQ(pair.status, 0) << pair.err << server_->log();
    std::string prefix = "http://10.200.0.1:" + std::to_string(web_port_) + "/pair/";
    size_t at = pair.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << pair.out;
    std::string path = "/pair/" + pair.out.substr(at + prefix.size(), 32);
    EXPECT_NE(pair.out.find("\u2580"), std::string::npos) << "no QR code drawn:\n" << pair.out;

    HttpResponse first = get("10.200.0.3", path);
    EXPECT_EQ(first.status, 303) << server_->log();
    EXPECT_EQ(first.header("Location"), "/");
    std::string cookie = cookie_of(first);
    ASSERT_EQ(cookie.rfind("zu_browser=", 0), 0u);
    HttpResponse second = get("10.200.0.4", path);
    EXPECT_EQ(second.status, 403);
    EXPECT_EQ(second.header("Set-Cookie"), "");
    EXPECT_EQ(get("10.200.0.3", path).status, 403);

    std::unique_ptr<WebPeer> browser = socket("10.200.0.3", cookie);
    ASSERT_TRUE(browser->ok()) << browser->response();
    EXPECT_NE(authorize(browser.get()), 0u) << server_->log();
    // The code approved the browser, not its host: another browser there still waits.
    EXPECT_NE(get("10.200.0.3", "/state").body.find("\"paired\":false"), std::string::npos);
    std::unique_ptr<WebPeer> other = socket("10.200.0.4", "");
    EXPECT_FALSE(other->ok());
}

} // namespace
