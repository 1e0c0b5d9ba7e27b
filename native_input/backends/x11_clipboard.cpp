// The X11 clipboard: the CLIPBOARD selection.
//
// Setting the text makes us the selection's owner. A serving thread with its own connection
// answers other clients' requests (TARGETS, TIMESTAMP, UTF8_STRING, text/plain;charset=utf-8,
// STRING, TEXT), sending large texts incrementally (INCR) in chunks of at most 256 KiB. Reading
// goes through a second connection used only by the calling thread; while we own the selection
// the text is returned directly.
#include "backend.h"
#include "x11_common.h"

#include <X11/Xatom.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

static constexpr size_t INCR_CHUNK = 256 * 1024;
// How long a reader waits for the owner's next step, and a served INCR transfer for the
// requestor's.
static constexpr int READ_TIMEOUT_MS = 3000;
static constexpr auto INCR_SEND_TIMEOUT = std::chrono::seconds(10);

namespace {
struct atoms_t {
    Atom clipboard, targets, timestamp, utf8, text_plain, text, incr, property;
};

// One incremental transfer to a requestor.
struct transfer_t {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const std::string> data;
    size_t offset;
    bool finished; // the closing empty chunk has been written
    std::chrono::steady_clock::time_point last;
};

struct x11_clipboard_t {
    // serving thread
    Display *serve = nullptr;
    Window serve_window = None;
    atoms_t serve_atoms{};
    std::thread thread;
    int wake[2] = {-1, -1};
    Time owned_since = CurrentTime;
    std::vector<transfer_t> transfers;

    // calling thread
    Display *read = nullptr;
    Window read_window = None;
    atoms_t read_atoms{};

    // shared
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    bool finished = false; // the serving thread has ended
    bool owned = false;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const std::string> pending; // text waiting for the serving thread to own
    int set_result = 0;
    bool set_done = false;
};
} // namespace

static atoms_t intern_atoms(Display *dpy) {
    const char *names[] = {
        "CLIPBOARD", "TARGETS", "TIMESTAMP",        "UTF8_STRING", "text/plain;charset=utf-8",
        "TEXT",      "INCR",    "ZU_CLIPBOARD_DATA"};
    Atom a[8];
    XInternAtoms(dpy, const_cast<char **>(names), 8, False, a);
    return {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]};
}

static Window make_window(Display *dpy) {
    XSetWindowAttributes attrs;
    attrs.event_mask = PropertyChangeMask;
    return XCreateWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                         CopyFromParent, CWEventMask, &attrs);
}

static std::string utf8_to_latin1(const std::string &in) {
    std::string out;
    for (const char *c = in.c_str(); *c;) {
        uint32_t cp = ni_utf8_next(&c);
        out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    }
    return out;
}

static std::string latin1_to_utf8(const unsigned char *in, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) {
        if (in[i] < 0x80) {
            out += static_cast<char>(in[i]);
        } else {
            out += static_cast<char>(0xC0 | (in[i] >> 6));
            out += static_cast<char>(0x80 | (in[i] & 0x3F));
        }
    }
    return out;
}

// A server timestamp, from the PropertyNotify of an empty append to our own window.
static Time server_time(x11_clipboard_t *c) {
    unsigned char nothing = 0;
    XChangeProperty(c->serve, c->serve_window, c->serve_atoms.timestamp, XA_INTEGER, 8,
                    PropModeAppend, &nothing, 0);
    XEvent event;
    while (!x11_lost(c->serve)) {
        XWindowEvent(c->serve, c->serve_window, PropertyChangeMask, &event);
        if (event.xproperty.atom == c->serve_atoms.timestamp) return event.xproperty.time;
    }
    return CurrentTime;
}

static void take_ownership(x11_clipboard_t *c, std::shared_ptr<const std::string> text) {
    Time t = server_time(c);
    XSetSelectionOwner(c->serve, c->serve_atoms.clipboard, c->serve_window, t);
    bool owned = XGetSelectionOwner(c->serve, c->serve_atoms.clipboard) == c->serve_window;
    std::lock_guard<std::mutex> lock(c->mutex);
    if (owned) {
        c->owned_since = t;
        c->owned = true;
        c->text = std::move(text);
    }
    c->set_result = owned ? 0 : -1;
    c->set_done = true;
    c->changed.notify_all();
}

static void write_chunk(x11_clipboard_t *c, transfer_t *t) {
    size_t n = std::min(INCR_CHUNK, t->data->size() - t->offset);
    XChangeProperty(c->serve, t->requestor, t->property, t->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(t->data->data() + t->offset),
                    static_cast<int>(n));
    t->offset += n;
    if (n == 0) t->finished = true;
    t->last = std::chrono::steady_clock::now();
}

static void stop_watching(x11_clipboard_t *c, Window requestor) {
    bool others =
        std::any_of(c->transfers.begin(), c->transfers.end(),
                    [requestor](const transfer_t &t) { return t.requestor == requestor; });
    if (!others) XSelectInput(c->serve, requestor, NoEventMask);
}

