/*
 * Opens a TCP connection, performs the WebSocket upgrade by hand, then exchanges frames on the
 * same blocking socket. The constructor does the whole handshake and records its outcome; a caller
 * checks that before sending or reading. All input passes through read_exact(), which takes a
 * deadline rather than a timeout, so a message that arrives in pieces cannot stretch the wait.
 * Both readers parse frame headers themselves, and read_message() also writes, because it answers
 * pings through send().
 */
#include "harness/web_peer.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

// Each early return leaves upgraded_ false, so a failed socket, bind, connect or send shows up as
// ok() being false with an empty response(). The destructor closes a descriptor left open by such
// a return.
WebPeer::WebPeer(uint16_t port, const WebHandshake &handshake) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Binding with port 0 fixes only the source address; the kernel still picks the port.
    if (!handshake.from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, handshake.from.c_str(), &local.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, handshake.to.c_str(), &address.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return;
    std::string host =
        handshake.host.empty() ? handshake.to + ":" + std::to_string(port) : handshake.host;
    std::string request = "GET " + handshake.path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n";
    if (handshake.origin != "-")
        request += "Origin: " +
                   (handshake.origin.empty() ? "http://" + host : handshake.origin) + "\r\n";
    for (const auto &[name, value] : handshake.headers) request += name + ": " + value + "\r\n";
    request += "\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string head;
    // Read one byte at a time so that reading stops exactly at the blank line. Frames the server
    // sends right after its answer then stay in the socket for read_message().
    while (head.find("\r\n\r\n") == std::string::npos) {
        std::string byte;
        if (!read_exact(&byte, 1, deadline)) break;
        head += byte;
    }
    response_ = head;
    // rfind() with position 0 can match only at the start, so this is a prefix test on the status
    // line.
    upgraded_ = head.rfind("HTTP/1.1 101", 0) == 0;
}

WebPeer::~WebPeer() {
    if (fd_ >= 0) close(fd_);
}

// Replaces *out with exactly `count` bytes. It never asks recv() for more than is still missing,
// so the next frame's bytes stay in the socket. On false, bytes that did arrive have been
// consumed.
bool WebPeer::read_exact(std::string *out, size_t count,
                         std::chrono::steady_clock::time_point deadline) {
    out->clear();
    size_t from_pending = std::min(count, pending_.size());
    out->append(pending_, 0, from_pending);
    pending_.erase(0, from_pending);
    while (out->size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than a millisecond left counts as expired.
        if (left.count() <= 0) return false;
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, count - out->size()), 0);
        if (n <= 0) return false;
        out->append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// Builds one final frame: FIN bit and opcode, length with the mask bit, four mask bytes, masked
// payload. A length below 126 fits the second byte; otherwise 126 or 127 there announces 2 or 8
// big-endian length bytes. For example, 300 bytes of binary start with 82 fe 01 2c.
bool WebPeer::send(const std::string &payload, int opcode) {
    std::string message;
    message.push_back(static_cast<char>(0x80 | opcode));
    size_t length = payload.size();
    if (length < 126) {
        message.push_back(static_cast<char>(0x80 | length));
    } else if (length < 65536) {
        message.push_back(static_cast<char>(0x80 | 126));
        message.push_back(static_cast<char>(length >> 8));
        message.push_back(static_cast<char>(length));
    } else {
        message.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            message.push_back(static_cast<char>(static_cast<uint64_t>(length) >> shift));
    }
    static std::mt19937 random{std::random_device{}()};
    char mask[4];
    for (char &m : mask) m = static_cast<char>(random());
    message.append(mask, 4);
    for (size_t i = 0; i < length; ++i) message.push_back(payload[i] ^ mask[i % 4]);
    return ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(message.size());
}

// One deadline covers the whole call, so a stream of pings cannot keep it waiting past the
// timeout.
std::optional<std::string> WebPeer::read_message(std::chrono::milliseconds timeout, int *opcode) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::string head;
        if (fd_ < 0 || !read_exact(&head, 2, deadline)) return std::nullopt;
        int code = head[0] & 0x0F;
        uint64_t length = static_cast<unsigned char>(head[1]) & 0x7F;
        std::string extended;
        if (length == 126 || length == 127) {
            if (!read_exact(&extended, length == 126 ? 2 : 8, deadline)) return std::nullopt;
            length = 0;
            // The unsigned cast matters: a byte of 0x80 or more would otherwise be sign-extended
            // and overwrite the higher bits. Bytes 01 2c give 1 * 256 + 44 = 300.
            for (char c : extended) length = length << 8 | static_cast<unsigned char>(c);
        }
        std::string payload;
        if (!read_exact(&payload, length, deadline)) return std::nullopt;
        if (code == 8) return std::nullopt; // close
        if (code == 9) {
            // A pong (opcode 10) must carry the ping's payload back unchanged.
            send(payload, 10);
            continue;
        }
        if (code == 10) continue;
        if (opcode) *opcode = code;
        return payload;
    }
}

// Reads and drops whole frames until a close frame, the end of the stream or the deadline. Pings
// met here are dropped unanswered.
bool WebPeer::closed_by_peer(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string head;
        if (!read_exact(&head, 2, deadline)) {
            // read_exact() fails alike for a timeout and for a closed stream. A zero-timeout poll
            // with a peek tells them apart: a quiet open connection is not readable, while a
            // closed one is readable and yields no byte.
            pollfd p = {fd_, POLLIN, 0};
            char c;
            return poll(&p, 1, 0) == 1 && recv(fd_, &c, 1, MSG_PEEK) <= 0;
        }
        int code = head[0] & 0x0F;
        uint64_t length = static_cast<unsigned char>(head[1]) & 0x7F;
        std::string rest;
        if (length >= 126) {
            if (!read_exact(&rest, length == 126 ? 2 : 8, deadline)) return false;
            length = 0;
            for (char c : rest) length = length << 8 | static_cast<unsigned char>(c);
        }
        if (!read_exact(&rest, length, deadline)) return false;
        if (code == 8) return true;
    }
    return false;
}
