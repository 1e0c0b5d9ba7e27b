// Verbs of the admin interface and power control: status, config, power.
#include "client.h"
#include "report.h"
#include "qr.h"
#include "verbs.h"

#include "access/admin_token.h"
#include "wire/mp_value.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// HTTP_PORT is the default port for parsing an --http address, while DEFAULT_HTTP stands in when
// the option is absent, so both must name the same port. take_server in verbs_input.cpp spells the
// address out once more and has to change with them.
constexpr uint16_t HTTP_PORT = 45104; // the default configuration's admin port
constexpr const char *DEFAULT_HTTP = "127.0.0.1:45104";

using mp_value_t = zu_mp_value_t;

// The element in `body`; false when it does not decode.
bool decode_body(const std::string &body, mp_value_t *out) {
    *out = zu_mp_value_decode(body.data(), body.size(), false);
    // INVALID is the one sign of failure, and *out is overwritten in that case too. An answer of
    // an unexpected kind still counts as decoded, so callers test for the MAP or ARRAY they need
    // themselves.
    return out->type != mp_value_t::INVALID;
}

// An error answer: the status line's code and reason, and the message of its MessagePack
// {"message"} body when it has one (the server's error answers do).
std::string error_text(const std::string &status_line, const std::string &body) {
    // Drops the protocol version: "HTTP/1.1 404 Not Found" becomes "404 Not Found", and a body
    // with the message "no such page" makes it "404 Not Found: no such page". A body that is no
    // map, or has no text under "message", leaves the status alone.
    size_t space = status_line.find(' ');
    std::string text = space == std::string::npos ? status_line : status_line.substr(space + 1);
    mp_value_t answer;
    if (decode_body(body, &answer) && answer.type == mp_value_t::MAP &&
        answer["message"].type == mp_value_t::STR && !answer["message"].str.empty())
        text += ": " + answer["message"].str;
    return text;
}

// Sends one request to the admin interface and gives the body of its 200 answer; -1 with the
// reason in *error otherwise.
int http_call(const char *address, const char *method, const char *path, const std::string &body,
              int timeout_ms, std::string *answer, std::string *error) {
    // Works in stages: parse the address, connect, read the token for a POST, send, receive until
    // the server closes or time runs out, then judge the status line. Once the socket is open,
    // each way out has to close it; *answer is written only on success.
    sockaddr_in server = {};
    if (zuctl_parse_address(address, HTTP_PORT, &server) != 0) {
        *error = std::string("bad address '") + address + "'";
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The error text is built before close, because close may change errno.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0) {
        *error = std::string("cannot connect to ") + address + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    // Requests that change something carry the token the server wrote for its user.
    std::string authorization;
    if (strcmp(method, "POST") == 0) {
        char token[ZU_ADMIN_TOKEN_LENGTH + 1];
        // The preset text is what the error message shows if zu_admin_token_path leaves the buffer
        // untouched.
        char token_path[1024] = "(no runtime or home directory)";
        zu_admin_token_path(token_path, sizeof token_path);
        if (zu_admin_token_read(token, sizeof token) != 0) {
            *error = std::string("cannot read the admin token ") + token_path +
                     " (does the server run as this user?)";
            close(fd);
            return -1;
        }
        // The line break comes first because this string is inserted directly after the Host
        // value, which has no line end of its own. For a GET the string stays empty and the header
        // remains well formed without it.
        authorization = std::string("\r\nAuthorization: Bearer ") + token;
    }
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &server.sin_addr, host, sizeof host);
    // "Connection: close" matters to the receive loop below, which does not parse the answer's
    // length: it takes the end of the connection as the end of the body. Host is built from the
    // parsed address, so it carries the port even when the user left it out.
    std::string request = std::string(method) + " " + path + " HTTP/1.1\r\nHost: " + host + ":" +
                          std::to_string(ntohs(server.sin_port)) + authorization +
                          "\r\nContent-Type: application/x-msgpack\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    size_t sent = 0;
    // send may take just a part of the request, so the loop goes on from `sent`. MSG_NOSIGNAL
    // turns a connection closed by the server into an error return instead of a SIGPIPE that would
    // end the program. After an error `sent` stays short, which the check behind the receive loop
    // reports.
    while (sent < request.size()) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string raw;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The time left is worked out anew on each pass, so timeout_ms limits the whole receive
        // phase and not the single wait. With 1000 ms, data arriving after 400 ms leaves about 600
        // ms for the next poll. Testing for zero or less before poll also matters because a
        // negative timeout would make poll wait without limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    close(fd);

    size_t head_end = raw.find("\r\n\r\n");
    // Without the blank line that ends the header there is no complete status and header to judge,
    // whether the server closed early or the time ran out.
    if (sent != request.size() || head_end == std::string::npos) {
        *error = std::string("no answer from ") + address;
        return -1;
    }
    std::string status_line = raw.substr(0, raw.find("\r\n"));
    size_t space = status_line.find(' ');
    // In "HTTP/1.1 200 OK" the space is at index 8, so the three characters from index 9 are
    // compared. Another code, including others of the 2xx range, is treated as a failure.
    if (space == std::string::npos || status_line.compare(space + 1, 3, "200") != 0) {
        *error = std::string(method) + " " + path + ": " +
                 error_text(status_line, raw.substr(head_end + 4));
        return -1;
    }
    *answer = raw.substr(head_end + 4);
    return 0;
}

