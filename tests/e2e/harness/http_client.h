// A plain HTTP/1.1 client for the admin interface, and a MessagePack tree for its bodies.
//
//   HttpResponse r = http_request(ports.http, "GET", "/status");
//   ASSERT_EQ(r.status, 200);
//   MpValue status = mp_decode(r.body);
//   EXPECT_EQ(status["server_status"].str, "RUNNING");
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct HttpResponse {
    int status = -1; // -1: no answer
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Value of the first header of that name (case-insensitive), or empty.
    std::string header(const std::string &name) const;
};

struct HttpOptions {
    std::string address = "127.0.0.1"; // numeric IPv4 or IPv6 address to connect to
    // Host header; empty sends "ADDRESS:PORT" (IPv6 in brackets). Set `send_host` false to send
    // none.
    std::string host;
    bool send_host = true;
    std::vector<std::pair<std::string, std::string>> headers; // further headers
};

// One request on a new connection to address:port ("Connection: close"), with `body` and its
// Content-Length; waits up to 5 s for the whole answer.
HttpResponse http_request(uint16_t port, const std::string &method, const std::string &path,
                          const std::string &body = "", const HttpOptions &options = {});

// A decoded MessagePack element; maps keep their order.
struct MpValue {
    enum Type { INVALID, NIL, BOOL, UINT, INT, FLOAT, STR, BIN, ARRAY, MAP } type = INVALID;
    bool b = false;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
    std::string str;
    std::vector<MpValue> items;
    std::vector<std::pair<MpValue, MpValue>> entries;

    // Value of the first map entry whose key is this str; an INVALID value when there is none.
    const MpValue &operator[](const std::string &key) const;
    // The map's keys in order (str keys only).
    std::vector<std::string> keys() const;
};

// The first element of `data`; INVALID when it does not decode, or when bytes follow it.
MpValue mp_decode(const std::string &data);

// A configuration entry as POST "/config" takes it.
struct ConfigEntry {
    std::string section, key, value;
};
// [{"section": s, "key": k, "value": v}, ...]
std::string mp_config_entries(const std::vector<ConfigEntry> &entries);
