// A plain HTTP/1.1 client for the admin interface (its bodies decode with wire.h's mp_decode).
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
    std::string from;                   // IPv4 address to connect from; empty: any
    // Host header; empty sends "ADDRESS:PORT" (IPv6 in brackets). Set `send_host` false to send
    // none.
    std::string host;
    bool send_host = true;
    std::vector<std::pair<std::string, std::string>> headers; // further headers
};

// The admin token that a server started in `dir` wrote (see runtime_dir in server_process.h),
// as "Authorization" header value: "Bearer TOKEN"; "Bearer " when there is none.
std::pair<std::string, std::string> admin_authorization(const std::string &runtime_dir);

// One request on a new connection to address:port ("Connection: close"), with `body` and its
// Content-Length; waits up to 5 s for the whole answer.
HttpResponse http_request(uint16_t port, const std::string &method, const std::string &path,
                          const std::string &body = "", const HttpOptions &options = {});

// A configuration entry as POST "/config" takes it.
struct ConfigEntry {
    std::string section, key, value;
};
// [{"section": s, "key": k, "value": v}, ...]
std::string mp_config_entries(const std::vector<ConfigEntry> &entries);