// http_call for a verb: the reason of a failure goes to standard error. 0 or -1.
int admin_call(const char *address, const char *method, const char *path, const std::string &body,
               int timeout_ms, std::string *answer) {
    std::string error;
    if (http_call(address, method, path, body, timeout_ms, answer, &error) == 0) return 0;
    // The text goes through "%s" because it can contain the server's own message, where a percent
    // sign would otherwise be read as a format.
    zuctl_error("%s", error.c_str());
    return -1;
}

// Pulls "--http ADDR" out of the verb's arguments; the rest stay in `args`.
const char *take_http_option(int argc, char **argv, std::vector<char *> *args) {
    // The scan starts at 1 to skip the verb's name, and the last --http wins. An --http at the
    // very end, without a value, is kept in `args`, so that verbs which accept no arguments, such
    // as status and pair, answer it with their usage. The pointers still refer to argv.
    const char *address = DEFAULT_HTTP;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--http") == 0 && i + 1 < argc)
            address = argv[++i];
        else
            args->push_back(argv[i]);
    }
    return address;
}

std::string local_time(uint64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm tm_local;
    // The result stays "" when the time cannot be converted.
    char text[32] = "";
    if (localtime_r(&t, &tm_local)) strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm_local);
    return text;
}

// The element as JSON: maps keep the server's order, binary data is written as a string.
std::string to_json(const mp_value_t &v) {
    switch (v.type) {
    case mp_value_t::BOOL: return v.b ? "true" : "false";
    case mp_value_t::UINT: return std::to_string(v.u);
    case mp_value_t::INT: return std::to_string(v.i);
    case mp_value_t::FLOAT: {
        char text[32];
        // 17 significant digits are enough for a double to be read back unchanged, at the price of
        // 0.1 being written as 0.10000000000000001.
        snprintf(text, sizeof text, "%.17g", v.f);
        return text;
    }
    case mp_value_t::STR:
    case mp_value_t::BIN: return zuctl_json_string(v.str);
    case mp_value_t::ARRAY: {
        std::string out = "[";
        for (size_t i = 0; i < v.items.size(); ++i)
            out += (i ? "," : "") + to_json(v.items[i]);
        return out + "]";
    }
    case mp_value_t::MAP: {
        std::string out = "{";
        for (size_t i = 0; i < v.entries.size(); ++i) {
            // JSON allows just strings as keys, so a key of another type is first written as JSON
            // and then quoted: the number 7 becomes "7". A string key is quoted directly, since
            // passing it through to_json as well would quote it twice.
            const mp_value_t &key = v.entries[i].key;
            out += (i ? "," : "") +
                   (key.type == mp_value_t::STR ? zuctl_json_string(key.str)
                                                : zuctl_json_string(to_json(key))) +
                   ":" + to_json(v.entries[i].value);
        }
        return out + "}";
    }
    default: return "null";
    }
}