static void answer_request(x11_clipboard_t *c, const XSelectionRequestEvent &req) {
    const atoms_t &a = c->serve_atoms;
    XSelectionEvent reply = {};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    Atom property = req.property != None ? req.property : req.target; // obsolete clients

    std::shared_ptr<const std::string> text;
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        if (c->owned) text = c->text;
    }
    if (text && req.selection == a.clipboard) {
        if (req.target == a.targets) {
            Atom list[] = {a.targets, a.timestamp, a.utf8, a.text_plain, XA_STRING, a.text};
            XChangeProperty(c->serve, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char *>(list), 6);
            reply.property = property;
        } else if (req.target == a.timestamp) {
            long t = static_cast<long>(c->owned_since);
            XChangeProperty(c->serve, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char *>(&t), 1);
            reply.property = property;
        } else if (req.target == a.utf8 || req.target == a.text_plain || req.target == a.text ||
                   req.target == XA_STRING) {
            Atom type = req.target == a.text ? a.utf8 : req.target;
            std::shared_ptr<const std::string> data =
                req.target == XA_STRING ? std::make_shared<const std::string>(utf8_to_latin1(*text))
                                        : text;
            if (data->size() > INCR_CHUNK) {
                XSelectInput(c->serve, req.requestor, PropertyChangeMask);
                long size = static_cast<long>(data->size());
                XChangeProperty(c->serve, req.requestor, property, a.incr, 32, PropModeReplace,
                                reinterpret_cast<unsigned char *>(&size), 1);
                c->transfers.push_back({req.requestor, property, type, data, 0, false,
                                        std::chrono::steady_clock::now()});
            } else {
                XChangeProperty(c->serve, req.requestor, property, type, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char *>(data->data()),
                                static_cast<int>(data->size()));
            }
            reply.property = property;
        }
    }
    XSendEvent(c->serve, req.requestor, False, NoEventMask, reinterpret_cast<XEvent *>(&reply));
}

static void handle_event(x11_clipboard_t *c, const XEvent &event) {
    switch (event.type) {
    case SelectionRequest:
        answer_request(c, event.xselectionrequest);
        break;
    case SelectionClear:
        // A clear from before our latest ownership is stale (timestamps have millisecond
        // resolution, so ask the server rather than compare them).
        if (event.xselectionclear.selection == c->serve_atoms.clipboard &&
            XGetSelectionOwner(c->serve, c->serve_atoms.clipboard) != c->serve_window) {
            std::lock_guard<std::mutex> lock(c->mutex);
            c->owned = false;
        }
        break;
    case PropertyNotify: {
        if (event.xproperty.state != PropertyDelete) break;
        for (size_t i = 0; i < c->transfers.size(); i++) {
            transfer_t &t = c->transfers[i];
            if (t.requestor != event.xproperty.window || t.property != event.xproperty.atom)
                continue;
            if (t.finished) {
                Window w = t.requestor;
                c->transfers.erase(c->transfers.begin() + static_cast<long>(i));
                stop_watching(c, w);
            } else {
                write_chunk(c, &t);
            }
            break;
        }
        break;
    }
    default:
        break;
    }
}

static void serve_loop(x11_clipboard_t *c) {
    while (true) {
        std::shared_ptr<const std::string> pending;
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            if (c->stop) break;
            pending = std::move(c->pending);
        }
        if (x11_lost(c->serve)) break;
        if (pending) take_ownership(c, std::move(pending));
        while (!x11_lost(c->serve) && XPending(c->serve)) {
            XEvent event;
            XNextEvent(c->serve, &event);
            handle_event(c, event);
        }
        // Drop transfers whose requestor stopped reading.
        auto now = std::chrono::steady_clock::now();
        for (size_t i = c->transfers.size(); i-- > 0;) {
            if (now - c->transfers[i].last > INCR_SEND_TIMEOUT) {
                Window w = c->transfers[i].requestor;
                c->transfers.erase(c->transfers.begin() + static_cast<long>(i));
                stop_watching(c, w);
            }
        }
        XFlush(c->serve);
        x11_take_error(c->serve); // a requestor window may vanish at any time
        if (XPending(c->serve)) continue;
        struct pollfd fds[2] = {{ConnectionNumber(c->serve), POLLIN, 0}, {c->wake[0], POLLIN, 0}};
        poll(fds, 2, c->transfers.empty() ? -1 : 1000);
        if (fds[1].revents & POLLIN) {
            char buf[64];
            (void)!read(c->wake[0], buf, sizeof buf);
        }
    }
    std::lock_guard<std::mutex> lock(c->mutex);
    c->finished = true;
    c->owned = false;
    c->changed.notify_all();
}

static void wake_server(x11_clipboard_t *c) {
    char b = 1;
    (void)!write(c->wake[1], &b, 1);
}

static void clipboard_destroy(void *p) {
    auto *c = static_cast<x11_clipboard_t *>(p);
    if (c->thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            c->stop = true;
        }
        wake_server(c);
        c->thread.join();
    }
    if (c->serve) x11_close(c->serve);
    if (c->read) x11_close(c->read);
    for (int fd : c->wake)
        if (fd >= 0) close(fd);
    delete c;
}

