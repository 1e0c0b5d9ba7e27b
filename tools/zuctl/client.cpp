/*
 * Speaks the server's framed protocol from the client's side, over a TCP session or in single UDP
 * datagrams. A frame is a 4-byte big-endian size that does not count itself, a 4-byte header size,
 * the header and a MessagePack body. A session is connected first, then authorized, which stores
 * the uid that later requests carry; a successful send advances the session's index. Received
 * bytes pass through read_exact, receive_frame and zuctl_decode_frame, which report nothing and
 * return codes, so that zuctl_authorize can tell a slow answer from a closed connection before it
 * chooses a message.
 */
#include "client.h"

#include "report.h"
#include "wire/msgpack.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static void put_be32(std::string &out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(value >> shift));
}

static uint32_t get_be32(const char *data) {
    // Read as unsigned: a plain char of 0x80 or more may be negative, and its sign bits would
    // spill into the higher bytes.
    const auto *b = reinterpret_cast<const unsigned char *>(data);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Waits until fd is ready for `events`: 1 ready, 0 timeout, -1 error.
static int wait_for(int fd, short events, int timeout_ms) {
    pollfd p = {fd, events, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // The time left is worked out anew on each turn, so a signal that interrupts poll does not
        // prolong the wait. Once the deadline has passed, poll still runs with 0 and reports a
        // descriptor that is already ready.
        int n = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (n >= 0) return n > 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

int zuctl_parse_address(const char *text, uint16_t default_port, sockaddr_in *out) {
    std::string host = text ? text : "";
    uint16_t port = default_port;
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        char *end = nullptr;
        long value = strtol(host.c_str() + colon + 1, &end, 10);
        if (*end != '\0' || value < 1 || value > 65535 || colon + 1 == host.size()) {
            zuctl_error("bad port in '%s'", host.c_str());
            return -1;
        }
        port = static_cast<uint16_t>(value);
        host.resize(colon);
    }
    addrinfo hints = {};
    // Restricting the lookup to IPv4 is what makes the cast of ai_addr to sockaddr_in below valid.
    // The first address found is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // An empty host, as in ":45102", is turned into a lookup error here and does not reach
    // getaddrinfo.
    int rc = host.empty() ? EAI_NONAME : getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        zuctl_error("cannot resolve '%s': %s", host.c_str(), gai_strerror(rc));
        return -1;
    }
    *out = *reinterpret_cast<sockaddr_in *>(found->ai_addr);
    out->sin_port = htons(port);
    freeaddrinfo(found);
    return 0;
}

// Resets the whole session first, so a session that is still open must be closed before it is
// connected again, or its descriptor is lost. The descriptor is stored only after success; on
// failure fd stays -1 and zuctl_close does nothing.
int zuctl_connect(zuctl_session_t *session, const sockaddr_in *server, int timeout_ms) {
    *session = {};
    session->timeout_ms = timeout_ms;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        zuctl_error("socket: %s", strerror(errno));
        return -1;
    }
    // Non-blocking only for the connect, so that it honours the time limit.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = connect(fd, reinterpret_cast<const sockaddr *>(server), sizeof *server);
    int error = rc == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
        // Stands unless the socket becomes writable in time. Writable alone does not mean
        // connected: SO_ERROR then replaces this value with 0 or with the reason the connect
        // failed.
        error = ETIMEDOUT;
        if (wait_for(fd, POLLOUT, timeout_ms) == 1) {
            socklen_t length = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        }
    }
    if (error != 0) {
        char address[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &server->sin_addr, address, sizeof address);
        zuctl_error("cannot connect to %s:%u: %s", address, ntohs(server->sin_port),
                strerror(error));
        close(fd);
        return -1;
    }
    // Back to blocking mode, which send_all relies on: it treats EAGAIN from a full send buffer as
    // a failure.
    fcntl(fd, F_SETFL, flags);
    session->fd = fd;
    session->server = *server;
    return 0;
}

void zuctl_close(zuctl_session_t *session) {
    if (session->fd >= 0) close(session->fd);
    session->fd = -1;
}

