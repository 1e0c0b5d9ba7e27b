// A WebSocket client for tests of the web front end, on a plain blocking socket: it asks for the
// upgrade with the headers a test chooses (a foreign Origin, a cookie), sends masked binary
// messages and reads the server's messages whole. Only what the tests need of the protocol:
// no fragmentation on send, no extensions.
//
//   WebPeer web(ports.web);                       // GET /ws, Host and Origin of the page
//   ASSERT_TRUE(web.ok()) << web.response();      // 101
//   web.send(frame(0, 11, 1, 1));                 // one binary message
//   std::optional<std::string> answer = web.read_message();
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

struct WebHandshake {
    std::string to = "127.0.0.1"; // address to connect to
    std::string from;             // address to connect from; empty: any
    std::string path = "/ws";
    std::string host;   // empty: "TO:PORT"
    std::string origin; // empty: "http://" + host; "-" sends none
    std::vector<std::pair<std::string, std::string>> headers; // further headers (Cookie, ...)
};

class WebPeer {
  public:
    explicit WebPeer(uint16_t port, const WebHandshake &handshake = {});
    ~WebPeer();
    WebPeer(const WebPeer &) = delete;
    WebPeer &operator=(const WebPeer &) = delete;

    // The server switched protocols (101).
    bool ok() const { return upgraded_; }
    // The server's answer to the upgrade request, up to its blank line (empty: none came).
    const std::string &response() const { return response_; }
    // One whole message, masked as a client must; opcode 2 binary, 1 text.
    bool send(const std::string &payload, int opcode = 2);
    // The payload of the next data message (pings are answered, pongs skipped), or none when the
    // connection closed or nothing came in time. `opcode` gets its opcode.
    std::optional<std::string> read_message(std::chrono::milliseconds timeout = 2s,
                                            int *opcode = nullptr);
    // True when the server closes the connection (a close message or the end of the stream)
    // within the time; messages before it are dropped.
    bool closed_by_peer(std::chrono::milliseconds timeout = 2s);

  private:
    bool read_exact(std::string *out, size_t count, std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    bool upgraded_ = false;
    std::string response_;
    std::string pending_; // bytes read past the upgrade answer
};