// Hosts waiting for a decision, as /status and /clients list them.
void print_pending(const mp_value_t &pending) {
    // Plain printf is enough in the print functions: they run when the verb is about to return 0,
    // and for that status zuctl_failure_json gives "" without looking at the printed flag.
    printf("pending   %zu\n", pending.items.size());
    if (!pending.items.empty())
        printf("  %-16s %-18s %-5s %-8s %s\n", "ADDRESS", "HARDWARE", "TYPE", "VERSION", "ASKED");
    for (const mp_value_t &h : pending.items)
        printf("  %-16s %-18s %-5llu %-8llu %s\n", h["address"].str.c_str(),
               h["mac"].str.empty() ? "-" : h["mac"].str.c_str(),
               static_cast<unsigned long long>(h["client_type"].u),
               static_cast<unsigned long long>(h["client_version"].u),
               local_time(h["asked_at"].u).c_str());
}

void print_status(const mp_value_t &status) {
    const mp_value_t &listeners = status["listeners"];
    const mp_value_t &clients = status["connected_clients"];
    const std::string &log = status["log_path"].str;
    printf("state     %s\n", status["server_status"].str.c_str());
    printf("session   %s\n", listeners["session"].str.c_str());
    printf("command   %s\n", listeners["command"].str.c_str());
    printf("http      %s\n", listeners["http"].str.c_str());
    // The addresses a phone can be given, where the server names them.
    if (status["addresses"].type == mp_value_t::ARRAY) {
        std::string list;
        for (const mp_value_t &a : status["addresses"].items)
            list += (list.empty() ? "" : ", ") + a["address"].str + " (" + a["interface"].str + ")";
        printf("addresses %s\n", list.empty() ? "none but loopback" : list.c_str());
    }
    if (status["discovery"].type == mp_value_t::STR)
        printf("discovery %s\n", status["discovery"].str.c_str());
    printf("log       %s\n", log.empty() ? "(no log file)" : log.c_str());
    printf("input     %s\n",
           status["input"].str.empty() ? "(not reported)" : status["input"].str.c_str());
    printf("clients   %zu\n", clients.items.size());
    if (!clients.items.empty()) printf("  %-10s %-16s %s\n", "UID", "ADDRESS", "CONNECTED");
    // The casts make the numbers match %llu whatever integer type `u` has.
    for (const mp_value_t &c : clients.items)
        printf("  %-10llu %-16s %s\n", static_cast<unsigned long long>(c["uid"].u),
               c["address"].str.c_str(), local_time(c["connected_at"].u).c_str());
    if (status["pending"].type == mp_value_t::ARRAY) print_pending(status["pending"]);
}

int config_get(const zuctl_options_t *options, const char *address) {
    std::string body;
    if (admin_call(address, "GET", "/config", "", options->timeout_ms, &body) != 0) return 1;
    // The answer is an array of maps with "section", "key" and "value". An empty array is no
    // failure: the text form then prints nothing and the JSON form prints [].
    mp_value_t list;
    if (!decode_body(body, &list) || list.type != mp_value_t::ARRAY) {
        zuctl_error("the configuration answer does not decode");
        return 1;
    }
    if (options->json) {
        zuctl_out("%s\n", to_json(list).c_str());
        return 0;
    }
    for (const mp_value_t &e : list.items)
        zuctl_out("%s.%s = %s\n", e["section"].str.c_str(), e["key"].str.c_str(),
                  e["value"].str.c_str());
    return 0;
}

// POSTs `request` and reports its {"result", "message"} answer: `done` on success, the message
// on standard error otherwise, or both fields as JSON. 0 on success.
static int post_for_result(const zuctl_options_t *options, const char *address, const char *path,
                           const std::string &request, const std::string &done) {
    std::string body;
    if (admin_call(address, "POST", path, request, options->timeout_ms, &body) != 0) return 1;
    mp_value_t result;
    if (!decode_body(body, &result) || result.type != mp_value_t::MAP) {
        zuctl_error("the answer does not decode");
        return 1;
    }
    bool ok = result["result"].str == "success";
    if (options->json)
        zuctl_out("{\"result\":%s,\"message\":%s}\n", zuctl_json_string(result["result"].str).c_str(),
                  zuctl_json_string(result["message"].str).c_str());
    else if (ok)
        zuctl_out("%s\n", done.c_str());
    if (!ok) zuctl_error("%s", result["message"].str.c_str());
    return ok ? 0 : 1;
}