// Repeats until the kernel has taken all bytes, since one send may accept only part of them.
// MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error here; otherwise SIGPIPE
// would end the process.
static int send_all(int fd, std::string_view data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            zuctl_error("send: %s", strerror(errno));
            return -1;
        }
        sent += static_cast<size_t>(n);
    }
    return 0;
}

// The codec's header-only frame of the request, with the body appended and total_size grown by
// its length.
std::string zuctl_frame(uint32_t uid, uint32_t type, uint32_t index, std::string_view body) {
    zu_event_t event = {};
    event.type = type;
    event.kind = KIND_REQUEST;
    event.index = index;
    event.uid = uid;
    char *block = nullptr;
    int length = zu_serialize_event(&event, &block);
    if (length < 0) return {};
    std::string frame;
    // The codec's length counts its own 4-byte size field, the size on the wire does not. With a
    // 13-byte header-only frame and a 5-byte body this writes 13 - 4 + 5 = 14, and the finished
    // frame has 18 bytes.
    put_be32(frame, static_cast<uint32_t>(length - 4 + body.size()));
    frame.append(block + 4, static_cast<size_t>(length) - 4);
    frame.append(body);
    free(block);
    return frame;
}

int zuctl_send(zuctl_session_t *session, const zu_event_t *request) {
    // Works on a copy, so the caller's event keeps its own kind, index and uid. The index advances
    // only after the whole frame went out, so a request that could not be encoded or sent uses up
    // no number.
    zu_event_t event = *request;
    event.kind = KIND_REQUEST;
    event.index = session->index + 1;
    event.uid = session->uid;
    char *frame = nullptr;
    int length = zu_serialize_event(&event, &frame);
    if (length < 0) {
        zuctl_error("cannot encode a request of type %u", event.type);
        return -1;
    }
    int rc = send_all(session->fd, std::string_view(frame, static_cast<size_t>(length)));
    free(frame);
    if (rc == 0) session->index++;
    return rc;
}

int zuctl_send_body(zuctl_session_t *session, uint32_t type, std::string_view body) {
    if (send_all(session->fd, zuctl_frame(session->uid, type, session->index + 1, body)) != 0)
        return -1;
    session->index++;
    return 0;
}

int zuctl_decode_frame(const char *data, size_t size, zuctl_frame_t *frame) {
    // The sum is made in 64 bits: in 32 bits a size field of 0xFFFFFFFF plus 4 would wrap to 3.
    // The check for 8 bytes comes first because both size fields are read below and size - 8 must
    // not go under zero.
    if (size < 8 || get_be32(data) + uint64_t{4} != size) return -1;
    uint32_t header_size = get_be32(data + 4);
    if (header_size > size - 8) return -1;
    zu_event_t header = {};
    if (zu_decode_header(reinterpret_cast<const uint8_t *>(data) + 8, header_size, &header) != 0)
        return -1;
    frame->header = header;
    // What follows the header is the body, possibly empty. In an 18-byte frame with a 5-byte
    // header it starts at offset 13 and has 18 - 8 - 5 = 5 bytes.
    frame->body.assign(data + 8 + header_size, size - 8 - header_size);
    return 0;
}

