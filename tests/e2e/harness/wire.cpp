#include "harness/wire.h"

#include "zu_msgpack.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

std::string hex(const std::string &data) {
    std::string out;
    char digits[4];
    for (unsigned char c : data) {
        snprintf(digits, sizeof digits, "%02x", c);
        if (!out.empty()) out += ' ';
        out += digits;
    }
    return out;
}

static void put_be32(std::string &out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(value >> shift));
}

static uint32_t get_be32(const std::string &data, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(data[offset + i]);
    return value;
}

std::string frame(uint32_t uid, uint32_t type, uint32_t kind, uint32_t index,
                  const std::string &body) {
    zu_mp_writer_t writer;
    char *header = nullptr;
    size_t header_size = 0;
    zu_mp_writer_init_growable(&writer, &header, &header_size);
    zu_mp_start_array(&writer, 4);
    zu_mp_write_u32(&writer, uid);
    zu_mp_write_u32(&writer, type);
    zu_mp_write_u32(&writer, kind);
    zu_mp_write_u32(&writer, index);
    zu_mp_writer_destroy(&writer);
    std::string out;
    put_be32(out, static_cast<uint32_t>(4 + header_size + body.size()));
    put_be32(out, static_cast<uint32_t>(header_size));
    out.append(header, header_size);
    out += body;
    free(header);
    return out;
}

std::optional<FrameHeader> parse_frame(const std::string &data) {
    if (data.size() < 8 || get_be32(data, 0) + 4ull != data.size()) return std::nullopt;
    uint32_t header_size = get_be32(data, 4);
    if (header_size > data.size() - 8) return std::nullopt;
    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, data.data() + 8, header_size);
    FrameHeader h{};
    if (zu_mp_expect_array(&reader) != 4) return std::nullopt;
    h.uid = zu_mp_expect_u32(&reader);
    h.type = zu_mp_expect_u32(&reader);
    h.kind = zu_mp_expect_u32(&reader);
    h.index = zu_mp_expect_u32(&reader);
    if (zu_mp_reader_destroy(&reader) != ZU_MP_OK) return std::nullopt;
    h.body = data.substr(8 + header_size);
    return h;
}

static sockaddr_in ipv4(const std::string &address, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    return addr;
}

// Waits until fd is readable; false on timeout.
static bool readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do
        n = poll(&p, 1, static_cast<int>(timeout.count()));
    while (n < 0 && errno == EINTR);
    return n > 0;
}

UdpPeer::UdpPeer(const std::string &address) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) return;
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in addr = ipv4(address, 0);
    socklen_t length = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &length) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(addr.sin_port);
}

UdpPeer::~UdpPeer() {
    if (fd_ >= 0) close(fd_);
}

bool UdpPeer::send_to(uint16_t port, const std::string &data, const std::string &to) {
    sockaddr_in addr = ipv4(to, port);
    return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&addr),
                  sizeof addr) == static_cast<ssize_t>(data.size());
}

std::optional<std::string> UdpPeer::receive(std::chrono::milliseconds timeout,
                                            uint16_t *from_port) {
    if (!readable(fd_, timeout)) return std::nullopt;
    char data[65536];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd_, data, sizeof data, 0, reinterpret_cast<sockaddr *>(&from), &length);
    if (n < 0) return std::nullopt;
    if (from_port) *from_port = ntohs(from.sin_port);
    return std::string(data, static_cast<size_t>(n));
}

SessionPeer::SessionPeer(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    sockaddr_in addr = ipv4("127.0.0.1", port);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

SessionPeer::~SessionPeer() {
    if (fd_ >= 0) close(fd_);
}

bool SessionPeer::send(const std::string &data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool SessionPeer::read_exact(char *out, size_t count,
                             std::chrono::steady_clock::time_point deadline) {
    size_t got = 0;
    while (got < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(fd_, left)) return false;
        ssize_t n = recv(fd_, out + got, count - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> SessionPeer::read_frame(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string data(8, '\0');
    if (!read_exact(data.data(), 8, deadline)) return std::nullopt;
    uint32_t total = get_be32(data, 0);
    if (total < 4 || total > (1u << 20)) return std::nullopt;
    data.resize(4 + total);
    if (!read_exact(data.data() + 8, total - 4, deadline)) return std::nullopt;
    return data;
}
