// The trace backend: every synthesiser operation becomes one text line instead of input, written
// with a single write(2) so lines from several threads or processes sharing a file stay whole.
// The output is standard error, or the file given after "trace:", opened for appending.
#include "backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

namespace {
struct trace_t {
    int fd = -1;
    bool owns_fd = false;
};
} // namespace

static const char *const DIRECTIONS[3] = {"press", "release", "click"};

static void *trace_open(const char *path, const char **error) {
    auto *t = new (std::nothrow) trace_t;
    if (!t) {
        *error = "OutOfMemory";
        return nullptr;
    }
    if (path) {
        t->fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (t->fd < 0) {
            *error = "TraceFileUnwritable";
            delete t;
            return nullptr;
        }
        t->owns_fd = true;
    } else {
        t->fd = STDERR_FILENO;
    }
    return t;
}

static void write_line(trace_t *t, std::string line) {
    line += '\n';
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(t->fd, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

static std::string quoted(const char *text) {
    std::string out = "\"";
    for (const char *c = text; *c; c++) {
        if (*c == '\\' || *c == '"') {
            out += '\\';
            out += *c;
        } else if (*c == '\n') {
            out += "\\n";
        } else {
            out += *c;
        }
    }
    return out + "\"";
}

// Writes "SUBJECT DIR".
static int pressable(trace_t *t, const std::string &subject, int direction) {
    if (direction < NI_PRESS || direction > NI_CLICK) return -1;
    write_line(t, subject + " " + DIRECTIONS[direction]);
    return 0;
}

static void trace_destroy(void *p) {
    auto *t = static_cast<trace_t *>(p);
    if (t->owns_fd) close(t->fd);
    delete t;
}

static int trace_key(void *p, ni_key_t key, int direction) {
    char subject[40];
    switch (key.kind) {
    case NI_KEY_CHAR:
        snprintf(subject, sizeof subject, "key char U+%04" PRIX32, key.value);
        break;
    case NI_KEY_VK:
        snprintf(subject, sizeof subject, "key vk %" PRIu32, key.value);
        break;
    case NI_KEY_SYS:
        snprintf(subject, sizeof subject, "key sys %" PRIu32, key.value);
        break;
    default:
        return -1;
    }
    return pressable(static_cast<trace_t *>(p), subject, direction);
}

static int trace_raw(void *p, int code, int direction) {
    if (code < 0 || code > 65535) return -1;
    return pressable(static_cast<trace_t *>(p), "raw " + std::to_string(code), direction);
}

static int trace_button(void *p, int button, int direction) {
    if (button < 0 || button > 8) return -1;
    return pressable(static_cast<trace_t *>(p), "button " + std::to_string(button), direction);
}

static int trace_move(void *p, int x, int y, int coordinate) {
    if (coordinate != 0 && coordinate != 1) return -1;
    write_line(static_cast<trace_t *>(p), std::string(coordinate ? "move rel " : "move abs ") +
                                              std::to_string(x) + " " + std::to_string(y));
    return 0;
}

static int trace_text(void *p, const char *utf8) {
    write_line(static_cast<trace_t *>(p), "text " + quoted(utf8));
    return 0;
}

extern const ni_synth_ops_t NI_TRACE_SYNTH = {
    "trace", trace_open, trace_destroy, trace_key, trace_raw, trace_button, trace_move, trace_text,
};

// The trace clipboard is one text per process, as the desktop's clipboard is one per session.
static std::mutex g_trace_clipboard_mutex;
static std::string *g_trace_clipboard_text = nullptr;

static void trace_clipboard_destroy(void *p) {
    auto *t = static_cast<trace_t *>(p);
    if (t->owns_fd) close(t->fd);
    delete t;
}

static int trace_clipboard_get(void *, std::string *out) {
    std::lock_guard<std::mutex> lock(g_trace_clipboard_mutex);
    if (!g_trace_clipboard_text) return -1;
    *out = *g_trace_clipboard_text;
    return 0;
}

static int trace_clipboard_set(void *p, const char *utf8) {
    write_line(static_cast<trace_t *>(p), "clipboard set " + quoted(utf8));
    std::lock_guard<std::mutex> lock(g_trace_clipboard_mutex);
    if (!g_trace_clipboard_text) g_trace_clipboard_text = new std::string; // kept until exit
    *g_trace_clipboard_text = utf8;
    return 0;
}

extern const ni_clipboard_ops_t NI_TRACE_CLIPBOARD = {
    "trace", trace_open, trace_clipboard_destroy, trace_clipboard_get, trace_clipboard_set, nullptr,
    nullptr, nullptr,
};
