// How zuctl reports what happened: failures on standard error, results on standard output. With
// --json standard output carries one JSON value on every path: the verb's result, or, when a verb
// failed before printing one, {"result": "failed"|"usage"|"refused", "reason": WHY (refusals
// only), "message": TEXT} with the last failure reported here.
#pragma once

#include <string>

// "zuctl: MESSAGE" on standard error.
void zuctl_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A usage message, on standard error as it is.
void zuctl_usage(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The server refused: `reason` is a short word or phrase for --json ("denied", "not in the
// allowed networks", ...), the message as for zuctl_error.
void zuctl_refused(const char *reason, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// printf on standard output that also notes that the verb printed its result.
void zuctl_out(const char *format, ...) __attribute__((format(printf, 1, 2)));

// For main, once the verb has returned `status`: the failure's JSON line when the verb failed
// without printing a result, else "".
std::string zuctl_failure_json(int status);
