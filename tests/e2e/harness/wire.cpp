/*
 * Builds and takes apart the length-prefixed MessagePack frames the tests exchange with the
 * server, and provides UDP and TCP peers to carry them. The mp_ functions each return an encoded
 * value as a string, so bodies are composed by nesting calls, and mp_decode() turns bytes back
 * into an MpValue tree. frame() and parse_frame() are inverses around that encoding. A SessionPeer
 * is meant to be authorized first, since the uid it receives then goes into each later request
 * together with a running index. Waiting is done by deadline in readable(), which the socket
 * readers share.
 */
#include "harness/wire.h"

#include "zu_msgpack.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

std::string hex(std::string_view data) {
    std::string out;
    // Room for a space, two digits and the terminating zero.
    char digits[4];
    for (unsigned char c : data) {
        snprintf(digits, sizeof digits, out.empty() ? "%02x" : " %02x", c);
        out += digits;
    }
    return out;
}

std::vector<char> unhex(std::string_view text) {
    std::vector<char> out;
    // Steps by one over a space and by two over a digit pair, so "0a ff" and "0aff" both give two
    // bytes. A single character left at the end is ignored, and std::stoi throws on a pair that
    // does not start with a hex digit.
    for (size_t i = 0; i + 1 < text.size(); i += text[i] == ' ' ? 1 : 2)
        if (text[i] != ' ')
            out.push_back(
                static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// `tag`, then the low `width` bytes of `value`, most significant first. Built by appending, as
// GCC 12 warns (-Wrestrict) about a literal prefixed to a temporary string.
static std::string tagged(int tag, uint64_t value = 0, int width = 0) {
    std::string out(1, static_cast<char>(tag));
    // With width 0 the shift starts at -8, so the loop does not run and the tag stands alone. With
    // width 2 the shifts are 8 and 0.
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(value >> shift));
    return out;
}

std::string be32(uint32_t value) {
    // Borrows the big-endian loop of tagged() and cuts off the dummy tag byte.
    return tagged(0, value, 4).substr(1);
}

// Picks the shortest encoding: values below 0x80 are their own tag, larger ones get a tag and 1,
// 2, 4 or 8 bytes. For example, 300 becomes cd 01 2c.
std::string mp_uint(uint64_t v) {
    if (v < 0x80) return tagged(static_cast<int>(v));
    if (v <= 0xff) return tagged(0xcc, v, 1);
    if (v <= 0xffff) return tagged(0xcd, v, 2);
    if (v <= 0xffffffff) return tagged(0xce, v, 4);
    return tagged(0xcf, v, 8);
}

std::string mp_int(int64_t v) {
    uint64_t u = static_cast<uint64_t>(v);
    if (v >= 0) return mp_uint(u);
    // Values from -32 to -1 are stored in the tag byte itself as two's complement: -5 gives fb.
    // Below that a width is chosen, so -33 gives d0 df.
    if (v >= -32) return tagged(static_cast<int>(u & 0xff));
    if (v >= INT8_MIN) return tagged(0xd0, u, 1);
    if (v >= INT16_MIN) return tagged(0xd1, u, 2);
    if (v >= INT32_MIN) return tagged(0xd2, u, 4);
    return tagged(0xd3, u, 8);
}

std::string mp_float(float v) {
    uint32_t bits;
    // Copies the bit pattern, as a numeric conversion would lose the fraction and a pointer cast
    // would break aliasing rules.
    memcpy(&bits, &v, sizeof bits);
    return tagged(0xca, bits, 4);
}

std::string mp_str(std::string_view text) {
    size_t n = text.size();
    // Up to 31 bytes the length sits in the low five bits of the tag, so "abc" starts with a3;
    // longer texts carry it in 1, 2 or 4 bytes.
    std::string out = n < 32      ? tagged(0xa0 | static_cast<int>(n))
                      : n < 256   ? tagged(0xd9, n, 1)
                      : n < 65536 ? tagged(0xda, n, 2)
                                  : tagged(0xdb, n, 4);
    return out.append(text);
}

// The elements must already be encoded; they are only joined behind the count. Up to 15 of them
// fit in the tag, so four give 94.
std::string mp_array(std::initializer_list<std::string> elements) {
    size_t n = elements.size();
    std::string out = n < 16 ? tagged(0x90 | static_cast<int>(n)) : tagged(0xdc, n, 2);
    for (const std::string &e : elements)
        out += e;
    return out;
}

const MpValue &MpValue::operator[](const std::string &key) const {
    // A missing key yields a reference to this shared default value, so lookups can be chained
    // without checking each step. With duplicate keys the first entry wins. A found value is
    // returned by reference into this map and lives only as long as it does.
    static const MpValue none;
    for (const auto &[k, v] : entries)
        if (k.type == STR && k.str == key) return v;
    return none;
}

std::vector<std::string> MpValue::keys() const {
    std::vector<std::string> out;
    for (const auto &[k, v] : entries)
        if (k.type == STR) out.push_back(k.str);
    return out;
}

// Reads one value and, for arrays and maps, its children by recursion. The reader's error state is
// sticky and shared by all levels, so a failure deep down ends the loops above it too.
static MpValue decode_one(zu_mp_reader_t *reader, int depth) {
    MpValue value;
    // Bounds the recursion, so that deeply nested input cannot exhaust the stack.
    if (depth > 32) return value;
    zu_mp_tag_t tag = zu_mp_read_tag(reader);
    if (zu_mp_reader_error(reader) != ZU_MP_OK) return value;
    switch (tag.type) {
    case ZU_MP_TYPE_NIL:
        value.type = MpValue::NIL;
        break;
    case ZU_MP_TYPE_BOOL:
        value.type = MpValue::BOOL, value.b = tag.v.b;
        break;
    case ZU_MP_TYPE_UINT:
        value.type = MpValue::UINT, value.u = tag.v.u;
        break;
    case ZU_MP_TYPE_INT:
        value.type = MpValue::INT, value.i = tag.v.i;
        break;
    case ZU_MP_TYPE_FLOAT:
        value.type = MpValue::FLOAT, value.f = tag.v.f;
        break;
    case ZU_MP_TYPE_DOUBLE:
        value.type = MpValue::FLOAT, value.f = tag.v.d;
        break;
    case ZU_MP_TYPE_STR:
    case ZU_MP_TYPE_BIN:
        value.type = tag.type == ZU_MP_TYPE_STR ? MpValue::STR : MpValue::BIN;
        value.str.resize(tag.v.count);
        // The bytes are read straight into the resized string. If the input is too short, the
        // reader's error is caught after the switch.
        zu_mp_read_bytes(reader, value.str.data(), tag.v.count);
        break;
    case ZU_MP_TYPE_ARRAY:
        value.type = MpValue::ARRAY;
        for (uint32_t i = 0; i < tag.v.count && zu_mp_reader_error(reader) == ZU_MP_OK; ++i)
            value.items.push_back(decode_one(reader, depth + 1));
        break;
    case ZU_MP_TYPE_MAP:
        value.type = MpValue::MAP;
        for (uint32_t i = 0; i < tag.v.count && zu_mp_reader_error(reader) == ZU_MP_OK; ++i) {
            MpValue k = decode_one(reader, depth + 1);
            // The key comes before its value in the stream, so these two reads must stay separate
            // statements in this order.
            MpValue v = decode_one(reader, depth + 1);
            value.entries.emplace_back(std::move(k), std::move(v));
        }
        break;
    default:
        return value;
    }
    // Drops a partly filled container or string rather than returning it as if it were complete.
    if (zu_mp_reader_error(reader) != ZU_MP_OK) return MpValue{};
    return value;
}

MpValue mp_decode(const std::string &data) {
    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, data.data(), data.size());
    MpValue value = decode_one(&reader, 0);
    // Trailing bytes count as failure too: the data must be exactly one value. Both results are
    // taken before the reader is destroyed.
    bool whole = zu_mp_reader_error(&reader) == ZU_MP_OK && zu_mp_reader_remaining(&reader) == 0;
    zu_mp_reader_destroy(&reader);
    return whole ? value : MpValue{};
}

