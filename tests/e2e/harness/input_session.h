// An authorized session client and a server posting into a private Xvfb, for the end-to-end
// tests of pointer, keyboard and text input.
//
//   InputServer server;                         // Xvfb, then zu_server with DISPLAY set to it
//   ASSERT_TRUE(server.ok()) << server.log();
//   InputClient client(server.ports.session);
//   ASSERT_TRUE(client.authorize());            // AUTHORIZE [1, 1]; learns its uid
//   client.send(MOUSE_CLICK_TYPE, mp_array({mp_int(0), mp_int(2)}));
#pragma once

#include "harness/server_process.h"
#include "harness/session_wire.h"
#include "harness/xvfb.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace iw {

using sw::bytes;

// One tag byte, then the bytes of `rest`.
inline std::string prefixed(int tag, const std::string &rest) {
    std::string out(1, static_cast<char>(tag));
    out += rest;
    return out;
}

// A signed MessagePack integer in its shortest form.
inline std::string mp_int(int64_t v) {
    if (v >= 0) {
        if (v <= 0xffffffffLL) return sw::mp_uint(static_cast<uint32_t>(v));
    } else {
        if (v >= -32) return bytes({static_cast<int>(v & 0xff)});
        if (v >= -128) return bytes({0xd0, static_cast<int>(v & 0xff)});
        if (v >= -32768)
            return bytes({0xd1, static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff)});
        if (v >= INT32_MIN) return prefixed(0xd2, sw::be32(static_cast<uint32_t>(v)));
    }
    return prefixed(0xd3, sw::be32(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32)) +
                              sw::be32(static_cast<uint32_t>(v)));
}

// A MessagePack float 32.
inline std::string mp_float(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return prefixed(0xca, sw::be32(bits));
}

// A MessagePack str in its shortest form.
inline std::string mp_str(const std::string &text) {
    size_t n = text.size();
    std::string head;
    if (n < 32)
        head = bytes({0xa0 | static_cast<int>(n)});
    else if (n < 256)
        head = bytes({0xd9, static_cast<int>(n)});
    else if (n < 65536)
        head = bytes({0xda, static_cast<int>(n >> 8), static_cast<int>(n & 0xff)});
    else
        head = prefixed(0xdb, sw::be32(static_cast<uint32_t>(n)));
    return head + text;
}

// A MessagePack fixarray of the encoded elements.
inline std::string mp_array(std::initializer_list<std::string> elements) {
    std::string out = bytes({0x90 | static_cast<int>(elements.size())});
    for (const std::string &e : elements)
        out += e;
    return out;
}

// Reads a MessagePack unsigned integer at *pos; false when there is none.
inline bool read_mp_uint(const std::string &data, size_t *pos, uint32_t *value) {
    if (*pos >= data.size()) return false;
    auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
    uint32_t tag = at(*pos);
    size_t width = 0;
    if (tag < 0x80) {
        *value = tag;
        *pos += 1;
        return true;
    }
    if (tag == 0xcc) width = 1;
    if (tag == 0xcd) width = 2;
    if (tag == 0xce) width = 4;
    if (width == 0 || *pos + 1 + width > data.size()) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < width; i++)
        v = (v << 8) | at(*pos + 1 + i);
    *value = v;
    *pos += 1 + width;
    return true;
}

// The body of a whole frame (lengths included), or none when the frame is malformed.
inline std::optional<std::string> frame_body(const std::string &frame) {
    if (frame.size() < 8) return std::nullopt;
    size_t header = (static_cast<size_t>(static_cast<unsigned char>(frame[4])) << 24) |
                    (static_cast<size_t>(static_cast<unsigned char>(frame[5])) << 16) |
                    (static_cast<size_t>(static_cast<unsigned char>(frame[6])) << 8) |
                    static_cast<size_t>(static_cast<unsigned char>(frame[7]));
    if (8 + header > frame.size()) return std::nullopt;
    return frame.substr(8 + header);
}

// A session connection that authorizes as client type 1, version 1, and numbers its ordered
// requests from 1 up.
class InputClient {
  public:
    explicit InputClient(uint16_t port) : session(port) {}

    bool authorize() {
        if (!session.send(sw::frame(0, 10, 1, 0, bytes({0x92, 0x01, 0x01})))) return false;
        std::optional<std::string> answer = session.read_frame();
        if (!answer) return false;
        std::optional<std::string> body = frame_body(*answer);
        // [true, 2, uid, ...]
        if (!body || body->size() < 4 || static_cast<unsigned char>((*body)[1]) != 0xc3)
            return false;
        size_t pos = 3;
        return read_mp_uint(*body, &pos, &uid);
    }

    // The whole frame of the next ordered request of this client.
    std::string frame(uint32_t type, const std::string &body = "") {
        return sw::frame(uid, type, 1, next_index++, body);
    }
    bool send(uint32_t type, const std::string &body = "") {
        return session.send(frame(type, body));
    }

    sw::Session session;
    uint32_t uid = 0;
    uint32_t next_index = 1;
};

// A private Xvfb and the real server posting into it, with the logger at TRACE on standard
// output. `extra` is appended to the configuration (an [input] section, say).
struct InputServer {
    explicit InputServer(const std::string &extra = "", bool start_server = true) {
        if (!xvfb.ok()) return;
        ports = free_server_ports();
        if (start_server) start(extra);
    }

    void start(const std::string &extra = "", const std::string &level = "TRACE") {
        server = std::make_unique<ServerProcess>(
            dir, server_config_text(ports, level, extra),
            std::vector<std::pair<std::string, std::string>>{{"DISPLAY", xvfb.display()},
                                                             {"ZU_INPUT_BACKEND", ""}});
        started = server->wait_for_log("Session server listening on");
    }

    bool ok() const { return xvfb.ok() && server && started; }
    std::string log() const { return server ? server->log() : "(no server)"; }
    const std::string &display() const { return xvfb.display(); }

    XvfbServer xvfb;
    TempDir dir;
    ServerPorts ports{};
    std::unique_ptr<ServerProcess> server;
    bool started = false;
};

} // namespace iw
