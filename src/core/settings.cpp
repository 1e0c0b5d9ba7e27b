/*
 * Decides whether one configuration entry, given as section, key and value text, is acceptable,
 * and explains a refusal in words. A constant table gives the kind of value for each known pair;
 * the check finds the row, and the kind picks the parser and the expectation text. The parsers for
 * levels, switches and numbers are also callable on their own and write their result only on
 * success. Apart from one text built on first use, no state is kept between calls.
 */
#include "core/settings.h"

#include "access/access.h"
#include "input/backend_names.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <event2/util.h>
#include <strings.h>
#include <sys/socket.h>

namespace {
enum class kind_t {
    LEVEL,      // a log level
    SWITCH,     // on or off words
    NUMBER,     // a decimal number within [min, max]
    IPV4_PORT,  // a listener the server binds by IPv4 only
    IP_PORT,    // a listener that may be IPv4 or IPv6 ("[::1]:port")
    ALLOW,      // the allowed networks
    BACKEND,    // an input backend
    PASTE_KEY,  // the clipboard fallback's paste key
    TEXT,       // any text (a path)
};

// One accepted section and key pair, with the kind that selects its check in value_fits.
struct setting_t {
    const char *section;
    const char *key;
    kind_t kind;
    // Both ends are inclusive. Only NUMBER rows use them; the other rows carry 0, 0.
    long min, max;
};
} // namespace

// Every setting the server reads. A unit that reads a new key adds it here, so that the admin
// interface takes it.
static constexpr setting_t SETTINGS[] = {
    {"logger", "level", kind_t::LEVEL, 0, 0},
    {"logger", "file", kind_t::TEXT, 0, 0},
    {"logger", "use_console", kind_t::NUMBER, 0, 1},
    {"logger", "use_system_log", kind_t::NUMBER, 0, 1},
    {"logger", "max_file_size", kind_t::NUMBER, 0, 0x7fffffffL},
    {"logger", "max_backup_files", kind_t::NUMBER, 0, 1000},
    {"session", "listener", kind_t::IPV4_PORT, 0, 0},
    {"session", "max_connections", kind_t::NUMBER, 1, 1000000},
    {"session", "keepalive", kind_t::NUMBER, 0, 86400},
    {"command", "listener", kind_t::IPV4_PORT, 0, 0},
    {"command", "enabled", kind_t::SWITCH, 0, 0},
    {"http", "listener", kind_t::IP_PORT, 0, 0},
    {"web", "listener", kind_t::IPV4_PORT, 0, 0},
    {"input", "backend", kind_t::BACKEND, 0, 0},
    {"input", "clipboard_fallback", kind_t::SWITCH, 0, 0},
    {"input", "clipboard_paste_key", kind_t::PASTE_KEY, 0, 0},
    {"security", "allow", kind_t::ALLOW, 0, 0},
    {"security", "approval", kind_t::SWITCH, 0, 0},
    {"security", "approval_wait", kind_t::NUMBER, 0, 120},
    {"security", "pending_expiry", kind_t::NUMBER, 10, 86400},
};

// Compares case-sensitively, so "info" is refused. On false *level is untouched, and a default the
// caller put there survives.
bool zu_setting_level(const char *text, zu_log_level_t *level) {
    static constexpr struct {
        const char *name;
        zu_log_level_t level;
    } levels[] = {{"TRACE", ZU_LOG_TRACE}, {"DEBUG", ZU_LOG_DEBUG}, {"INFO", ZU_LOG_INFO},
                  {"WARN", ZU_LOG_WARN},   {"ERROR", ZU_LOG_ERROR}, {"FATAL", ZU_LOG_FATAL},
                  {"OFF", ZU_LOG_OFF}};
    if (text)
        for (const auto &l : levels)
            if (strcmp(text, l.name) == 0) {
                *level = l.level;
                return true;
            }
    return false;
}

// Tries the on words, then the off words, ignoring case. Null, empty or other text gives false and
// leaves *on as it was.
bool zu_setting_switch(const char *text, bool *on) {
    if (!text) return false;
    for (const char *word : {"1", "true", "on", "yes"})
        if (strcasecmp(text, word) == 0) {
            *on = true;
            return true;
        }
    for (const char *word : {"0", "false", "off", "no"})
        if (strcasecmp(text, word) == 0) {
            *on = false;
            return true;
        }
    return false;
}