// Reads exactly `count` bytes, each wait at most timeout_ms. 0, -1 no data in time (or an error),
// -2 the server closed the connection.
static int read_exact(int fd, char *out, size_t count, int timeout_ms) {
    size_t got = 0;
    while (got < count) {
        int ready = wait_for(fd, POLLIN, timeout_ms);
        if (ready <= 0) return -1;
        ssize_t n = recv(fd, out + got, count - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // A reset counts as a close too: a peer that closes with unread data pending sends a reset
        // instead of an orderly end, and zuctl_authorize gives -2 a meaning of its own.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return -2;
        if (n < 0) return -1;
        got += static_cast<size_t>(n);
    }
    return 0;
}

// The next frame, quietly: 0, -1 none in time, -2 the connection closed, -3 not a frame.
static int receive_frame(zuctl_session_t *session, zuctl_frame_t *frame, int timeout_ms) {
    std::string data(8, '\0');
    int rc = read_exact(session->fd, data.data(), 8, timeout_ms);
    if (rc != 0) return rc;
    uint32_t total = get_be32(data.data());
    // The size covers the 4 bytes of the header size, already read, so less than 4 is impossible
    // and would make total - 4 below wrap. The upper limit is checked before the buffer grows to
    // the announced size.
    if (total < 4 || total > ZU_MAX_FRAME_SIZE) return -3;
    // For a size of 14 the buffer becomes 18 bytes; 8 are already there, and the read below
    // fetches the other 14 - 4 = 10.
    data.resize(uint64_t{total} + 4);
    rc = read_exact(session->fd, data.data() + 8, total - 4, timeout_ms);
    if (rc != 0) return rc;
    return zuctl_decode_frame(data.data(), data.size(), frame) == 0 ? 0 : -3;
}

static void report_receive_failure(int rc) {
    if (rc == -1)
        zuctl_error("no answer from the server");
    else if (rc == -2)
        zuctl_error("the server closed the connection");
    else
        zuctl_error("the server's answer is not a frame");
}

int zuctl_receive(zuctl_session_t *session, zuctl_frame_t *frame) {
    int rc = receive_frame(session, frame, session->timeout_ms);
    if (rc != 0) report_receive_failure(rc);
    return rc == 0 ? 0 : -1;
}

// Waits at most timeout_ms for the answer of `type` to the request just sent; other frames are
// passed over. The codes of receive_frame.
static int receive_answer_within(zuctl_session_t *session, uint32_t type, zuctl_frame_t *frame,
                                 int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // The limit covers the whole search, so frames that are passed over use up its time. A
        // limit of 0 returns -1 without reading.
        if (left <= 0) return -1;
        int rc = receive_frame(session, frame, static_cast<int>(left));
        if (rc != 0) return rc;
        if (frame->header.type == type && frame->header.kind == KIND_RESPONSE) return 0;
    }
}

static int receive_answer(zuctl_session_t *session, uint32_t type, zuctl_frame_t *frame) {
    int rc = receive_answer_within(session, type, frame, session->timeout_ms);
    if (rc != 0) report_receive_failure(rc);
    return rc == 0 ? 0 : -1;
}

static std::string address_text(const sockaddr_in &address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

// Whether the server's discovery responder, which answers every host, answers us: then the
// server runs and only its session refused this host.
static bool discovery_answers(const sockaddr_in &server, int timeout_ms) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to = server;
    to.sin_port = htons(ZU_DISCOVERY_PORT);
    std::string probe = zuctl_discover_probe();
    bool answered = false;
    if (sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr *>(&to),
               sizeof to) == static_cast<ssize_t>(probe.size())) {
        zuctl_frame_t frame;
        sockaddr_in from = {};
        uint16_t port = 0;
        // Replies from other addresses, and datagrams that are not a discovery answer, do not end
        // the loop; a timeout or an error does. The port is decoded only because the decoder needs
        // a place for it.
        while (!answered && zuctl_udp_receive(fd, timeout_ms, &frame, &from) == 1)
            answered = from.sin_addr.s_addr == server.sin_addr.s_addr &&
                       zuctl_decode_discover_answer(&frame, ntohs(from.sin_port), &port) == 0;
    }
    close(fd);
    return answered;
}

// Says why the server refused: the reason its refusal carries in the MAC list's place, or, from
// a server that gives none, what is likely.
static void report_refusal(const std::string &reason, const std::string &self) {
    // These texts must equal what the server sends. One that matches neither is passed on as it
    // came, and an empty one gets the general message.
    if (reason == "denied")
        zuctl_refused("denied", "denied: the computer's user refused this device (to allow it "
                                "there: zuctl clients approve %s)",
                      self.c_str());
    else if (reason == "waiting for approval on the desktop")
        zuctl_refused("waiting for approval on the desktop",
                      "waiting for approval on the desktop: nobody decided in time; ask again "
                      "once the computer's user has approved %s",
                      self.c_str());
    else if (!reason.empty())
        zuctl_refused(reason.c_str(), "the server refused the authorization: %s", reason.c_str());
    else
        zuctl_refused("refused",
                      "the server refused the authorization (this device may wait for approval "
                      "on the desktop: zuctl clients approve %s there)",
                      self.c_str());
}

