// The trace backend: every synthesiser operation becomes one text line instead of input, written
// with a single write(2) so lines from several threads or processes sharing a file stay whole.
// The output is standard error, or the file given after "trace:", opened for appending.
#include "backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

namespace {
// Where the lines go; a file it opened closes with it.
struct trace_t {
    int fd = -1;
    bool owns_fd = false;
    trace_t() = default;
    trace_t(const trace_t &) = delete;
    trace_t &operator=(const trace_t &) = delete;
    ~trace_t() {
        if (owns_fd) close(fd);
    }
};
} // namespace

static const char *const DIRECTIONS[3] = {"press", "release", "click"};

// Opens the file for appending, or takes standard error without a path; false with *error set.
static bool trace_open_file(trace_t *t, const char *path, const char **error) {
    if (!path) {
        t->fd = STDERR_FILENO;
        return true;
    }
    t->fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (t->fd < 0) {
        *error = "TraceFileUnwritable";
        return false;
    }
    t->owns_fd = true;
    return true;
}

static void *trace_open(const char *path, const char **error) {
    std::unique_ptr<trace_t> t = ni_make<trace_t>(error);
    if (!t || !trace_open_file(t.get(), path, error)) return nullptr;
    return t.release();
}

static void write_all(trace_t *t, const char *p, size_t left) {
    while (left > 0) {
        ssize_t n = write(t->fd, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

static void write_line(trace_t *t, std::string line) {
    line += '\n';
    write_all(t, line.data(), line.size());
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
    delete static_cast<trace_t *>(p);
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
    // Formatted on the stack: the pointer path allocates nothing, this backend included.
    char line[48];
    int n = snprintf(line, sizeof line, "move %s %d %d\n", coordinate ? "rel" : "abs", x, y);
    write_all(static_cast<trace_t *>(p), line, static_cast<size_t>(n));
    return 0;
}

static int trace_text(void *p, const char *utf8) {
    write_line(static_cast<trace_t *>(p), "text " + quoted(utf8));
    return 0;
}

// The file can be appended to: it exists and is writable, or its directory takes a new file.
static int trace_probe(const char *path, std::string *reason) {
    if (!path || access(path, W_OK) == 0) return 0;
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    if (access(path, F_OK) != 0 && access(dir.c_str(), W_OK | X_OK) == 0) return 0;
    *reason = "TraceFileUnwritable";
    return -1;
}

extern const ni_synth_ops_t NI_TRACE_SYNTH = {
    "trace",    trace_open, trace_destroy, trace_key, trace_raw, trace_button,
    trace_move, trace_text, trace_probe,   nullptr,   nullptr,   nullptr,
};

// The trace clipboard is one text per process, as the desktop's clipboard is one per session.
// Each clipboard instance stands for an application of its own: a set by one instance is a
// change of the clipboard for every other, and the trace's reader is taken to fetch every text
// at once.
static std::mutex g_trace_clipboard_mutex;
static std::condition_variable g_trace_clipboard_changed;
static std::string *g_trace_clipboard_text = nullptr;
static long g_trace_clipboard_sets = 0;

namespace {
struct trace_clipboard_t {
    trace_t out;
    long own_sets = 0; // sets by this instance
    long sets_at_creation = 0;
    bool paste_armed = false; // paste_text was set by set_wait_fetch
    std::string paste_text;
};
} // namespace

static void *trace_clipboard_open(const char *path, const char **error) {
    std::unique_ptr<trace_clipboard_t> c = ni_make<trace_clipboard_t>(error);
    if (!c || !trace_open_file(&c->out, path, error)) return nullptr;
    std::lock_guard<std::mutex> lock(g_trace_clipboard_mutex);
    c->sets_at_creation = g_trace_clipboard_sets;
    return c.release();
}

static void trace_clipboard_destroy(void *p) {
    delete static_cast<trace_clipboard_t *>(p);
}

static int trace_clipboard_get(void *, std::string *out) {
    std::lock_guard<std::mutex> lock(g_trace_clipboard_mutex);
    if (!g_trace_clipboard_text) return -1;
    *out = *g_trace_clipboard_text;
    return 0;
}

static int trace_clipboard_set(void *p, const char *utf8) {
    auto *c = static_cast<trace_clipboard_t *>(p);
    c->paste_armed = false;
    write_line(&c->out, "clipboard set " + quoted(utf8));
    std::lock_guard<std::mutex> lock(g_trace_clipboard_mutex);
    if (!g_trace_clipboard_text) g_trace_clipboard_text = new std::string; // kept until exit
    *g_trace_clipboard_text = utf8;
    g_trace_clipboard_sets++;
    c->own_sets++;
    g_trace_clipboard_changed.notify_all();
    return 0;
}

// Sets the text unless this instance's previous call set this very text and it is still there.
static int trace_clipboard_set_wait_fetch(void *p, const char *utf8, int) {
    auto *c = static_cast<trace_clipboard_t *>(p);
    bool still;
    {
        std::lock_guard<std::mutex> lock(g_trace_clipboard_mutex);
        still = c->paste_armed && c->paste_text == utf8 && g_trace_clipboard_text &&
                *g_trace_clipboard_text == utf8;
    }
    if (still) {
        c->paste_armed = false;
        return 0;
    }
    trace_clipboard_set(p, utf8);
    c->paste_armed = true;
    c->paste_text = utf8;
    return 0;
}

static long changes_locked(const trace_clipboard_t *c) {
    return g_trace_clipboard_sets - c->sets_at_creation - c->own_sets;
}

static long trace_clipboard_change_count(void *p) {
    std::lock_guard<std::mutex> lock(g_trace_clipboard_mutex);
    return changes_locked(static_cast<trace_clipboard_t *>(p));
}

static int trace_clipboard_wait_change(void *p, long count, int timeout_ms) {
    auto *c = static_cast<trace_clipboard_t *>(p);
    std::unique_lock<std::mutex> lock(g_trace_clipboard_mutex);
    bool changed =
        g_trace_clipboard_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                           [c, count] { return changes_locked(c) > count; });
    return changed ? 0 : 1;
}

// The trace clipboard holds text only.
static int trace_clipboard_save(void *, ni_clip_content_t *out) {
    std::lock_guard<std::mutex> lock(g_trace_clipboard_mutex);
    out->entries.clear();
    if (g_trace_clipboard_text)
        out->entries.push_back({"text/plain;charset=utf-8", "", 8, *g_trace_clipboard_text});
    return 0;
}

static int trace_clipboard_restore(void *p, const ni_clip_content_t &content) {
    auto *c = static_cast<trace_clipboard_t *>(p);
    if (!content.entries.empty()) return trace_clipboard_set(p, content.entries[0].data.c_str());
    c->paste_armed = false;
    write_line(&c->out, "clipboard clear");
    std::lock_guard<std::mutex> lock(g_trace_clipboard_mutex);
    delete g_trace_clipboard_text;
    g_trace_clipboard_text = nullptr;
    return 0;
}

extern const ni_clipboard_ops_t NI_TRACE_CLIPBOARD = {
    "trace",
    trace_clipboard_open,
    trace_clipboard_destroy,
    trace_clipboard_get,
    trace_clipboard_set,
    trace_clipboard_set_wait_fetch,
    trace_clipboard_change_count,
    trace_clipboard_wait_change,
    trace_clipboard_save,
    trace_clipboard_restore,
    nullptr,
    nullptr,
};