// The caller makes sure that four bytes exist at `offset`.
static uint32_t get_be32(const std::string &data, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(data[offset + i]);
    return value;
}

// Layout: total length, header length, header array, body. The total counts everything after
// itself, including the 4 bytes of the header length. For frame(0, 11, 1, 1) with an empty body
// the header is 94 00 0b 01 01, so the lengths are 9 and 5 and the string is 13 bytes long.
std::string frame(uint32_t uid, uint32_t type, uint32_t kind, uint32_t index,
                  const std::string &body) {
    std::string header = mp_array({mp_uint(uid), mp_uint(type), mp_uint(kind), mp_uint(index)});
    std::string out = be32(static_cast<uint32_t>(4 + header.size() + body.size()));
    out += be32(static_cast<uint32_t>(header.size()));
    return out.append(header).append(body);
}

std::optional<Frame> parse_frame(const std::string &data) {
    // The size test comes first because get_be32() does not check bounds. Adding 4ull makes the
    // sum 64 bits wide; in 32 bits a length of 0xffffffff would wrap to 3.
    if (data.size() < 8 || get_be32(data, 0) + 4ull != data.size()) return std::nullopt;
    uint32_t header_size = get_be32(data, 4);
    // Cannot underflow, as at least 8 bytes are known to be there.
    if (header_size > data.size() - 8) return std::nullopt;
    MpValue h = mp_decode(data.substr(8, header_size));
    if (h.type != MpValue::ARRAY || h.items.size() != 4) return std::nullopt;
    for (const MpValue &v : h.items)
        if (v.type != MpValue::UINT || v.u > UINT32_MAX) return std::nullopt;
    return Frame{static_cast<uint32_t>(h.items[0].u), static_cast<uint32_t>(h.items[1].u),
                 static_cast<uint32_t>(h.items[2].u), static_cast<uint32_t>(h.items[3].u),
                 data.substr(8 + header_size)};
}