// Sends the request, waits in two stages, then decodes the answer. The return value separates a
// server that said no (0) from an exchange that failed (-1). The session's uid and macs_out are
// written only on acceptance, and the answer is cleared again when it does not decode.
int zuctl_authorize(zuctl_session_t *session, uint32_t client_type, uint32_t client_version,
                    zu_authorize_response_t *answer, std::string *macs_out) {
    *answer = {};
    char *body = nullptr;
    size_t body_size = 0;
    zu_mp_writer_t writer;
    zu_mp_writer_init_growable(&writer, &body, &body_size);
    zu_mp_start_array(&writer, 2);
    zu_mp_write_u32(&writer, client_type);
    zu_mp_write_u32(&writer, client_version);
    zu_mp_writer_destroy(&writer);
    int rc = zuctl_send_body(session, AUTHORIZE, std::string_view(body ? body : "", body_size));
    free(body);
    if (rc != 0) return -1;

    // The address the server sees this device by, for the messages.
    sockaddr_in local = {};
    socklen_t local_size = sizeof local;
    getsockname(session->fd, reinterpret_cast<sockaddr *>(&local), &local_size);
    std::string self = address_text(local);

    // A server holds the AUTHORIZE of a device that waits for approval until its user decides.
    zuctl_frame_t frame;
    // The first stage is short so that the user soon learns why nothing happens. With a limit of
    // 1000 ms it lasts 1000 and the second 125000 - 1000 = 124000; with 200000 ms the second lasts
    // 199000. The request is not sent again between them.
    int notice_ms = std::min(session->timeout_ms, APPROVAL_NOTICE_MS);
    rc = receive_answer_within(session, AUTHORIZE, &frame, notice_ms);
    if (rc == -1) {
        zuctl_error("waiting for approval on the desktop (there: zuctl clients approve %s)",
                    self.c_str());
        rc = receive_answer_within(session, AUTHORIZE, &frame,
                                   std::max(session->timeout_ms, APPROVAL_WAIT_MS) - notice_ms);
    }
    if (rc == -2) {
        // Closed without a word: the server takes no session from this network, or has no room.
        if (discovery_answers(session->server, std::min(session->timeout_ms, 1000)))
            zuctl_refused("not in the allowed networks",
                          "not in the allowed networks: the server at %s runs but takes no "
                          "session from %s ([security] allow on the computer)",
                          address_text(session->server).c_str(), self.c_str());
        else
            zuctl_error("the server closed the connection without an answer");
        return -1;
    }
    if (rc != 0) {
        report_receive_failure(rc);
        return -1;
    }

    // [authorized, server_type, uid, session_port, command_port, macs, display_scale(, 2)]
    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, frame.body.data(), frame.body.size());
    uint32_t count = zu_mp_expect_array(&reader);
    // The reads below are not checked one by one: an error flagged here or met on the way shows in
    // the result of zu_mp_reader_destroy, which decides whether the answer counts.
    if (count < 7) zu_mp_reader_flag_error(&reader, ZU_MP_ERROR_TYPE);
    answer->authorized = zu_mp_expect_bool(&reader);
    answer->server_type = zu_mp_expect_u32(&reader);
    answer->uid = zu_mp_expect_u32(&reader);
    answer->session_port = static_cast<uint16_t>(zu_mp_expect_u32(&reader));
    answer->command_port = static_cast<uint16_t>(zu_mp_expect_u32(&reader));
    uint32_t macs_length = zu_mp_expect_str(&reader);
    // The announced length is compared with the bytes that are really left before it sizes the
    // string; after an error the string stays empty.
    if (zu_mp_reader_remaining(&reader) < macs_length)
        zu_mp_reader_flag_error(&reader, ZU_MP_ERROR_INVALID);
    std::string macs(zu_mp_reader_error(&reader) == ZU_MP_OK ? macs_length : 0, '\0');
    zu_mp_read_bytes(&reader, macs.data(), macs.size());
    answer->display_scale = zu_mp_expect_float(&reader);
    // An answer of seven elements has no version, which is taken as 1; from eight on, the eighth
    // is read.
    answer->client_version = count >= 8 ? zu_mp_expect_u32(&reader) : 1;
    if (zu_mp_reader_destroy(&reader) != ZU_MP_OK) {
        zuctl_error("the AUTHORIZE answer does not decode");
        *answer = {};
        return -1;
    }
    answer->macs = nullptr;
    if (!answer->authorized) {
        // In a refusal the string in the place of the MAC list is the reason. The session keeps
        // its uid unchanged.
        report_refusal(macs, self);
        return 0;
    }
    if (macs_out) *macs_out = macs;
    session->uid = answer->uid;
    return 1;
}

