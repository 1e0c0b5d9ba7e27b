// Verbs that drive the server's pointer and keyboard over an authorized session: move, click,
// scroll, key, type, get. Each takes --server HOST[:PORT] (default 127.0.0.1 and the default
// session port) and ends with a heartbeat round trip, so that it returns once the server has
// received its requests (it performs them in turn, also after the session has closed).
#include "client.h"
#include "verbs.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Modifier bits of a key request.
constexpr uint32_t MOD_SHIFT = 1, MOD_CONTROL = 2, MOD_ALT = 4, MOD_META = 8;

struct named_key_t {
    const char *name;
    int32_t code; // protocol key code
};

constexpr named_key_t NAMED_KEYS[] = {
    {"backspace", 0xE220},  {"tab", 0xE221},      {"return", 0xE222},    {"enter", 0xE222},
    {"escape", 0xE223},     {"esc", 0xE223},      {"insert", 0xE224},    {"delete", 0xE225},
    {"home", 0xE230},       {"end", 0xE231},      {"pageup", 0xE232},    {"pagedown", 0xE233},
    {"left", 0xE234},       {"up", 0xE235},       {"right", 0xE236},     {"down", 0xE237},
    {"capslock", 0xE240},   {"shift", 0xE200},    {"ctrl", 0xE201},      {"alt", 0xE202},
    {"meta", 0xE203},       {"fn", 0xE000},       {"space", ' '},        {"mute", 0xE274},
    {"volumedown", 0xE275}, {"volumeup", 0xE276}, {"playpause", 0xE273},
};

// Splits off the verb's --server option; the rest stays in `args` (without the verb's name).
// 0, or 2 after a usage message.
int take_server(int argc, char **argv, sockaddr_in *server, std::vector<char *> *args) {
    const char *address = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--server") == 0) {
            if (i + 1 >= argc) return 2;
            address = argv[++i];
        } else {
            args->push_back(argv[i]);
        }
    }
    return zuctl_parse_address(address, ZUCTL_SESSION_PORT, server) == 0 ? 0 : 2;
}

bool parse_int(const char *text, long min, long max, int32_t *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Connects and authorizes; 0, or 1 after the reason went to standard error.
int open_session(const zuctl_options_t *options, const sockaddr_in *server,
                 zuctl_session_t *session) {
    if (zuctl_connect(session, server, options->timeout_ms) != 0) return 1;
    zu_authorize_response_t answer;
    int authorized = zuctl_authorize(session, 1, 1, &answer);
    free(answer.macs);
    if (authorized == 1) return 0;
    if (authorized == 0) fprintf(stderr, "zuctl: the server refused the session\n");
    zuctl_close(session);
    return 1;
}

// Waits for the heartbeat echo that follows the requests, then closes. 0, or 1.
int finish(zuctl_session_t *session) {
    int64_t rtt = zuctl_heartbeat(session);
    zuctl_close(session);
    if (rtt < 0) {
        fprintf(stderr, "zuctl: the server did not confirm the request\n");
        return 1;
    }
    return 0;
}

// Input is not acknowledged by the protocol: the heartbeat echo only says that the server has
// read the requests, not that the desktop took them.
void print_sent(const zuctl_options_t *options, const char *verb) {
    if (options->json)
        printf("{\"%s\":\"sent\"}\n", verb);
    else
        printf("%s: sent\n", verb);
}

// Sends the requests on a new authorized session and waits until they are handled.
int run_requests(const zuctl_options_t *options, const sockaddr_in *server, const char *verb,
                 const std::vector<std::pair<uint32_t, zu_common_request_t>> &requests) {
    zuctl_session_t session;
    if (open_session(options, server, &session) != 0) return 1;
    for (const auto &[type, body] : requests) {
        int rc = type == MOUSE_STOP ? zuctl_send(&session, type, nullptr, 0)
                                    : zuctl_send(&session, type, &body, sizeof body);
        if (rc != 0) {
            zuctl_close(&session);
            return 1;
        }
    }
    if (finish(&session) != 0) return 1;
    print_sent(options, verb);
    return 0;
}

// The code point of a text that is exactly one UTF-8 character, or -1.
int32_t single_code_point(const std::string &text) {
    if (text.empty()) return -1;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    size_t length = lead < 0x80         ? 1
                    : (lead >> 5) == 6  ? 2
                    : (lead >> 4) == 14 ? 3
                    : (lead >> 3) == 30 ? 4
                                        : 0;
    if (length == 0 || text.size() != length) return -1;
    int32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    return cp;
}

} // namespace