int config_set(const zuctl_options_t *options, const char *address, const char *section,
               const char *key, const char *value) {
    char *data = nullptr;
    size_t size = 0;
    zu_mp_writer_t writer;
    zu_mp_writer_init_growable(&writer, &data, &size);
    // Container sizes are declared before their contents: one map in the array, three pairs in the
    // map, hence six strings after it. A further field needs the 3 raised with it. The value is
    // sent as a string even if it looks like a number.
    zu_mp_start_array(&writer, 1);
    zu_mp_start_map(&writer, 3);
    zu_mp_write_cstr(&writer, "section");
    zu_mp_write_cstr(&writer, section);
    zu_mp_write_cstr(&writer, "key");
    zu_mp_write_cstr(&writer, key);
    zu_mp_write_cstr(&writer, "value");
    zu_mp_write_cstr(&writer, value);
    zu_mp_writer_destroy(&writer);
    // The size is passed explicitly because MessagePack can contain zero bytes, at which a plain C
    // string would end. The copy has to be made before `data` is freed.
    std::string request(data ? data : "", size);
    free(data);

    std::string done = std::string("saved: ") + section + "." + key + " = " + value +
                       " (takes effect at the next start)";
    return post_for_result(options, address, "/config", request, done);
}

// One line per host: address, hardware address, then the fields of its kind.
void print_clients(const mp_value_t &list) {
    const mp_value_t &trusted = list["trusted"];
    printf("trusted   %zu\n", trusted.items.size());
    if (!trusted.items.empty()) printf("  %-16s %-18s %s\n", "ADDRESS", "HARDWARE", "APPROVED");
    for (const mp_value_t &h : trusted.items)
        printf("  %-16s %-18s %s\n", h["address"].str.c_str(),
               h["mac"].str.empty() ? "-" : h["mac"].str.c_str(),
               local_time(h["approved_at"].u).c_str());
    print_pending(list["pending"]);
    // This entry is not part of the /clients answer; verb_clients appends it under this name
    // before printing.
    const mp_value_t &browsers = list["browsers"];
    printf("browsers  %zu\n", browsers.items.size());
    if (!browsers.items.empty()) printf("  %-16s %-16s %s\n", "ID", "ADDRESS", "APPROVED");
    for (const mp_value_t &b : browsers.items)
        printf("  %-16s %-16s %s\n", b["id"].str.c_str(), b["address"].str.c_str(),
               local_time(b["approved_at"].u).c_str());
}

int clients_decide(const zuctl_options_t *options, const char *http, const char *action,
                   const char *address) {
    char *data = nullptr;
    size_t size = 0;
    zu_mp_writer_t writer;
    zu_mp_writer_init_growable(&writer, &data, &size);
    // Unlike the /config request, this is a bare map without an array around it. The 2 must match
    // the number of pairs written below.
    zu_mp_start_map(&writer, 2);
    zu_mp_write_cstr(&writer, "address");
    zu_mp_write_cstr(&writer, address);
    zu_mp_write_cstr(&writer, "action");
    zu_mp_write_cstr(&writer, action);
    zu_mp_writer_destroy(&writer);
    std::string request(data ? data : "", size);
    free(data);

    return post_for_result(options, http, "/clients", request,
                           std::string(action) + ": " + address);
}

// Differs from clients_decide in the path and in naming its target by "id"; the action is fixed,
// as revoking is the one decision offered for browsers here.
int browser_revoke(const zuctl_options_t *options, const char *http, const char *id) {
    char *data = nullptr;
    size_t size = 0;
    zu_mp_writer_t writer;
    zu_mp_writer_init_growable(&writer, &data, &size);
    zu_mp_start_map(&writer, 2);
    zu_mp_write_cstr(&writer, "id");
    zu_mp_write_cstr(&writer, id);
    zu_mp_write_cstr(&writer, "action");
    zu_mp_write_cstr(&writer, "revoke");
    zu_mp_writer_destroy(&writer);
    std::string request(data ? data : "", size);
    free(data);
    return post_for_result(options, http, "/browsers", request, std::string("revoke: ") + id);
}

} // namespace