int64_t zuctl_heartbeat(zuctl_session_t *session) {
    // The clock starts before the request is built and uses steady_clock, so a change of the
    // system time cannot distort the round trip. Encoding, sending and any frames passed over
    // count in it.
    auto start = std::chrono::steady_clock::now();
    zuctl_frame_t frame;
    zu_event_t heartbeat = {};
    heartbeat.type = HEARTBEAT;
    if (zuctl_send(session, &heartbeat) != 0 || receive_answer(session, HEARTBEAT, &frame) != 0)
        return -1;
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

int zuctl_udp_open() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        zuctl_error("socket: %s", strerror(errno));
        return -1;
    }
    int on = 1;
    // Without this option the kernel refuses to send to a broadcast address, which the discovery
    // probe may be sent to.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    return fd;
}

int zuctl_udp_send(int fd, const sockaddr_in *to, std::string_view frame) {
    if (sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr *>(to),
               sizeof *to) != static_cast<ssize_t>(frame.size())) {
        zuctl_error("sendto: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int zuctl_udp_receive(int fd, int timeout_ms, zuctl_frame_t *frame, sockaddr_in *from) {
    // One deadline for all datagrams, so a stream of foreign ones cannot extend the wait. With a
    // limit of 0 a datagram that is already queued is still taken.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        int ready = wait_for(fd, POLLIN, left > 0 ? static_cast<int>(left) : 0);
        if (ready <= 0) return ready;
        // A longer datagram is cut to this size by recvfrom; its size field then no longer matches
        // the bytes received, and it is skipped like any other that is not a whole frame.
        char data[2048];
        socklen_t length = sizeof *from;
        ssize_t n = recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr *>(from), &length);
        if (n < 0) {
            if (errno == EINTR) continue;
            zuctl_error("recvfrom: %s", strerror(errno));
            return -1;
        }
        if (zuctl_decode_frame(data, static_cast<size_t>(n), frame) == 0) return 1;
    }
}

std::string zuctl_discover_probe() {
    char *body = nullptr;
    size_t body_size = 0;
    zu_mp_writer_t writer;
    zu_mp_writer_init_growable(&writer, &body, &body_size);
    zu_mp_write_u32(&writer, ZU_DISCOVER_MAGIC);
    // The growable buffer is read only after the writer is destroyed. It belongs to this function,
    // which frees it once zuctl_frame has copied it.
    zu_mp_writer_destroy(&writer);
    std::string probe = zuctl_frame(0, DISCOVER, 0, std::string_view(body ? body : "", body_size));
    free(body);
    return probe;
}

int zuctl_decode_discover_answer(const zuctl_frame_t *frame, uint16_t from_port,
                                 uint16_t *session_port) {
    if (frame->header.type != DISCOVER || frame->header.kind != KIND_RESPONSE) return -1;
    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, frame->body.data(), frame->body.size());
    if (zu_mp_expect_array(&reader) < 2) zu_mp_reader_flag_error(&reader, ZU_MP_ERROR_TYPE);
    uint32_t magic = zu_mp_expect_u32(&reader);
    uint32_t port = zu_mp_expect_u32(&reader);
    // The port must fit 16 bits before the swap below, which exchanges just the two low bytes, and
    // before the cast, which would silently drop the rest.
    if (zu_mp_reader_destroy(&reader) != ZU_MP_OK || magic != ZU_DISCOVER_MAGIC || port > 0xFFFF)
        return -1;
    // Port 45102 is 0xB02E. The discovery responder sends it as 0x2EB0, that is 11952; the low
    // byte 0xB0 moves up, 0x2E moves down, and 45102 is back. An answer from another port is left
    // as it is.
    if (from_port == ZU_DISCOVERY_PORT) port = ((port & 0xFF) << 8) | (port >> 8);
    *session_port = static_cast<uint16_t>(port);
    return 0;
}
