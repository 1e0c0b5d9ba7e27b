// Verbs that drive the server's pointer and keyboard over an authorized session: move, click,
// scroll, key, type, get. Each takes --server HOST[:PORT] (default 127.0.0.1 and the default
// session port) and ends with a heartbeat round trip, so that it returns once the server has
// received its requests (it performs them in turn, also after the session has closed).
#include "client.h"
#include "report.h"
#include "verbs.h"

#include <arpa/inet.h>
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

// The admin interface asked whether input reaches the desktop: --http, else the default one
// for a server on this computer; none for a server elsewhere (its admin interface is local).
const char *g_http = nullptr;

// Splits off the verb's --server and --http options; the rest stays in `args` (without the
// verb's name). 0, or 2.
int take_server(int argc, char **argv, sockaddr_in *server, std::vector<char *> *args) {
    const char *address = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--server") == 0 || strcmp(argv[i], "--http") == 0) {
            if (i + 1 >= argc) return 2;
            (argv[i][2] == 's' ? address : g_http) = argv[i + 1];
            ++i;
        } else {
            args->push_back(argv[i]);
        }
    }
    if (zuctl_parse_address(address, ZUCTL_SESSION_PORT, server) != 0) return 2;
    if (!g_http && (ntohl(server->sin_addr.s_addr) >> 24) == 127) g_http = "127.0.0.1:45104";
    return 0;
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
    if (authorized == 1) return 0;
    zuctl_close(session);
    return 1;
}

// Waits for the heartbeat echo that follows the requests, then closes. 0, or 1.
int finish(zuctl_session_t *session) {
    int64_t rtt = zuctl_heartbeat(session);
    zuctl_close(session);
    if (rtt < 0) {
        zuctl_error("the server did not confirm the request");
        return 1;
    }
    return 0;
}

// Input is not acknowledged by the protocol: the heartbeat echo only says that the server has
// read the requests, not that the desktop took them. Where the server's admin interface can be
// asked, a server that cannot reach the desktop's input is a failure with a warning. 0 or 1.
int print_sent(const zuctl_options_t *options, const char *verb) {
    std::string input = g_http ? zuctl_input_state(g_http, options->timeout_ms) : "";
    bool unavailable = input.rfind("unavailable", 0) == 0 || input.rfind("lost", 0) == 0;
    if (options->json)
        zuctl_out("{\"%s\":\"sent\"%s%s}\n", verb, unavailable ? ",\"warning\":" : "",
                  unavailable ? zuctl_json_string("input " + input).c_str() : "");
    else
        zuctl_out("%s: sent\n", verb);
    if (!unavailable) return 0;
    zuctl_error("warning: the server cannot drive the desktop's input (%s): the desktop got "
                "nothing",
                input.c_str());
    return 1;
}