int verb_clients(const zuctl_options_t *options, int argc, char **argv) {
    std::vector<char *> args;
    const char *address = take_http_option(argc, argv, &args);
    if (args.empty() || (args.size() == 1 && strcmp(args[0], "list") == 0)) {
        std::string body;
        if (admin_call(address, "GET", "/clients", "", options->timeout_ms, &body) != 0) return 1;
        mp_value_t list;
        if (!decode_body(body, &list) || list.type != mp_value_t::MAP) {
            zuctl_error("the clients answer does not decode");
            return 1;
        }
        // The browsers approved for the web page are listed with the hosts.
        mp_value_t browsers;
        // This second request is optional: when it fails, its reason may appear on standard error,
        // but the hosts are still listed and the verb returns 0. `body` can be reused because
        // `list` has been decoded already.
        if (admin_call(address, "GET", "/browsers", "", options->timeout_ms, &body) == 0 &&
            decode_body(body, &browsers) && browsers.type == mp_value_t::ARRAY) {
            mp_value_t key;
            key.type = mp_value_t::STR;
            key.str = "browsers";
            // Appending the entry lets to_json write it after the server's own keys and lets
            // print_clients look it up by name.
            list.entries.push_back({key, browsers});
        }
        if (options->json)
            zuctl_out("%s\n", to_json(list).c_str());
        else
            print_clients(list);
        return 0;
    }
    // A browser of the web page is revoked by its id (16 hexadecimal digits, no dots).
    if (args.size() == 2 && strcmp(args[0], "revoke") == 0 && strlen(args[1]) == 16 &&
        !strchr(args[1], '.'))
        return browser_revoke(options, address, args[1]);
    // A first word that matches none of the three actions falls through to the usage message.
    if (args.size() == 2)
        for (const char *action : {"approve", "deny", "revoke"})
            if (strcmp(args[0], action) == 0)
                return clients_decide(options, address, action, args[1]);
    zuctl_usage("usage: zuctl clients [list] | approve|deny|revoke ADDRESS | revoke BROWSER-ID "
                "[--http ADDR]");
    return 2;
}

int verb_pair(const zuctl_options_t *options, int argc, char **argv) {
    std::vector<char *> args;
    const char *address = take_http_option(argc, argv, &args);
    if (!args.empty()) {
        zuctl_usage("usage: zuctl pair [--http ADDR]");
        return 2;
    }
    std::string body;
    // Pairing is a POST, so http_call needs the admin token, although the body is empty.
    if (admin_call(address, "POST", "/pair", "", options->timeout_ms, &body) != 0) return 1;
    mp_value_t answer;
    if (!decode_body(body, &answer) || answer.type != mp_value_t::MAP) {
        zuctl_error("the pairing answer does not decode");
        return 1;
    }
    if (answer["result"].str != "success") {
        zuctl_error("%s", answer["message"].str.c_str());
        return 1;
    }
    const std::string &url = answer["url"].str;
    // Whole minutes, rounded down: 600 seconds give 10 and 599 give 9. The JSON form passes the
    // seconds on unchanged.
    unsigned long long minutes = answer["expires_in"].u / 60;
    if (options->json) {
        zuctl_out("{\"url\":%s,\"expires_in\":%llu}\n", zuctl_json_string(url).c_str(),
               static_cast<unsigned long long>(answer["expires_in"].u));
        return 0;
    }
    // Colour sequences are used only when standard output is a terminal, so redirected output
    // stays free of them. If the URL does not fit into a QR code, the drawing is empty and the
    // printed URL remains usable.
    printf("%s\nScan the code with the phone, or open on it:\n  %s\nIt approves the first "
           "browser that opens it within %llu minutes, once.\n",
           zuctl_qr_text(url, isatty(STDOUT_FILENO)).c_str(), url.c_str(), minutes);
    return 0;
}

