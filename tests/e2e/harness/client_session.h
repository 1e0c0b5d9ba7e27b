// A session connection that authorizes itself as a client app, for tests that need an authorized
// client (CONTROL, the client list of "/status").
//
//   ClientSession s(ports.session);          // connects and sends AUTHORIZE [1, 1], index 1
//   ASSERT_TRUE(s.authorized());
//   s.send_request(9, 2, mp_uints({3, 0}));  // CONTROL [3, 0], index 2
//   std::optional<Frame> answer = s.read_frame();
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

using namespace std::chrono_literals;

// A MessagePack array of unsigned integers.
std::string mp_uints(std::initializer_list<uint32_t> values);

// A request frame: the two big-endian lengths, the header [uid, type, 1, index], then `body`.
std::string request_frame(uint32_t uid, uint32_t type, uint32_t index, const std::string &body);

struct Frame {
    uint32_t uid, type, kind, index;
    std::string body; // the MessagePack body as it came, empty for a header-only frame
};

class ClientSession {
  public:
    // Connects to 127.0.0.1:port and, when `authorize`, sends AUTHORIZE [1, 1] and reads its
    // answer.
    explicit ClientSession(uint16_t port, bool authorize = true);
    ~ClientSession();
    ClientSession(const ClientSession &) = delete;
    ClientSession &operator=(const ClientSession &) = delete;

    // Whether the AUTHORIZE answer said so.
    bool authorized() const { return authorized_; }
    // The uid the AUTHORIZE answer gave, 0 without one.
    uint32_t uid() const { return uid_; }

    bool send(const std::string &data);
    bool send_request(uint32_t type, uint32_t index, const std::string &body);
    // The next whole frame, or none within the timeout.
    std::optional<Frame> read_frame(std::chrono::milliseconds timeout = 10s);
    // Closes the connection now.
    void close();

  private:
    bool read_exact(std::string *out, size_t count, std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    bool authorized_ = false;
    uint32_t uid_ = 0;
};
