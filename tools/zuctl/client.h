// zuctl's side of the wire: a session connection (TCP) that authorizes and exchanges frames,
// and single datagrams (UDP), all framed with the server's own codec (zu_protocol).
//
//   zuctl_session_t s;
//   sockaddr_in server;
//   zuctl_parse_address("192.168.1.20:45102", ZUCTL_SESSION_PORT, &server);
//   if (zuctl_connect(&s, &server, 2000) != 0) ...;
//   zu_authorize_response_t answer;
//   if (zuctl_authorize(&s, 1, 2, &answer) != 1) ...;          // s.uid is now set
//   zu_event_t move = {};                                      // hundredths of a pixel
//   move.type = MOUSE_MOVE, move.tag = ZU_BODY_MOVE, move.body.move = {250, -100};
//   zuctl_send(&s, &move);                                     // index 1, 2, ... per session
//   zuctl_close(&s);
//
// Every function returns 0 (or a count) on success and -1 on failure, and writes the reason of a
// failure to standard error.
#pragma once

#include "wire/protocol.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <string_view>

constexpr uint16_t ZUCTL_SESSION_PORT = 45102; // the default configuration's session port
constexpr uint16_t ZUCTL_COMMAND_PORT = 45103;

struct zuctl_session_t {
    int fd = -1;        // -1 when not connected
    uint32_t uid = 0;   // from the accepted AUTHORIZE answer; 0 before
    uint32_t index = 0; // index of the last request sent; the next one goes out with index + 1
    int timeout_ms = 0; // limit of every wait for an answer
    sockaddr_in server = {}; // whom it is connected to
};

// An AUTHORIZE the server holds while the device waits for approval on the desktop: after this
// long without an answer zuctl says so, and it waits at most the other (the server answers
// within its [security] approval_wait, at most 120 s).
constexpr int APPROVAL_NOTICE_MS = 1000;
constexpr int APPROVAL_WAIT_MS = 125000;

// A received frame: the decoded header (without a body) and the raw MessagePack body.
struct zuctl_frame_t {
    zu_event_t header = {};
    std::string body;
};

// "HOST[:PORT]" (numeric IPv4 or a host name) into an IPv4 address; default_port when no port.
int zuctl_parse_address(const char *text, uint16_t default_port, sockaddr_in *out);

int zuctl_connect(zuctl_session_t *session, const sockaddr_in *server, int timeout_ms);
void zuctl_close(zuctl_session_t *session);
// Sends `request` (its type and body) as a request of this session with the next index, its body
// written by the codec's encoder of its type.
int zuctl_send(zuctl_session_t *session, const zu_event_t *request);
// The same with a ready MessagePack body, for requests whose codec entry is an answer form
// (AUTHORIZE, DISCOVER) or absent (SESSION_OPTION).
int zuctl_send_body(zuctl_session_t *session, uint32_t type, std::string_view body);
// Waits for the next frame on the session, at most timeout_ms.
int zuctl_receive(zuctl_session_t *session, zuctl_frame_t *frame);
// AUTHORIZE [client_type, client_version]. 1 accepted (session->uid set), 0 refused, -1 failed;
// a refusal or failure is reported (report.h) with its reason: denied, waiting for approval, not
// in the allowed networks (the connection closed unanswered while the server's discovery
// responder answers). The answer's MAC list goes to `macs` when given (`answer->macs` stays null).
int zuctl_authorize(zuctl_session_t *session, uint32_t client_type, uint32_t client_version,
                    zu_authorize_response_t *answer, std::string *macs = nullptr);
// Sends HEARTBEAT and waits for its echo; the round trip in microseconds, or -1.
int64_t zuctl_heartbeat(zuctl_session_t *session);

// A request frame (kind 1) with a ready MessagePack body.
std::string zuctl_frame(uint32_t uid, uint32_t type, uint32_t index, std::string_view body);
// Decodes one whole frame; -1 when the lengths do not match `size` or the header does not decode.
int zuctl_decode_frame(const char *data, size_t size, zuctl_frame_t *frame);

// A UDP socket on any local port, with broadcast allowed; -1 on failure.
int zuctl_udp_open();
int zuctl_udp_send(int fd, const sockaddr_in *to, std::string_view frame);
// Waits at most timeout_ms for one datagram that is a whole frame (others are skipped).
// 1 with `frame` and `from` filled, 0 on timeout, -1 on error.
int zuctl_udp_receive(int fd, int timeout_ms, zuctl_frame_t *frame, sockaddr_in *from);

// The discovery probe: DISCOVER with uid 0, index 0 and the magic as its body (18 bytes).
std::string zuctl_discover_probe();
// A discovery answer [magic, port]: 0 with the session port when the frame is one, else -1.
// `from_port` is the port the answer came from: the responder on the discovery port writes the
// session port's network-order bytes read as a little-endian number, which is turned back here;
// the session and command servers write the port number itself.
int zuctl_decode_discover_answer(const zuctl_frame_t *frame, uint16_t from_port,
                                 uint16_t *session_port);