int verb_status(const zuctl_options_t *options, int argc, char **argv) {
    std::vector<char *> args;
    const char *address = take_http_option(argc, argv, &args);
    if (!args.empty()) {
        zuctl_usage("usage: zuctl status [--http ADDR]");
        return 2;
    }
    std::string body;
    if (admin_call(address, "GET", "/status", "", options->timeout_ms, &body) != 0) return 1;
    mp_value_t status;
    if (!decode_body(body, &status) || status.type != mp_value_t::MAP) {
        zuctl_error("the status answer does not decode");
        return 1;
    }
    // A server whose status does not list the pending requests has them in /clients.
    if (status["pending"].type == mp_value_t::INVALID) {
        mp_value_t clients;
        // Failing here does not fail the verb: the status is then shown without the pending hosts.
        if (admin_call(address, "GET", "/clients", "", options->timeout_ms, &body) == 0 &&
            decode_body(body, &clients) && clients["pending"].type == mp_value_t::ARRAY) {
            zu_mp_entry_t entry;
            entry.key.type = mp_value_t::STR;
            entry.key.str = "pending";
            entry.value = clients["pending"];
            // From here on the entry looks as if /status had sent it, so print_status and to_json
            // need no case of their own.
            status.entries.push_back(entry);
        }
    }
    if (options->json)
        zuctl_out("%s\n", to_json(status).c_str());
    else
        print_status(status);
    return 0;
}

int verb_config(const zuctl_options_t *options, int argc, char **argv) {
    std::vector<char *> args;
    const char *address = take_http_option(argc, argv, &args);
    // The counts include the word get or set itself, so "set" needs exactly three more arguments.
    // A value with spaces has to arrive as one argument.
    if (args.size() == 1 && strcmp(args[0], "get") == 0) return config_get(options, address);
    if (args.size() == 4 && strcmp(args[0], "set") == 0)
        return config_set(options, address, args[1], args[2], args[3]);
    zuctl_usage("usage: zuctl config get|set SECTION KEY VALUE [--http ADDR]");
    return 2;
}

int verb_power(const zuctl_options_t *options, int argc, char **argv) {
    static const struct {
        const char *name;
        int32_t operation;
    } actions[] = {{"off", 1}, {"restart", 2}, {"sleep", 3}};
    // 0 stands for "no such action", so an operation added to the table must not be 0. The action
    // is looked up only when argc is 3: the verb, the action and the host.
    int32_t operation = 0;
    if (argc == 3)
        for (const auto &a : actions)
            if (strcmp(argv[1], a.name) == 0) operation = a.operation;
    if (operation == 0) {
        zuctl_usage("usage: zuctl power off|restart|sleep HOST[:PORT]");
        return 2;
    }
    sockaddr_in server = {};
    if (zuctl_parse_address(argv[2], ZUCTL_SESSION_PORT, &server) != 0) return 2;
    zuctl_session_t session;
    if (zuctl_connect(&session, &server, options->timeout_ms) != 0) return 1;
    zu_authorize_response_t answer;
    int authorized = zuctl_authorize(&session, 1, 1, &answer);
    // Anything but 1 means that the session may not be used; it is closed before leaving.
    if (authorized != 1) {
        zuctl_close(&session);
        return 1;
    }
    zu_event_t request = {};
    request.type = CONTROL, request.tag = ZU_BODY_CONTROL, request.body.control = {operation, 0};
    // The server answers once the power script or command has returned, which may take a while.
    if (session.timeout_ms < 30000) session.timeout_ms = 30000;
    zuctl_frame_t frame;
    int rc = zuctl_send(&session, &request);
    // Frames of other types that arrive first are skipped. A failed send leaves rc nonzero and
    // keeps the loop from waiting, and a failed receive ends it, so rc alone tells afterwards
    // whether the answer came.
    while (rc == 0 && (rc = zuctl_receive(&session, &frame)) == 0 && frame.header.type != CONTROL) {
    }
    zuctl_close(&session);
    if (rc != 0) return 1;
    if (options->json)
        zuctl_out("{\"power\":%s,\"answered\":true}\n", zuctl_json_string(argv[1]).c_str());
    else
        zuctl_out("power %s: done\n", argv[1]);
    return 0;
}

std::string zuctl_input_state(const char *http_address, int timeout_ms) {
    std::string body, error;
    // Uses http_call and not admin_call, so that a failure prints nothing and does not replace the
    // message kept for zuctl_failure_json. The caller, print_sent, takes "" as no objection and
    // reports the input as sent.
    if (http_call(http_address, "GET", "/status", "", timeout_ms, &body, &error) != 0) return "";
    mp_value_t status;
    if (!decode_body(body, &status) || status.type != mp_value_t::MAP) return "";
    return status["input"].str;
}