static void *clipboard_create(const char *, const char **error) {
    auto *c = new (std::nothrow) x11_clipboard_t;
    if (!c) {
        *error = "OutOfMemory";
        return nullptr;
    }
    c->serve = x11_open(error);
    if (c->serve) c->read = x11_open(error);
    if (!c->serve || !c->read) {
        clipboard_destroy(c);
        return nullptr;
    }
    if (pipe2(c->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = "NoPipe";
        clipboard_destroy(c);
        return nullptr;
    }
    c->serve_atoms = intern_atoms(c->serve);
    c->serve_window = make_window(c->serve);
    c->read_atoms = intern_atoms(c->read);
    c->read_window = make_window(c->read);
    XSync(c->serve, False);
    XSync(c->read, False);
    if (x11_take_error(c->serve) || x11_take_error(c->read)) {
        *error = "NoWindow";
        clipboard_destroy(c);
        return nullptr;
    }
    c->thread = std::thread(serve_loop, c);
    return c;
}

// Waits for an event on the reading window matching pred; false on timeout or a lost connection.
template <typename Pred> static bool wait_event(x11_clipboard_t *c, XEvent *event, Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(READ_TIMEOUT_MS);
    while (!x11_lost(c->read)) {
        while (XPending(c->read)) {
            XNextEvent(c->read, event);
            if (event->xany.window == c->read_window && pred(*event)) return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        struct pollfd fd = {ConnectionNumber(c->read), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left));
    }
    return false;
}

// Reads and deletes our property; *type gets its type (None when absent).
static bool take_property(x11_clipboard_t *c, Atom *type, std::string *out) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(c->read, c->read_window, c->read_atoms.property, 0, LONG_MAX / 4, True,
                           AnyPropertyType, type, &format, &count, &after, &data) != Success)
        return false;
    if (data) {
        size_t bytes = count * (format == 32 ? sizeof(long) : static_cast<size_t>(format) / 8);
        out->assign(reinterpret_cast<char *>(data), bytes);
        XFree(data);
    } else {
        out->clear();
    }
    return true;
}

// Asks the owner for the selection as target; the owner's bytes in *out.
static bool convert(x11_clipboard_t *c, Atom target, std::string *out) {
    const atoms_t &a = c->read_atoms;
    XDeleteProperty(c->read, c->read_window, a.property);
    XSync(c->read, False);
    while (XPending(c->read)) { // leftovers of an earlier, abandoned transfer
        XEvent stale;
        XNextEvent(c->read, &stale);
    }
    XConvertSelection(c->read, a.clipboard, target, a.property, c->read_window, CurrentTime);
    XFlush(c->read);
    XEvent event;
    if (!wait_event(c, &event, [](const XEvent &e) { return e.type == SelectionNotify; }))
        return false;
    if (event.xselection.property == None) return false;
    Atom type = None;
    std::string chunk;
    if (!take_property(c, &type, &chunk) || type == None) return false;
    if (type != a.incr) {
        *out = std::move(chunk);
        return true;
    }
    out->clear();
    while (true) {
        bool got = wait_event(c, &event, [&](const XEvent &e) {
            return e.type == PropertyNotify && e.xproperty.atom == a.property &&
                   e.xproperty.state == PropertyNewValue;
        });
        if (!got || !take_property(c, &type, &chunk)) return false;
        if (chunk.empty()) return true;
        out->append(chunk);
    }
}

static int clipboard_get(void *p, std::string *out) {
    auto *c = static_cast<x11_clipboard_t *>(p);
    if (x11_lost(c->read)) return -1;
    // The server's word on the owner: our serving thread may not have seen its SelectionClear yet.
    Window owner = XGetSelectionOwner(c->read, c->read_atoms.clipboard);
    if (owner == None) return -1;
    if (owner == c->serve_window) {
        std::lock_guard<std::mutex> lock(c->mutex);
        if (c->owned && c->text) {
            *out = *c->text;
            return 0;
        }
    }
    const atoms_t &a = c->read_atoms;
    bool ok = convert(c, a.utf8, out) || convert(c, a.text_plain, out);
    if (!ok && convert(c, XA_STRING, out)) {
        *out = latin1_to_utf8(reinterpret_cast<const unsigned char *>(out->data()), out->size());
        ok = true;
    }
    x11_take_error(c->read);
    return ok ? 0 : -1;
}

static int clipboard_set(void *p, const char *utf8) {
    auto *c = static_cast<x11_clipboard_t *>(p);
    std::unique_lock<std::mutex> lock(c->mutex);
    if (c->finished) return -1;
    c->pending = std::make_shared<const std::string>(utf8);
    c->set_done = false;
    lock.unlock();
    wake_server(c);
    lock.lock();
    c->changed.wait(lock, [c] { return c->set_done || c->finished; });
    return c->set_done ? c->set_result : -1;
}

extern const ni_clipboard_ops_t NI_X11_CLIPBOARD = {
    "x11",         clipboard_create, clipboard_destroy, clipboard_get,
    clipboard_set, nullptr,          nullptr,           nullptr,
};
