// Raw frames, MessagePack bytes and the two transports of the server, for tests that check bytes.
//
//   SessionPeer session(ports.session);                 // TCP connection to the session server
//   ASSERT_TRUE(session.authorize());                   // AUTHORIZE [1, 1]; learns its uid
//   session.send_request(2, mp_array({mp_int(0), mp_int(2)}));  // MOUSE_CLICK, next index
//   std::optional<std::string> answer = session.read_frame();   // one whole frame, or none
//
//   UdpPeer peer;                                       // bound to 127.0.0.1, any port
//   peer.send_to(ports.command, frame(0, 11, 1, 7));    // HEARTBEAT, index 7
//   std::optional<std::string> answer = peer.receive(); // one datagram, or none within the time
#pragma once

#include "wire/mp_value.h"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

// The bytes of the list, e.g. a MessagePack body written out by hand.
std::string bytes(std::initializer_list<int> values);
// Lower-case hexadecimal, space separated: for readable failure messages.
std::string hex(std::string_view data);
// The bytes that text such as "92 01 02" names; spaces are skipped.
std::vector<char> unhex(std::string_view text);
std::string be32(uint32_t value);

// MessagePack elements in their shortest forms (a float always as float 32).
std::string mp_uint(uint64_t v);
std::string mp_int(int64_t v);
std::string mp_float(float v);
std::string mp_str(std::string_view text);
std::string mp_array(std::initializer_list<std::string> elements);

// A decoded MessagePack element; maps keep their order.
using MpValue = zu_mp_value_t;

// The first element of `data`; INVALID when it does not decode, or when bytes follow it.
MpValue mp_decode(const std::string &data);

// A whole frame: the two big-endian lengths, the header [uid, type, kind, index] in its shortest
// MessagePack form, then `body` as it is.
std::string frame(uint32_t uid, uint32_t type, uint32_t kind, uint32_t index,
                  const std::string &body = "");
struct Frame {
    uint32_t uid, type, kind, index;
    std::string body; // as it came, empty for a header-only frame
};
// The parts of `data` when it is one whole frame whose header decodes. Read apart from the
// server's codec on purpose: the tests check the server's bytes against an independent reading.
std::optional<Frame> parse_frame(const std::string &data);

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

// A TCP connection to a session server on 127.0.0.1 (or `to`), from `from` when it is not empty
// (an address of a test's own network namespace). Small writes leave at once (no Nagle), so a
// test decides how its bytes are cut into segments.
class SessionPeer {
  public:
    explicit SessionPeer(uint16_t port, const std::string &from = "",
                         const std::string &to = "127.0.0.1");
    ~SessionPeer();
    SessionPeer(const SessionPeer &) = delete;
    SessionPeer &operator=(const SessionPeer &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string &data);
    // AUTHORIZE as client type 1 of `version`, index 0; true when accepted, `uid` then the one
    // the answer gave.
    bool authorize(uint32_t version = 1);
    // The frame of this client's next ordered request: its uid, kind 1, next_index counted up.
    std::string request(uint32_t type, const std::string &body = "");
    bool send_request(uint32_t type, const std::string &body = "") {
        return send(request(type, body));
    }
    // Waits until the server has performed every request sent before: CONTROL with operation 0,
    // which does nothing but is answered in turn with the input. Other frames that arrive
    // meanwhile are dropped. False when the answer did not come in time.
    bool sync(std::chrono::milliseconds timeout = 10s);
    // One whole frame (its length fields included), or none when it did not come in time.
    std::optional<std::string> read_frame(std::chrono::milliseconds timeout = 2s);
    // Whatever arrives within the period (none: empty).
    std::string read_for(std::chrono::milliseconds period);
    // True when the server ends the stream within the time; bytes before the end are dropped.
    bool closed_by_peer(std::chrono::milliseconds timeout = 2s);
    void close();
    // Closes with a reset (RST) instead of an orderly end of stream.
    void reset();
    // The connection's own port.
    uint16_t local_port() const;

    uint32_t uid = 0;
    uint32_t next_index = 1;

  private:
    bool read_exact(std::string *out, size_t count, std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
};