static sockaddr_in ipv4(const std::string &address, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    return addr;
}

// Waits until fd is readable; false once the deadline has passed.
static bool readable(int fd, Clock::time_point deadline) {
    int n;
    do {
        // Recomputed on each turn, so a poll() interrupted by a signal resumes with the time left
        // and not the full timeout. A true result also covers a closed or failed connection, which
        // the following recv() then reports.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (fd < 0 || left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        n = poll(&p, 1, static_cast<int>(left.count()));
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

UdpPeer::UdpPeer(const std::string &address) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) return;
    int on = 1;
    // Without this option the kernel refuses to send to a broadcast address.
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in addr = ipv4(address, 0);
    socklen_t length = sizeof addr;
    // Port 0 lets the kernel choose a free one, and getsockname() reads back which it was. If
    // either call fails, fd_ returns to -1, which the other methods and the destructor can handle.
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
    if (!readable(fd_, Clock::now() + timeout)) return std::nullopt;
    // Larger than any UDP payload over IPv4, so a datagram is not cut short. An empty datagram
    // gives an empty string, which differs from the nullopt of a timeout.
    char data[65536];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd_, data, sizeof data, 0, reinterpret_cast<sockaddr *>(&from), &length);
    if (n < 0) return std::nullopt;
    if (from_port) *from_port = ntohs(from.sin_port);
    return std::string(data, static_cast<size_t>(n));
}

// Each failing step calls close(), which sets fd_ to -1 and so skips the steps after it. `from`
// may be empty, in which case the kernel picks the source address.
SessionPeer::SessionPeer(uint16_t port, const std::string &from, const std::string &to) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in source = ipv4(from, 0);
    if (fd_ >= 0 && !from.empty() &&
        bind(fd_, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0)
        close();
    sockaddr_in addr = ipv4(to, port);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) close();
    int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

SessionPeer::~SessionPeer() {
    close();
}

void SessionPeer::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close harmless, so the destructor can follow an explicit close() or reset().
    fd_ = -1;
}