bool zu_setting_number(const char *text, long min, long max, long *value) {
    // The empty text needs its own test: strtol would return 0 with end at the terminator, which
    // would pass as the number 0.
    if (!text || text[0] == '\0') return false;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a leftover error would
    // refuse a good number.
    errno = 0;
    long n = strtol(text, &end, 10);
    // A nonzero *end means text remains after the digits: "10s" stops at 's' and is refused. The
    // range is tested last, and *value is written only when everything holds.
    if (errno != 0 || *end != '\0' || n < min || n > max) return false;
    *value = n;
    return true;
}

// The listener's text as the start parses it: into room for an IPv4 address only, or for any.
static bool parses_as_listener(const char *text, bool ipv4_only) {
    if (!text || text[0] == '\0') return false;
    sockaddr_storage address{};
    // The length passed in is the room for the result. An IPv6 address needs more than a
    // sockaddr_in holds, so "[::1]:45104" fails when ipv4_only is set.
    int length = ipv4_only ? static_cast<int>(sizeof(sockaddr_in)) : static_cast<int>(sizeof address);
    return evutil_parse_sockaddr_port(text, reinterpret_cast<sockaddr *>(&address), &length) == 0;
}

// What the backend setting takes, from the library's own list of backends.
static const char *expected_backend() {
    // Static, so the pointer returned stays valid after the call; the text is put together once.
    static const std::string text =
        std::string("expected auto, ") + input_backend_names() + " (each optionally :ARG)";
    return text.c_str();
}

// Whether the value is one the start takes; else what it expects, in *expected.
static bool value_fits(const setting_t &s, const char *value, const char **expected) {
    // The parsers need somewhere to write; these results are dropped, since only the verdict
    // counts here.
    long number = 0;
    bool on = false;
    zu_log_level_t level = ZU_LOG_INFO;
    switch (s.kind) {
    case kind_t::LEVEL:
        *expected = "expected TRACE, DEBUG, INFO, WARN, ERROR, FATAL or OFF";
        return zu_setting_level(value, &level);
    case kind_t::SWITCH:
        *expected = "expected 1, true, on or yes, or 0, false, off or no";
        return zu_setting_switch(value, &on);
    // Null tells zu_setting_check to write the range from the row's min and max.
    case kind_t::NUMBER:
        *expected = nullptr; // the range, written by the caller
        return zu_setting_number(value, s.min, s.max, &number);
    case kind_t::IPV4_PORT:
        *expected = "expected a numeric IPv4 address and port, like 0.0.0.0:45102";
        return parses_as_listener(value, true);
    case kind_t::IP_PORT:
        *expected = "expected a numeric IPv4 or IPv6 address and port, like 127.0.0.1:45104 or "
                    "[::1]:45104";
        return parses_as_listener(value, false);
    case kind_t::ALLOW:
        *expected = "expected private, any or IPv4 CIDR blocks separated by commas";
        return zu_access_parses(value);
    case kind_t::BACKEND:
        *expected = expected_backend();
        return input_backend_known(value);
    case kind_t::PASTE_KEY:
        *expected = "expected ctrl_v or shift_insert";
        // strcmp needs a non-null value, which zu_setting_check ensures before it calls.
        return strcmp(value, "ctrl_v") == 0 || strcmp(value, "shift_insert") == 0;
    case kind_t::TEXT:
        *expected = "expected a path";
        return value[0] != '\0';
    }
    return false;
}

int zu_setting_check(const char *section, const char *key, const char *value,
                     std::string *reason) {
    // Must come first: the comparisons and the strings built below cannot take null.
    if (!section || !key || !value) {
        *reason = "An entry needs a section, a key and a value.";
        return -1;
    }
    // Tells a wrong section from a wrong key: "http" with key "port" matches a section but no row,
    // so the reason names the key.
    bool section_known = false;
    for (const setting_t &s : SETTINGS) {
        if (strcmp(s.section, section) != 0) continue;
        section_known = true;
        if (strcmp(s.key, key) != 0) continue;
        const char *expected = nullptr;
        // *reason is left alone on success. For [session] max_connections, "0" is below 1 and the
        // reason ends "expected a number from 1 to 1000000".
        if (value_fits(s, value, &expected)) return 0;
        *reason = "[" + std::string(section) + "] " + key + " '" + value + "': ";
        if (expected)
            *reason += expected;
        else
            *reason += "expected a number from " + std::to_string(s.min) + " to " +
                       std::to_string(s.max);
        return -1;
    }
    if (!section_known)
        *reason = "Unknown section '" + std::string(section) + "'";
    else
        *reason = "Unknown key '" + std::string(key) + "' in section [" + section + "]";
    return -1;
}
