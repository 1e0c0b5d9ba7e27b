/*
 * Speaks the framed MessagePack session protocol over a blocking loopback TCP socket.
 * request_frame builds what goes out and send pushes it; read_exact pulls what comes in, first the
 * two lengths and then the rest, and read_frame decodes that into a Frame. The constructor can run
 * one such exchange to learn uid_, which send_request puts into later headers. Failures surface as
 * false or an empty optional, and fd_ at -1 marks a closed session.
 */
#include "harness/client_session.h"

#include "harness/http_client.h"
#include "zu_msgpack.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

std::string mp_uints(std::initializer_list<uint32_t> values) {
    char *data = nullptr;
    size_t size = 0;
    zu_mp_writer_t w;
    zu_mp_writer_init_growable(&w, &data, &size);
    zu_mp_start_array(&w, static_cast<uint32_t>(values.size()));
    for (uint32_t v : values)
        zu_mp_write_u32(&w, v);
    // data and size are read only after the writer is destroyed; the buffer is then copied and
    // freed here.
    zu_mp_writer_destroy(&w);
    std::string out(data ? data : "", size);
    free(data);
    return out;
}

static std::string be32(uint32_t v) {
    uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char *>(&n), 4);
}

std::string request_frame(uint32_t uid, uint32_t type, uint32_t index, const std::string &body) {
    std::string header = mp_uints({uid, type, 1, index});
    // The first length counts the second length field, the header and the body, but not itself: a
    // 5-byte header and a 3-byte body give 12 and 5.
    return be32(static_cast<uint32_t>(4 + header.size() + body.size())) +
           be32(static_cast<uint32_t>(header.size())) + header + body;
}

ClientSession::ClientSession(uint16_t port, bool authorize) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close();
        return;
    }
    // uid_ is still 0 here, so AUTHORIZE goes out with uid 0. The early returns from here on leave
    // the connection open.
    if (!authorize || !send_request(10, 1, mp_uints({1, 1}))) return;
    std::optional<Frame> answer = read_frame();
    if (!answer || answer->type != 10) return;
    // [authorized, server_type, uid, ...]
    MpValue body = mp_decode(answer->body);
    if (body.type != MpValue::ARRAY || body.items.size() < 3) return;
    authorized_ = body.items[0].type == MpValue::BOOL && body.items[0].b;
    uid_ = static_cast<uint32_t>(body.items[2].u);
}

ClientSession::~ClientSession() {
    close();
}

void ClientSession::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor lets the destructor run after an explicit close without closing it
    // twice.
    fd_ = -1;
}

bool ClientSession::send(const std::string &data) {
    size_t done = 0;
    while (fd_ >= 0 && done < data.size()) {
        ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return fd_ >= 0;
}

bool ClientSession::send_request(uint32_t type, uint32_t index, const std::string &body) {
    return send(request_frame(uid_, type, index, body));
}

std::optional<Frame> ClientSession::read_frame(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string lengths, rest;
    if (!read_exact(&lengths, 8, deadline)) return std::nullopt;
    uint32_t total, header_size;
    memcpy(&total, lengths.data(), 4);
    memcpy(&header_size, lengths.data() + 4, 4);
    total = ntohl(total);
    header_size = ntohl(header_size);
    // total - 4 is unsigned, so the check for less than 4 must come first. With lengths 12 and 5,
    // 8 more bytes are read: 5 of header, 3 of body.
    if (total < 4 || total - 4 < header_size || !read_exact(&rest, total - 4, deadline))
        return std::nullopt;
    MpValue header = mp_decode(rest.substr(0, header_size));
    if (header.type != MpValue::ARRAY || header.items.size() != 4) return std::nullopt;
    return Frame{static_cast<uint32_t>(header.items[0].u), static_cast<uint32_t>(header.items[1].u),
                 static_cast<uint32_t>(header.items[2].u), static_cast<uint32_t>(header.items[3].u),
                 rest.substr(header_size)};
}

bool ClientSession::read_exact(std::string *out, size_t count,
                               std::chrono::steady_clock::time_point deadline) {
    while (out->size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buf[4096];
        // The cap keeps bytes of the next frame in the socket for the next read_frame.
        ssize_t n = recv(fd_, buf, std::min(sizeof buf, count - out->size()), 0);
        if (n <= 0) return false;
        out->append(buf, static_cast<size_t>(n));
    }
    return true;
}