// Sends the requests on a new authorized session and waits until they are handled.
int run_requests(const zuctl_options_t *options, const sockaddr_in *server, const char *verb,
                 const std::vector<zu_event_t> &requests) {
    zuctl_session_t session;
    if (open_session(options, server, &session) != 0) return 1;
    for (const zu_event_t &request : requests) {
        if (zuctl_send(&session, &request) != 0) {
            zuctl_close(&session);
            return 1;
        }
    }
    if (finish(&session) != 0) return 1;
    return print_sent(options, verb);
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
        zuctl_usage("usage: zuctl move DX DY [--server HOST[:PORT]]");
        return 2;
    }
    // The stop lets the motion out even when the throttle would hold it.
    zu_event_t move = {}, stop = {};
    move.type = MOUSE_MOVE, move.tag = ZU_BODY_MOVE, move.body.move = {dx * 100, dy * 100};
    stop.type = MOUSE_STOP;
    return run_requests(options, &server, "move", {move, stop});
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
        zuctl_usage("usage: zuctl click [left|right|middle] [--double] [--server HOST[:PORT]]");
        return 2;
    }
    zu_event_t click = {};
    click.type = MOUSE_CLICK, click.tag = ZU_BODY_CLICK, click.body.click = {button, operation};
    return run_requests(options, &server, "click", {click});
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
        zuctl_usage("usage: zuctl scroll N up|down|left|right [--server HOST[:PORT]] "
                        "(N from 1 to 1000)");
        return 2;
    }
    zu_event_t scroll = {};
    scroll.type = MOUSE_SCROLL, scroll.tag = ZU_BODY_SCROLL,
    scroll.body.scroll = {lines, direction};
    return run_requests(options, &server, "scroll", {scroll});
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
    if (!ok || !key) {
        zuctl_usage("usage: zuctl key NAME|CHAR [--mods shift,ctrl,alt,meta] "
                    "[--press|--release] [--server HOST[:PORT]]");
        return 2;
    }
    if (request.key_code < 0) {
        std::string names;
        for (const named_key_t &k : NAMED_KEYS)
            names += std::string(" ") + k.name;
        zuctl_usage("zuctl: unknown key '%s': give one character or a name:%s f1..f20", key,
                    names.c_str());
        return 2;
    }
    zuctl_session_t session;
    if (open_session(options, &server, &session) != 0) return 1;
    zu_event_t key_event = {};
    key_event.type = KEYBOARD, key_event.tag = ZU_BODY_KEYBOARD, key_event.body.keyboard = request;
    if (zuctl_send(&session, &key_event) != 0) {
        zuctl_close(&session);
        return 1;
    }
    if (finish(&session) != 0) return 1;
    return print_sent(options, "key");
}

int verb_type(const zuctl_options_t *options, int argc, char **argv) {
    sockaddr_in server = {};
    std::vector<char *> args;
    if (take_server(argc, argv, &server, &args) != 0 || args.size() > 1) {
        zuctl_usage("usage: zuctl type [TEXT] [--server HOST[:PORT]] (no TEXT: standard "
                        "input)");
        return 2;
    }
    std::string text;
    if (args.size() == 1)
        text = args[0];
    else
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (text.empty()) {
        zuctl_error("nothing to type");
        return 2;
    }
    if (text.size() > ZU_MAX_FRAME_SIZE / 2) {
        zuctl_error("the text is too long for one request");
        return 2;
    }
    zuctl_session_t session;
    if (open_session(options, &server, &session) != 0) return 1;
    zu_event_t request = {};
    request.type = INPUT_TEXT, request.tag = ZU_BODY_TEXT, request.body.text = text.data();
    if (zuctl_send(&session, &request) != 0) {
        zuctl_close(&session);
        return 1;
    }
    if (finish(&session) != 0) return 1;
    return print_sent(options, "type");
}

int verb_get(const zuctl_options_t *options, int argc, char **argv) {
    sockaddr_in server = {};
    std::vector<char *> args;
    if (take_server(argc, argv, &server, &args) != 0 || !args.empty()) {
        zuctl_usage("usage: zuctl get [--server HOST[:PORT]]");
        return 2;
    }
    zuctl_session_t session;
    if (open_session(options, &server, &session) != 0) return 1;
    zu_event_t get = {};
    get.type = INPUT_GET;
    if (zuctl_send(&session, &get) != 0) {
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
        zu_event_t answer = frame.header;
        if (zu_decode_body(reinterpret_cast<const uint8_t *>(frame.body.data()), frame.body.size(),
                           &answer) == 0 &&
            answer.tag == ZU_BODY_TEXT) {
            text = answer.body.text ? answer.body.text : "";
            answered = true;
        }
        zu_event_release(&answer);
    }
    zuctl_close(&session);
    // An empty answer: no application copied a selection.
    if (!answered || text.empty()) {
        zuctl_error("no text was captured");
        return 1;
    }
    if (options->json)
        zuctl_out("{\"text\":%s}\n", zuctl_json_string(text).c_str());
    else
        zuctl_out("%s\n", text.c_str());
    return 0;
}
