// Raw frames over a TCP session connection, for tests that check the bytes the server sends.
//
//   sw::Session session(ports.session);
//   session.send(sw::frame(0, 11, 1, 7));                  // HEARTBEAT, index 7
//   std::optional<std::string> answer = session.read_frame();
//   EXPECT_TRUE(session.closed_by_peer(1s));               // end of stream within the time
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace sw {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bytes of the list, e.g. a MessagePack body written out by hand.
inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// Lower-case hexadecimal, space separated, for readable failure messages.
inline std::string hex(const std::string &data) {
    std::string out;
    char buf[4];
    for (unsigned char c : data) {
        snprintf(buf, sizeof buf, out.empty() ? "%02x" : " %02x", c);
        out += buf;
    }
    return out;
}

inline std::string be32(uint32_t value) {
    return bytes({static_cast<int>(value >> 24), static_cast<int>((value >> 16) & 0xff),
                  static_cast<int>((value >> 8) & 0xff), static_cast<int>(value & 0xff)});
}

// An unsigned MessagePack integer in its shortest form.
inline std::string mp_uint(uint32_t v) {
    if (v < 0x80) return bytes({static_cast<int>(v)});
    if (v <= 0xff) return bytes({0xcc, static_cast<int>(v)});
    if (v <= 0xffff) return bytes({0xcd, static_cast<int>(v >> 8), static_cast<int>(v & 0xff)});
    return "\xce" + be32(v);
}

// A whole frame: the two big-endian lengths, the header [uid, type, kind, index] in its shortest
// form, then `body` as it is.
inline std::string frame(uint32_t uid, uint32_t type, uint32_t kind, uint32_t index,
                         const std::string &body = "") {
    std::string header = "\x94" + mp_uint(uid) + mp_uint(type) + mp_uint(kind) + mp_uint(index);
    return be32(static_cast<uint32_t>(4 + header.size() + body.size())) +
           be32(static_cast<uint32_t>(header.size())) + header + body;
}

// A TCP connection to a session server on 127.0.0.1.
class Session {
  public:
    explicit Session(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
        // Small writes leave at once, so a test decides how the bytes are cut into segments.
        int one = 1;
        if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Session() {
        if (fd_ >= 0) close(fd_);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool ok() const { return fd_ >= 0; }

    bool send(const std::string &data) {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // One whole frame (its length fields included), or none when it did not come in time.
    std::optional<std::string> read_frame(std::chrono::milliseconds timeout = 2s) {
        Clock::time_point deadline = Clock::now() + timeout;
        std::string lengths;
        if (!read_exact(&lengths, 8, deadline)) return std::nullopt;
        uint32_t total = (static_cast<uint32_t>(static_cast<unsigned char>(lengths[0])) << 24) |
                         (static_cast<uint32_t>(static_cast<unsigned char>(lengths[1])) << 16) |
                         (static_cast<uint32_t>(static_cast<unsigned char>(lengths[2])) << 8) |
                         static_cast<uint32_t>(static_cast<unsigned char>(lengths[3]));
        std::string rest;
        if (total < 4 || !read_exact(&rest, total - 4, deadline)) return std::nullopt;
        return lengths + rest;
    }

    // Whatever arrives within the time (none: empty).
    std::string read_for(std::chrono::milliseconds period) {
        std::string out;
        Clock::time_point deadline = Clock::now() + period;
        while (wait_readable(deadline)) {
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    // True when the server ends the stream within the time; bytes before the end are dropped.
    bool closed_by_peer(std::chrono::milliseconds timeout = 2s) {
        Clock::time_point deadline = Clock::now() + timeout;
        while (wait_readable(deadline)) {
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
        }
        return false;
    }

  private:
    bool wait_readable(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(left.count())) > 0;
    }

    bool read_exact(std::string *out, size_t count, Clock::time_point deadline) {
        while (out->size() < count) {
            if (!wait_readable(deadline)) return false;
            char buf[4096];
            size_t want = count - out->size() < sizeof buf ? count - out->size() : sizeof buf;
            ssize_t n = recv(fd_, buf, want, 0);
            if (n <= 0) return false;
            out->append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    int fd_ = -1;
};

} // namespace sw