void SessionPeer::reset() {
    // Lingering switched on with zero seconds makes close() abort the connection with a RST and
    // discard unsent data, where a normal close sends a FIN.
    linger off = {1, 0};
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    close();
}

uint16_t SessionPeer::local_port() const {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &length) != 0) return 0;
    return ntohs(addr.sin_port);
}

bool SessionPeer::send(const std::string &data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // The kernel may accept only part of the data, so the loop goes on from `sent`.
        // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
        // would end the test program.
        ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    // Matters for empty data, where the loop never tests the descriptor.
    return fd_ >= 0;
}

bool SessionPeer::authorize(uint32_t version) {
    // Built with frame() and not request(): there is no uid yet, and next_index stays untouched
    // for the first real request.
    if (!send(frame(0, 10, 1, 0, mp_array({mp_uint(1), mp_uint(version)})))) return false;
    std::optional<std::string> answer = read_frame(10s);
    std::optional<Frame> f = answer ? parse_frame(*answer) : std::nullopt;
    if (!f || f->type != 10) return false;
    // [authorized, server_type, uid, ...]
    MpValue body = mp_decode(f->body);
    // A body that did not decode has no items and is rejected by the size test before any item is
    // accessed.
    if (body.items.size() < 3 || body.items[0].type != MpValue::BOOL || !body.items[0].b)
        return false;
    // From here on request() stamps this uid on its frames.
    uid = static_cast<uint32_t>(body.items[2].u);
    return true;
}

// Only builds the frame and uses up an index; sending it is a separate step.
std::string SessionPeer::request(uint32_t type, const std::string &body) {
    return frame(uid, type, 1, next_index++, body);
}

// `count` is the size *out should reach, including what it already holds. read_frame() relies on
// this to extend its first 8 bytes to the full frame.
bool SessionPeer::read_exact(std::string *out, size_t count, Clock::time_point deadline) {
    while (out->size() < count) {
        if (!readable(fd_, deadline)) return false;
        char buf[4096];
        ssize_t n = recv(fd_, buf, std::min(sizeof buf, count - out->size()), 0);
        if (n <= 0) return false;
        out->append(buf, static_cast<size_t>(n));
    }
    return true;
}

bool SessionPeer::sync(std::chrono::milliseconds timeout) {
    constexpr uint32_t CONTROL = 9;
    // Must be noted before sending: request() advances next_index, which afterwards names the
    // following request.
    uint32_t index = next_index;
    if (!send_request(CONTROL, mp_array({mp_int(0), mp_int(0)}))) return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        std::optional<std::string> answer = read_frame(left);
        if (!answer) return false;
        std::optional<Frame> f = parse_frame(*answer);
        // Only an answer (kind 2) to this very request ends the wait. Other frames read on the way
        // are dropped, so a test that needs them must read them before calling this.
        if (f && f->type == CONTROL && f->kind == 2 && f->index == index) return true;
    }
}

std::optional<std::string> SessionPeer::read_frame(std::chrono::milliseconds timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    std::string data;
    if (!read_exact(&data, 8, deadline)) return std::nullopt;
    uint32_t total = get_be32(data, 0);
    // The total must cover at least the header length field, already read as part of the first 8
    // bytes, and is capped at 1 MiB so that a bad length cannot cause a huge read. The returned
    // data keeps both length fields, as parse_frame() expects.
    if (total < 4 || total > (1u << 20) || !read_exact(&data, 4 + total, deadline))
        return std::nullopt;
    return data;
}

// Collects raw bytes without looking for frame borders. It lasts the whole period unless the
// connection ends sooner.
std::string SessionPeer::read_for(std::chrono::milliseconds period) {
    std::string out;
    Clock::time_point deadline = Clock::now() + period;
    while (readable(fd_, deadline)) {
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

bool SessionPeer::closed_by_peer(std::chrono::milliseconds timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    while (readable(fd_, deadline)) {
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n == 0) return true;
        // A reset counts as closing just as an orderly end of the stream does; data that arrives
        // before either is thrown away.
        if (n < 0) return errno == ECONNRESET;
    }
    return false;
}
