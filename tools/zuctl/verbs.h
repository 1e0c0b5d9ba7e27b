// The verbs of zuctl: one function per verb, listed in the table of main.cpp, grouped in one
// source file per area (verbs_session.cpp: discover, hello; verbs_admin.cpp: status, config,
// power, clients; verbs_input.cpp: move, click, scroll, key, type, get).
//
// A verb gets the global options and its own arguments (argv[0] is the verb's name), writes its
// result to standard output (plain text, or JSON with --json) through zuctl_out and failures
// through the other functions of report.h, and returns the exit status: 0 done, 1 failed, 2
// wrong usage.
#pragma once

#include <string>
#include <string_view>

struct zuctl_options_t {
    bool json = false;     // --json: one JSON value on standard output
    int timeout_ms = 1000; // --timeout MS: limit of every wait for the server
};

typedef int (*zuctl_verb_fn)(const zuctl_options_t *options, int argc, char **argv);

struct zuctl_verb_t {
    const char *name;
    const char *usage;   // arguments after the verb's name
    const char *summary; // one line for --help
    zuctl_verb_fn run;
};

// `text` as a JSON string literal, quotes included.
std::string zuctl_json_string(std::string_view text);

int verb_discover(const zuctl_options_t *options, int argc, char **argv);
int verb_hello(const zuctl_options_t *options, int argc, char **argv);
// verbs_admin.cpp: the HTTP admin interface and power control.
int verb_status(const zuctl_options_t *options, int argc, char **argv);
int verb_config(const zuctl_options_t *options, int argc, char **argv);
int verb_power(const zuctl_options_t *options, int argc, char **argv);
int verb_clients(const zuctl_options_t *options, int argc, char **argv);
// The "input" of GET /status at the admin interface `http_address` ("available: ..." or
// "unavailable: ..."); "" when it cannot be read. Quiet.
std::string zuctl_input_state(const char *http_address, int timeout_ms);
int verb_pair(const zuctl_options_t *options, int argc, char **argv);
// verbs_input.cpp: pointer, keys and text on an authorized session.
int verb_move(const zuctl_options_t *options, int argc, char **argv);
int verb_click(const zuctl_options_t *options, int argc, char **argv);
int verb_scroll(const zuctl_options_t *options, int argc, char **argv);
int verb_key(const zuctl_options_t *options, int argc, char **argv);
int verb_type(const zuctl_options_t *options, int argc, char **argv);
int verb_get(const zuctl_options_t *options, int argc, char **argv);
