// zuctl: the command line client of the server. Global options may stand anywhere; the first
// other argument names the verb, the rest belong to it.
#include "report.h"
#include "verbs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// The one list of verbs: run() finds the function to call here by exact name, and print_help()
// prints the entries in this order. A new verb needs only an entry here and its function. The
// usage and summary texts are for display and are not used to parse arguments.
static constexpr zuctl_verb_t verbs[] = {
    {"discover", "[--to ADDR[:PORT]]",
     "find servers: broadcast the discovery probe (or send it to ADDR) and list those that answer",
     verb_discover},
    {"hello", "HOST[:PORT]",
     "authorize on a session port and print uid, ports, MAC addresses, display scale and the "
     "heartbeat round trip",
     verb_hello},
    {"status", "[--http ADDR]",
     "state, listeners, the host's addresses, connected clients, pending requests, log file and "
     "input of the server whose admin interface is at ADDR (default 127.0.0.1:45104)",
     verb_status},
    {"config", "get | set SECTION KEY VALUE [--http ADDR]",
     "list the configuration, or set one entry and save the file (effective at the next start)",
     verb_config},
    {"clients", "[list] | approve|deny|revoke ADDRESS | revoke BROWSER_ID [--http ADDR]",
     "list the trusted hosts, the pending requests and the web page's browsers, or approve, "
     "deny or revoke a host, or revoke a browser",
     verb_clients},
    {"pair", "[--http ADDR]",
     "print a QR code of the web page with a one-time code that approves the first phone that "
     "opens it within 5 minutes",
     verb_pair},
    {"power", "off|restart|sleep HOST[:PORT]",
     "authorize on the session port and ask the computer to shut down, restart or sleep",
     verb_power},
    {"move", "DX DY [--server HOST[:PORT]]",
     "move the pointer by DX, DY pixels as a client's motion (the server's filter applies)",
     verb_move},
    {"click", "[left|right|middle] [--double] [--server HOST[:PORT]]",
     "click a mouse button (left by default), or double-click it", verb_click},
    {"scroll", "N up|down|left|right [--server HOST[:PORT]]", "turn the wheel by N lines",
     verb_scroll},
    {"key", "NAME|CHAR [--mods shift,ctrl,alt,meta] [--press|--release] [--server HOST[:PORT]]",
     "press and release (or only press, or only release) a named key or a character", verb_key},
    {"type", "[TEXT] [--server HOST[:PORT]]", "type a text (without TEXT: standard input)",
     verb_type},
    {"get", "[--server HOST[:PORT]]",
     "select all and copy on the desktop, and print the captured text", verb_get},
};

// The stream is the caller's choice: standard output when help was asked for, standard error when
// the verb is missing, so that a script reading the output does not take the help for a result.
static void print_help(FILE *out) {
    fputs("usage: zuctl [--json] [--timeout MS] VERB [ARGS]\n\n"
          "options:\n"
          "  --json        print the result as JSON\n"
          "  --timeout MS  wait at most MS milliseconds for answers (default 1000)\n"
          "  --help        this text\n\n"
          "verbs:\n",
          out);
    for (const zuctl_verb_t &verb : verbs)
        fprintf(out, "  %s %s\n      %s\n", verb.name, verb.usage, verb.summary);
    fputs("\ninput verbs (move, click, scroll, key, type) also ask the admin interface (--http ADDR,\n"
          "default 127.0.0.1:45104 for a server on this computer) whether input reaches the\n"
          "desktop, and fail with a warning when it does not\n"
          "\nexit status: 0 done, 1 failed (no answer, refused, input unavailable), 2 wrong usage\n",
          out);
}

// Takes the global options out wherever they stand, then hands the rest to the verb. "zuctl status
// --json" thus works like "zuctl --json status", and the verb sees neither form. --help ends the
// scan at once, even after a verb.
static int run(zuctl_options_t &options, int argc, char **argv) {
    std::vector<char *> rest;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            print_help(stdout);
            return 0;
        }
        if (strcmp(argv[i], "--json") == 0) {
            options.json = true;
        } else if (strcmp(argv[i], "--timeout") == 0) {
            char *end = nullptr;
            long ms = i + 1 < argc ? strtol(argv[i + 1], &end, 10) : -1;
            // A missing value leaves end null and is caught by the first test; "5s" stops at the
            // "s" and fails the second. The upper limit of 3600000 ms, one hour, also keeps the
            // value well within an int.
            if (!end || *end != '\0' || ms < 0 || ms > 3600000) {
                zuctl_usage("zuctl: --timeout needs a number of milliseconds");
                return 2;
            }
            options.timeout_ms = static_cast<int>(ms);
            ++i;
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (rest.empty()) {
        if (!options.json) print_help(stderr);
        zuctl_usage("usage: zuctl [--json] [--timeout MS] VERB [ARGS] (zuctl --help lists the verbs)");
        return 2;
    }
    for (const zuctl_verb_t &verb : verbs)
        if (strcmp(rest[0], verb.name) == 0) {
            // Gives the verb the shape of main's own arguments: a null entry closes the list but
            // is not counted. For "zuctl --json move 3 4" the verb gets argc 3 with "move", "3",
            // "4", so its own arguments begin at index 1.
            rest.push_back(nullptr);
            return verb.run(&options, static_cast<int>(rest.size()) - 1, rest.data());
        }
    zuctl_usage("zuctl: unknown verb '%s' (zuctl --help lists them)", rest[0]);
    return 2;
}

// The verb's status becomes the exit status, with or without JSON. The failure object is asked for
// after run() has returned, when the status is known, and an empty string means there is nothing
// to print.
int main(int argc, char **argv) {
    zuctl_options_t options;
    int status = run(options, argc, argv);
    // With --json a failure is a result too.
    if (options.json) {
        std::string failure = zuctl_failure_json(status);
        if (!failure.empty()) printf("%s\n", failure.c_str());
    }
    return status;
}

std::string zuctl_json_string(std::string_view text) {
    std::string out = "\"";
    // The unsigned type matters: as a negative char, a UTF-8 byte of 0x80 or more would pass the
    // test for values below 0x20 and be escaped as a control character.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            // An escape takes six characters and the closing null, seven in all.
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}
