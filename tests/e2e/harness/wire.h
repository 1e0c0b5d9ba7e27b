// Raw frames and the two transports of the server, for end-to-end tests that check bytes.
//
//   UdpPeer peer;                                       // bound to 127.0.0.1, any port
//   peer.send_to(ports.command, frame(0, 11, 1, 7));    // HEARTBEAT, index 7
//   std::optional<std::string> answer = peer.receive(); // one datagram, or none within the time
//
//   SessionPeer session(ports.session);                 // TCP connection to the session server
//   session.send(frame(0, 10, 1, 1, bytes({0x92, 0x01, 0x02})));
//   std::optional<std::string> answer = session.read_frame();
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

using namespace std::chrono_literals;

// The bytes of the list, e.g. a MessagePack body written out by hand.
std::string bytes(std::initializer_list<int> values);
// Lower-case hexadecimal, space separated: for readable failure messages.
std::string hex(const std::string &data);
// A whole frame: the two big-endian lengths, the header [uid, type, kind, index] in its shortest
// MessagePack form, then `body` as it is.
std::string frame(uint32_t uid, uint32_t type, uint32_t kind, uint32_t index,
                  const std::string &body = "");
// The header of a received frame, when `data` is one whole frame whose header decodes.
struct FrameHeader {
    uint32_t uid, type, kind, index;
    std::string body;
};
std::optional<FrameHeader> parse_frame(const std::string &data);

// A UDP socket bound to `address` (any port) that sends to and receives from `to_address`.
class UdpPeer {
  public:
    explicit UdpPeer(const std::string &address = "127.0.0.1");
    ~UdpPeer();
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    bool send_to(uint16_t port, const std::string &data, const std::string &to = "127.0.0.1");
    // The next datagram, or none within the timeout. `from_port` receives its source port.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = 2s,
                                       uint16_t *from_port = nullptr);

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A TCP connection to a session server on 127.0.0.1.
class SessionPeer {
  public:
    explicit SessionPeer(uint16_t port);
    ~SessionPeer();
    SessionPeer(const SessionPeer &) = delete;
    SessionPeer &operator=(const SessionPeer &) = delete;

    bool ok() const { return fd_ >= 0; }
    bool send(const std::string &data);
    // One whole frame, or none when it did not come within the timeout.
    std::optional<std::string> read_frame(std::chrono::milliseconds timeout = 2s);

  private:
    bool read_exact(char *out, size_t count, std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
};
