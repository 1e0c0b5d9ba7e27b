/*
 * Carries out single HTTP/1.1 exchanges over blocking sockets and encodes MessagePack bodies for
 * them. http_request builds the head, connects, sends, lets read_all collect bytes until the peer
 * closes or time runs out, and only then parses them into an HttpResponse. A failure before the
 * status line is parsed leaves status at -1, so callers check that first. admin_authorization and
 * mp_config_entries produce a header and a body to pass in.
 */
#include "harness/http_client.h"

#include "harness/temp_dir.h"
#include "wire/msgpack.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

std::string HttpResponse::header(const std::string &name) const {
    for (const auto &[n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return "";
}

std::pair<std::string, std::string> admin_authorization(const std::string &runtime_dir) {
    std::string token = TempDir::read(runtime_dir + "/zu_server/admin-token");
    // http_request writes header values as they are, so a newline left in the token would end the
    // header line early.
    if (!token.empty() && token.back() == '\n') token.pop_back();
    return {"Authorization", "Bearer " + token};
}

static std::string read_all(int fd, std::chrono::milliseconds timeout) {
    std::string out;
    // One deadline covers the whole answer, so a peer that trickles bytes cannot extend it. On
    // timeout or error the bytes read so far are returned, and the caller judges whether they
    // suffice.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

HttpResponse http_request(uint16_t port, const std::string &method, const std::string &path,
                          const std::string &body, const HttpOptions &options) {
    HttpResponse response;
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    // A colon occurs in numeric IPv6 addresses but not in IPv4 ones, so it picks the family. An
    // address that does not parse returns before a socket exists, with nothing to close.
    bool v6 = options.address.find(':') != std::string::npos;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        if (inet_pton(AF_INET6, options.address.c_str(), &a->sin6_addr) != 1) return response;
        addr_len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        if (inet_pton(AF_INET, options.address.c_str(), &a->sin_addr) != 1) return response;
        addr_len = sizeof *a;
    }
    // The head is made before connecting and the body is sent from where it lies: copying a
    // large body between connecting and sending can outlast the server's idle timeout on a
    // loaded machine, which then closes the connection before the first byte.
    std::string default_host =
        (v6 ? "[" + options.address + "]" : options.address) + ":" + std::to_string(port);
    std::string request_head = method + " " + path + " HTTP/1.1\r\n";
    if (options.send_host)
        request_head += "Host: " + (options.host.empty() ? default_host : options.host) + "\r\n";
    for (const auto &[name, value] : options.headers)
        request_head += name + ": " + value + "\r\n";
    request_head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Asks the server to close after answering, which is what ends read_all; on a connection kept
    // open it would wait out its full timeout.
    request_head += "Connection: close\r\n\r\n";
    int fd = socket(addr.ss_family, SOCK_STREAM, 0);
    if (fd < 0) return response;
    // The source address must be bound before connecting. The port stays 0, so the system picks
    // one. The local address is IPv4, so this option goes with an IPv4 target.
    if (!options.from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, options.from.c_str(), &local.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            close(fd);
            return response;
        }
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), addr_len) != 0) {
        close(fd);
        return response;
    }
    auto send_all = [fd](const std::string &bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    };
    // The body is skipped when the head could not be sent, but the answer is read either way: a
    // server may reject a request and reply before it has taken the whole body.
    if (send_all(request_head)) send_all(body);
    std::string raw = read_all(fd, std::chrono::seconds(5));
    close(fd);

    size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return response;
    std::string head = raw.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 200 OK"
    size_t sp1 = status_line.find(' ');
    if (sp1 == std::string::npos) return response;
    size_t sp2 = status_line.find(' ', sp1 + 1);
    // For "HTTP/1.1 200 OK" the spaces are at 8 and 12, so 3 characters from 9 give 200. Without a
    // reason phrase sp2 is npos, the count becomes huge and substr stops at the end of the line.
    response.status = atoi(status_line.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
    if (sp2 != std::string::npos) response.reason = status_line.substr(sp2 + 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        // The last header line has no line break of its own, because head was cut before the blank
        // line. pos then moves past the end and the loop stops.
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        // Lines without a colon are dropped. Spaces before the value are skipped, and a header
        // with nothing after the colon is kept with an empty value.
        if (colon != std::string::npos) {
            size_t v = line.find_first_not_of(' ', colon + 1);
            response.headers.emplace_back(line.substr(0, colon),
                                          v == std::string::npos ? "" : line.substr(v));
        }
        pos = end + 2;
    }
    response.body = raw.substr(head_end + 4);
    std::string length = response.header("Content-Length");
    // Cuts off what follows the announced length: 7 bytes received under a length of 5 become 5. A
    // shorter body stays as it came.
    if (!length.empty() && response.body.size() > static_cast<size_t>(atol(length.c_str())))
        response.body.resize(static_cast<size_t>(atol(length.c_str())));
    return response;
}

std::string mp_config_entries(const std::vector<ConfigEntry> &entries) {
    char *data = nullptr;
    size_t size = 0;
    zu_mp_writer_t writer;
    zu_mp_writer_init_growable(&writer, &data, &size);
    // The array announces its element count up front, as each map does its 3 pairs, so a field
    // added below must also raise that 3. The string lengths are byte counts without a terminator.
    zu_mp_start_array(&writer, static_cast<uint32_t>(entries.size()));
    for (const ConfigEntry &e : entries) {
        zu_mp_start_map(&writer, 3);
        zu_mp_write_str(&writer, "section", 7);
        zu_mp_write_str(&writer, e.section.data(), static_cast<uint32_t>(e.section.size()));
        zu_mp_write_str(&writer, "key", 3);
        zu_mp_write_str(&writer, e.key.data(), static_cast<uint32_t>(e.key.size()));
        zu_mp_write_str(&writer, "value", 5);
        zu_mp_write_str(&writer, e.value.data(), static_cast<uint32_t>(e.value.size()));
    }
    // As in mp_uints, the buffer is read only after this call and freed once copied.
    zu_mp_writer_destroy(&writer);
    std::string out(data ? data : "", size);
    free(data);
    return out;
}