int verb_move(const zuctl_options_t *options, int argc, char **argv) {
    sockaddr_in server = {};
    std::vector<char *> args;
    int32_t dx = 0, dy = 0;
    // Pixels become hundredths of a pixel on the wire; the bound keeps the product in range.
    if (take_server(argc, argv, &server, &args) != 0 || args.size() != 2 ||
        !parse_int(args[0], -100000, 100000, &dx) || !parse_int(args[1], -100000, 100000, &dy)) {
        fprintf(stderr, "usage: zuctl move DX DY [--server HOST[:PORT]]\n");
        return 2;
    }
    // The stop lets the motion out even when the throttle would hold it.
    return run_requests(options, &server, "move",
                        {{MOUSE_MOVE, {dx * 100, dy * 100}}, {MOUSE_STOP, {0, 0}}});
}

int verb_click(const zuctl_options_t *options, int argc, char **argv) {
    sockaddr_in server = {};
    std::vector<char *> args;
    int32_t button = 0, operation = 2;
    bool ok = take_server(argc, argv, &server, &args) == 0;
    for (char *arg : args) {
        if (strcmp(arg, "left") == 0)
            button = 0;
        else if (strcmp(arg, "right") == 0)
            button = 1;
        else if (strcmp(arg, "middle") == 0)
            button = 2;
        else if (strcmp(arg, "--double") == 0)
            operation = 3;
        else
            ok = false;
    }
    if (!ok) {
        fprintf(stderr,
                "usage: zuctl click [left|right|middle] [--double] [--server HOST[:PORT]]\n");
        return 2;
    }
    return run_requests(options, &server, "click", {{MOUSE_CLICK, {button, operation}}});
}

int verb_scroll(const zuctl_options_t *options, int argc, char **argv) {
    static const char *const directions[] = {"up", "down", "left", "right"};
    sockaddr_in server = {};
    std::vector<char *> args;
    int32_t lines = 0, direction = -1;
    bool ok = take_server(argc, argv, &server, &args) == 0 && args.size() == 2 &&
              parse_int(args[0], 1, 1000, &lines);
    for (int32_t d = 0; ok && d < 4; ++d)
        if (strcmp(args[1], directions[d]) == 0) direction = d;
    if (!ok || direction < 0) {
        fprintf(stderr, "usage: zuctl scroll N up|down|left|right [--server HOST[:PORT]] "
                        "(N from 1 to 1000)\n");
        return 2;
    }
    return run_requests(options, &server, "scroll", {{MOUSE_SCROLL, {lines, direction}}});
}

int verb_key(const zuctl_options_t *options, int argc, char **argv) {
    sockaddr_in server = {};
    std::vector<char *> args;
    bool ok = take_server(argc, argv, &server, &args) == 0;
    zu_keyboard_request_t request = {-1, 2, 0};
    const char *key = nullptr;
    for (size_t i = 0; ok && i < args.size(); ++i) {
        if (strcmp(args[i], "--press") == 0) {
            request.action = 0;
        } else if (strcmp(args[i], "--release") == 0) {
            request.action = 1;
        } else if (strcmp(args[i], "--mods") == 0 && i + 1 < args.size()) {
            std::string list = args[++i];
            for (size_t start = 0; ok && start <= list.size();) {
                size_t comma = list.find(',', start);
                if (comma == std::string::npos) comma = list.size();
                std::string mod = list.substr(start, comma - start);
                if (mod == "shift")
                    request.modifiers |= MOD_SHIFT;
                else if (mod == "ctrl")
                    request.modifiers |= MOD_CONTROL;
                else if (mod == "alt")
                    request.modifiers |= MOD_ALT;
                else if (mod == "meta")
                    request.modifiers |= MOD_META;
                else
                    ok = false;
                start = comma + 1;
            }
        } else if (!key) {
            key = args[i];
        } else {
            ok = false;
        }
    }
    if (ok && key) {
        std::string name = key;
        int32_t cp = single_code_point(name);
        if (cp >= 0x20 && cp != 0x7F && cp <= 0xDFFF) request.key_code = cp;
        for (const named_key_t &k : NAMED_KEYS)
            if (request.key_code < 0 && strcasecmp(name.c_str(), k.name) == 0)
                request.key_code = k.code;
        int32_t f = 0;
        if (request.key_code < 0 && (name[0] == 'f' || name[0] == 'F') &&
            parse_int(name.c_str() + 1, 1, 20, &f))
            request.key_code = 0xE300 + f - 1;
    }
    if (!ok || request.key_code < 0) {
        fprintf(stderr, "usage: zuctl key NAME|CHAR [--mods shift,ctrl,alt,meta] "
                        "[--press|--release] [--server HOST[:PORT]]\n"
                        "  NAME: return tab escape backspace delete insert home end pageup "
                        "pagedown left up right down capslock space f1..f20 ...\n");
        return 2;
    }
    zuctl_session_t session;
    if (open_session(options, &server, &session) != 0) return 1;
    if (zuctl_send(&session, KEYBOARD, &request, sizeof request) != 0) {
        zuctl_close(&session);
        return 1;
    }
    if (finish(&session) != 0) return 1;
    print_sent(options, "key");
    return 0;
}

