/*
 * Prints failures on standard error and results on standard output, and keeps the last failure and
 * a "result printed" flag in file-wide variables. A new failure replaces the one stored before it.
 * zuctl_failure_json is called last, with the exit status, and turns that state into JSON.
 */
#include "report.h"

#include "verbs.h"

#include <cstdarg>
#include <cstdio>

namespace {

bool g_result_printed = false;
std::string g_message;  // the last failure, without the "zuctl: " prefix
std::string g_reason;   // the last refusal's reason; "" for other failures
bool g_usage = false;   // the last failure was wrong usage

std::string format_text(const char *format, va_list args) {
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    return text;
}

} // namespace

void zuctl_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    g_message = format_text(format, args);
    va_end(args);
    g_reason.clear();
    g_usage = false;
    fprintf(stderr, "zuctl: %s\n", g_message.c_str());
}

void zuctl_usage(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    fprintf(stderr, "%s\n", text.c_str());
    // The prefix is 7 characters long; it is dropped so that the JSON message reads like those
    // from zuctl_error.
    g_message = text.rfind("zuctl: ", 0) == 0 ? text.substr(7) : text;
    g_reason.clear();
    g_usage = true;
}

void zuctl_refused(const char *reason, const char *format, ...) {
    va_list args;
    va_start(args, format);
    g_message = format_text(format, args);
    va_end(args);
    g_reason = reason;
    g_usage = false;
    fprintf(stderr, "zuctl: %s\n", g_message.c_str());
}

void zuctl_out(const char *format, ...) {
    g_result_printed = true;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

std::string zuctl_failure_json(int status) {
    if (status == 0 || g_result_printed) return "";
    // Usage is tested first. Status 2 counts as usage even after zuctl_error, as when verb_type
    // gets an empty text.
    const char *result = g_usage || status == 2 ? "usage" : !g_reason.empty() ? "refused" : "failed";
    std::string json = std::string("{\"result\":\"") + result + "\"";
    if (!g_reason.empty()) json += ",\"reason\":" + zuctl_json_string(g_reason);
    return json + ",\"message\":" + zuctl_json_string(g_message) + "}";
}