int verb_type(const zuctl_options_t *options, int argc, char **argv) {
    sockaddr_in server = {};
    std::vector<char *> args;
    if (take_server(argc, argv, &server, &args) != 0 || args.size() > 1) {
        fprintf(stderr, "usage: zuctl type [TEXT] [--server HOST[:PORT]] (no TEXT: standard "
                        "input)\n");
        return 2;
    }
    std::string text;
    if (args.size() == 1)
        text = args[0];
    else
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (text.empty()) {
        fprintf(stderr, "zuctl: nothing to type\n");
        return 2;
    }
    if (text.size() > ZU_MAX_FRAME_SIZE / 2) {
        fprintf(stderr, "zuctl: the text is too long for one request\n");
        return 2;
    }
    zuctl_session_t session;
    if (open_session(options, &server, &session) != 0) return 1;
    zu_text_input_request_t request = {text.data()};
    if (zuctl_send(&session, INPUT_TEXT, &request, sizeof request) != 0) {
        zuctl_close(&session);
        return 1;
    }
    if (finish(&session) != 0) return 1;
    print_sent(options, "type");
    return 0;
}

int verb_get(const zuctl_options_t *options, int argc, char **argv) {
    sockaddr_in server = {};
    std::vector<char *> args;
    if (take_server(argc, argv, &server, &args) != 0 || !args.empty()) {
        fprintf(stderr, "usage: zuctl get [--server HOST[:PORT]]\n");
        return 2;
    }
    zuctl_session_t session;
    if (open_session(options, &server, &session) != 0) return 1;
    if (zuctl_send(&session, INPUT_GET, nullptr, 0) != 0) {
        zuctl_close(&session);
        return 1;
    }
    uint32_t get_index = session.index;
    // The capture waits for whichever application owns the clipboard, and the server answers
    // when it has performed the request, behind whatever input was waiting before it. No answer
    // in that time means nothing was captured.
    if (session.timeout_ms < 5000) session.timeout_ms = 5000;
    zuctl_frame_t frame;
    std::string text;
    bool answered = false;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(session.timeout_ms);
    while (!answered && std::chrono::steady_clock::now() < deadline &&
           zuctl_receive(&session, &frame) == 0) {
        if (frame.header.type != INPUT_GET || frame.header.index != get_index) continue;
        void *params = nullptr;
        size_t size = 0;
        if (parse_text_get_response(frame.body.data(), frame.body.size(), &params, &size) == 0 &&
            params) {
            char *captured = static_cast<zu_text_get_response_t *>(params)->text;
            text = captured ? captured : "";
            answered = true;
            free(captured);
            free(params);
        }
    }
    zuctl_close(&session);
    // An empty answer: no application copied a selection.
    if (!answered || text.empty()) {
        fprintf(stderr, "zuctl: no text was captured\n");
        return 1;
    }
    if (options->json)
        printf("{\"text\":%s}\n", zuctl_json_string(text).c_str());
    else
        printf("%s\n", text.c_str());
    return 0;
}
