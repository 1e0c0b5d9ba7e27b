// The X11 clipboard: the CLIPBOARD selection, and PRIMARY while a paste is pending.
//
// Setting the text makes us the selection's owner. A serving thread with its own connection
// answers other clients' requests (TARGETS, TIMESTAMP, UTF8_STRING, text/plain;charset=utf-8,
// STRING, TEXT), sending large texts incrementally (INCR) in chunks of at most 256 KiB, and counts
// the requests for text (fetches). It also follows, through XFixes, every change of CLIPBOARD's
// owner, so that a caller can wait until another application has copied. Reading goes through a
// second connection used only by the calling thread; while we own the selection the text is
// returned directly.
#include "backend.h"
#include "x11_common.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <climits>
#include <cstring>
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
    Atom clipboard, targets, timestamp, utf8, text_plain, text, incr, property, multiple, deleted,
        save_targets, insert_selection, insert_property;
};

enum : int { SEL_CLIPBOARD = 0, SEL_PRIMARY = 1, SEL_COUNT = 2 };

// One target of a content we put back: what its owner answered, as it answered it.
struct served_t {
    Atom target;
    Atom type;
    int format;
    std::shared_ptr<const std::string> data;
};

// What we hold of one selection, a text of ours or another owner's content put back; the
// serving thread writes it, under the mutex.
struct selection_t {
    bool owned = false;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const std::vector<served_t>> content; // instead of text
    Time since = CurrentTime;
};

// A change of ownership the serving thread makes: take the selection with the text or the
// content, or give it up when both are null; with `clear`, whoever holds it now loses it too.
struct own_job_t {
    int selection;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const ni_clip_content_t> content = nullptr;
    bool clear = false;
};

// One incremental transfer to a requestor.
struct transfer_t {
    Window requestor;
    Atom property;
    Atom type;
    int format;
    std::shared_ptr<const std::string> data;
    size_t offset;
    bool finished; // the closing empty chunk has been written
    std::chrono::steady_clock::time_point last;
};

struct x11_clipboard_t {
    // serving thread
    ni_owned_t<Display, x11_close> serve;
    Window serve_window = None;
    atoms_t serve_atoms{};
    std::thread thread;
    ni_wake_t wake;
    int xfixes_event = -1; // event code of XFixesSelectionNotify, -1 without XFixes
    std::vector<transfer_t> transfers;

    // calling thread
    ni_owned_t<Display, x11_close> read;
    Window read_window = None;
    atoms_t read_atoms{};
    // the text of the last set_wait_fetch and the fetch count when it returned
    bool paste_armed = false;
    std::string paste_text;
    long paste_mark = 0;
    // PRIMARY as it was before a paste took it: restore_primary gives it back
    bool primary_saved = false;
    std::shared_ptr<const std::string> primary_before; // null: nobody's text

    // shared
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    bool finished = false; // the serving thread has ended
    selection_t sel[SEL_COUNT];
    std::vector<own_job_t> jobs; // waiting for the serving thread
    int set_result = 0;
    bool set_done = false;
    long fetches = 0; // requests for our text answered
    long changes = 0; // times another client took CLIPBOARD
    long sync_asked = 0, sync_done = 0;

    // The serving thread ends first; the connections and the pipe close after it.
    ~x11_clipboard_t() {
        if (!thread.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        wake.wake();
        thread.join();
    }
};
} // namespace

static Atom selection_atom(const atoms_t &a, int sel) {
    return sel == SEL_CLIPBOARD ? a.clipboard : XA_PRIMARY;
}

static int selection_index(const atoms_t &a, Atom atom) {
    if (atom == a.clipboard) return SEL_CLIPBOARD;
    if (atom == XA_PRIMARY) return SEL_PRIMARY;
    return -1;
}

static atoms_t intern_atoms(Display *dpy) {
    const char *names[] = {"CLIPBOARD",
                           "TARGETS",
                           "TIMESTAMP",
                           "UTF8_STRING",
                           "text/plain;charset=utf-8",
                           "TEXT",
                           "INCR",
                           "ZU_CLIPBOARD_DATA",
                           "MULTIPLE",
                           "DELETE",
                           "SAVE_TARGETS",
                           "INSERT_SELECTION",
                           "INSERT_PROPERTY"};
    constexpr int n = sizeof names / sizeof names[0];
    Atom a[n];
    XInternAtoms(dpy, const_cast<char **>(names), n, False, a);
    return {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12]};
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
    XChangeProperty(c->serve.get(), c->serve_window, c->serve_atoms.timestamp, XA_INTEGER, 8,
                    PropModeAppend, &nothing, 0);
    XEvent event;
    while (!x11_lost(c->serve.get())) {
        XWindowEvent(c->serve.get(), c->serve_window, PropertyChangeMask, &event);
        if (event.xproperty.atom == c->serve_atoms.timestamp) return event.xproperty.time;
    }
    return CurrentTime;
}

// A saved content as the serving thread answers it, its names made atoms.
static std::shared_ptr<const std::vector<served_t>> to_served(x11_clipboard_t *c,
                                                              const ni_clip_content_t &content) {
    auto served = std::make_shared<std::vector<served_t>>();
    for (const ni_clip_entry_t &e : content.entries)
        served->push_back({XInternAtom(c->serve.get(), e.target.c_str(), False),
                           XInternAtom(c->serve.get(), e.type.c_str(), False), e.format,
                           std::make_shared<const std::string>(e.data)});
    return served;
}

// Carries out the ownership changes asked for, then reports whether all of them took.
static void run_jobs(x11_clipboard_t *c, std::vector<own_job_t> jobs) {
    Time t = server_time(c);
    bool ok = true;
    for (own_job_t &job : jobs) {
        Atom atom = selection_atom(c->serve_atoms, job.selection);
        std::shared_ptr<const std::vector<served_t>> served;
        if (job.content) served = to_served(c, *job.content);
        bool take = job.text || served;
        // a selection is emptied by taking it from its owner and giving it up
        if (job.clear) XSetSelectionOwner(c->serve.get(), atom, c->serve_window, t);
        bool ours = XGetSelectionOwner(c->serve.get(), atom) == c->serve_window;
        if (take || ours)
            XSetSelectionOwner(c->serve.get(), atom, take ? c->serve_window : None, t);
        bool owned = XGetSelectionOwner(c->serve.get(), atom) == c->serve_window;
        std::lock_guard<std::mutex> lock(c->mutex);
        selection_t &sel = c->sel[job.selection];
        sel.owned = owned && take;
        if (sel.owned) {
            sel.since = t;
            sel.text = std::move(job.text);
            sel.content = std::move(served);
        } else if (take) {
            ok = false;
        }
    }
    std::lock_guard<std::mutex> lock(c->mutex);
    c->set_result = ok ? 0 : -1;
    c->set_done = true;
    c->changed.notify_all();
}

static void write_chunk(x11_clipboard_t *c, transfer_t *t) {
    size_t n = std::min(INCR_CHUNK, t->data->size() - t->offset);
    XChangeProperty(c->serve.get(), t->requestor, t->property, t->type, t->format, PropModeReplace,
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
    if (!others) XSelectInput(c->serve.get(), requestor, NoEventMask);
}

// Xlib's element count of property bytes in a format: 32 are longs, 16 shorts.
static int elements(int format, size_t bytes) {
    size_t size = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    return static_cast<int>(bytes / size);
}

// Writes data of one target to the requestor's property: whole, or incrementally when it is
// a large byte string.
static void send_data(x11_clipboard_t *c, const XSelectionRequestEvent &req, Atom property,
                      Atom type, int format, std::shared_ptr<const std::string> data) {
    if (format == 8 && data->size() > INCR_CHUNK) {
        XSelectInput(c->serve.get(), req.requestor, PropertyChangeMask);
        long size = static_cast<long>(data->size());
        XChangeProperty(c->serve.get(), req.requestor, property, c->serve_atoms.incr, 32,
                        PropModeReplace, reinterpret_cast<unsigned char *>(&size), 1);
        c->transfers.push_back({req.requestor, property, type, 8, std::move(data), 0, false,
                                std::chrono::steady_clock::now()});
    } else {
        XChangeProperty(c->serve.get(), req.requestor, property, type, format, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(data->data()),
                        elements(format, data->size()));
    }
}

// Answers a request for a content put back: its targets, each as its owner gave it.
static bool answer_content(x11_clipboard_t *c, const XSelectionRequestEvent &req, Atom property,
                           const std::vector<served_t> &content, Time since) {
    const atoms_t &a = c->serve_atoms;
    if (req.target == a.targets) {
        std::vector<Atom> list = {a.targets, a.timestamp};
        for (const served_t &e : content)
            list.push_back(e.target);
        XChangeProperty(c->serve.get(), req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(list.data()),
                        static_cast<int>(list.size()));
        return true;
    }
    if (req.target == a.timestamp) {
        long t = static_cast<long>(since);
        XChangeProperty(c->serve.get(), req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(&t), 1);
        return true;
    }
    for (const served_t &e : content)
        if (e.target == req.target) {
            send_data(c, req, property, e.type, e.format, e.data);
            return true;
        }
    return false;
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
    std::shared_ptr<const std::vector<served_t>> content;
    Time since = CurrentTime;
    int sel = selection_index(a, req.selection);
    if (sel >= 0) {
        std::lock_guard<std::mutex> lock(c->mutex);
        if (c->sel[sel].owned) {
            text = c->sel[sel].text;
            content = c->sel[sel].content;
            since = c->sel[sel].since;
        }
    }
    if (content) {
        if (answer_content(c, req, property, *content, since)) reply.property = property;
    } else if (text) {
        if (req.target == a.targets) {
            Atom list[] = {a.targets, a.timestamp, a.utf8, a.text_plain, XA_STRING, a.text};
            XChangeProperty(c->serve.get(), req.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char *>(list), 6);
            reply.property = property;
        } else if (req.target == a.timestamp) {
            long t = static_cast<long>(since);
            XChangeProperty(c->serve.get(), req.requestor, property, XA_INTEGER, 32,
                            PropModeReplace, reinterpret_cast<unsigned char *>(&t), 1);
            reply.property = property;
        } else if (req.target == a.utf8 || req.target == a.text_plain || req.target == a.text ||
                   req.target == XA_STRING) {
            Atom type = req.target == a.text ? a.utf8 : req.target;
            std::shared_ptr<const std::string> data =
                req.target == XA_STRING ? std::make_shared<const std::string>(utf8_to_latin1(*text))
                                        : text;
            send_data(c, req, property, type, 8, std::move(data));
            reply.property = property;
            std::lock_guard<std::mutex> lock(c->mutex);
            c->fetches++;
            c->changed.notify_all();
        }
    }
    XSendEvent(c->serve.get(), req.requestor, False, NoEventMask,
               reinterpret_cast<XEvent *>(&reply));
}

// Another client became the owner of a selection we may hold.
static void owner_changed(x11_clipboard_t *c, const XFixesSelectionNotifyEvent &e) {
    int sel = selection_index(c->serve_atoms, e.selection);
    if (sel < 0 || e.owner == c->serve_window) return;
    // A notice queued while we took the selection again tells of a change from before we did;
    // as for a clear, the server says whether the selection is still ours.
    bool still_ours = XGetSelectionOwner(c->serve.get(), e.selection) == c->serve_window;
    std::lock_guard<std::mutex> lock(c->mutex);
    if (!still_ours) c->sel[sel].owned = false;
    if (sel == SEL_CLIPBOARD && e.owner != None) {
        c->changes++;
        c->changed.notify_all();
    }
}

static void handle_event(x11_clipboard_t *c, const XEvent &event) {
    if (event.type == c->xfixes_event) {
        owner_changed(c, reinterpret_cast<const XFixesSelectionNotifyEvent &>(event));
        return;
    }
    switch (event.type) {
    case SelectionRequest:
        answer_request(c, event.xselectionrequest);
        break;
    case SelectionClear:
        // A clear from before our latest ownership is stale (timestamps have millisecond
        // resolution, so ask the server rather than compare them).
        if (int sel = selection_index(c->serve_atoms, event.xselectionclear.selection);
            sel >= 0 && XGetSelectionOwner(c->serve.get(), event.xselectionclear.selection) !=
                            c->serve_window) {
            std::lock_guard<std::mutex> lock(c->mutex);
            c->sel[sel].owned = false;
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
        std::vector<own_job_t> jobs;
        long sync = 0;
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            if (c->stop) break;
            jobs.swap(c->jobs);
            sync = c->sync_asked > c->sync_done ? c->sync_asked : 0;
        }
        if (x11_lost(c->serve.get())) break;
        if (!jobs.empty()) run_jobs(c, std::move(jobs));
        // A sync asked for: every event the server sent before now is handled below.
        if (sync) XSync(c->serve.get(), False);
        while (!x11_lost(c->serve.get()) && XPending(c->serve.get())) {
            XEvent event;
            XNextEvent(c->serve.get(), &event);
            handle_event(c, event);
        }
        if (sync) {
            std::lock_guard<std::mutex> lock(c->mutex);
            c->sync_done = sync;
            c->changed.notify_all();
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
        XFlush(c->serve.get());
        x11_take_error(c->serve.get()); // a requestor window may vanish at any time
        if (XPending(c->serve.get())) continue;
        struct pollfd fds[2] = {{ConnectionNumber(c->serve.get()), POLLIN, 0},
                                {c->wake.poll_fd(), POLLIN, 0}};
        poll(fds, 2, c->transfers.empty() ? -1 : 1000);
        if (fds[1].revents & POLLIN) c->wake.drain();
    }
    std::lock_guard<std::mutex> lock(c->mutex);
    c->finished = true;
    for (selection_t &sel : c->sel)
        sel.owned = false;
    c->changed.notify_all();
}

static void clipboard_destroy(void *p) {
    delete static_cast<x11_clipboard_t *>(p);
}

static void *clipboard_create(const char *, const char **error) {
    std::unique_ptr<x11_clipboard_t> c = ni_make<x11_clipboard_t>(error);
    if (!c) return nullptr;
    c->serve.reset(x11_open(error));
    if (c->serve.get()) c->read.reset(x11_open(error));
    if (!c->serve.get() || !c->read.get()) return nullptr;
    if (!c->wake.open()) {
        *error = "NoPipe";
        return nullptr;
    }
    c->serve_atoms = intern_atoms(c->serve.get());
    c->serve_window = make_window(c->serve.get());
    int xfixes_error = 0;
    if (XFixesQueryExtension(c->serve.get(), &c->xfixes_event, &xfixes_error)) {
        c->xfixes_event += XFixesSelectionNotify;
        for (int sel = 0; sel < SEL_COUNT; sel++)
            XFixesSelectSelectionInput(c->serve.get(), c->serve_window,
                                       selection_atom(c->serve_atoms, sel),
                                       XFixesSetSelectionOwnerNotifyMask);
    } else {
        c->xfixes_event = -1;
    }
    c->read_atoms = intern_atoms(c->read.get());
    c->read_window = make_window(c->read.get());
    XSync(c->serve.get(), False);
    XSync(c->read.get(), False);
    if (x11_take_error(c->serve.get()) || x11_take_error(c->read.get())) {
        *error = "NoWindow";
        return nullptr;
    }
    c->thread = std::thread(serve_loop, c.get());
    return c.release();
}

// Waits for an event on the reading window matching pred; false on timeout or a lost connection.
template <typename Pred> static bool wait_event(x11_clipboard_t *c, XEvent *event, Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(READ_TIMEOUT_MS);
    while (!x11_lost(c->read.get())) {
        while (XPending(c->read.get())) {
            XNextEvent(c->read.get(), event);
            if (event->xany.window == c->read_window && pred(*event)) return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        struct pollfd fd = {ConnectionNumber(c->read.get()), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left));
    }
    return false;
}

// Reads and deletes our property; *type gets its type (None when absent), *format its format.
static bool take_property(x11_clipboard_t *c, Atom *type, std::string *out, int *format_out) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(c->read.get(), c->read_window, c->read_atoms.property, 0, LONG_MAX / 4,
                           True, AnyPropertyType, type, &format, &count, &after, &data) != Success)
        return false;
    ni_owned_t<unsigned char, XFree> owned(data);
    if (owned) {
        size_t bytes = count * (format == 32 ? sizeof(long) : static_cast<size_t>(format) / 8);
        out->assign(reinterpret_cast<char *>(owned.get()), bytes);
    } else {
        out->clear();
    }
    if (format_out) *format_out = format;
    return true;
}

// Asks the owner for the selection as target; the owner's bytes in *out, their type and format
// in *type_out and *format_out.
static bool convert(x11_clipboard_t *c, Atom selection, Atom target, std::string *out,
                    Atom *type_out = nullptr, int *format_out = nullptr) {
    const atoms_t &a = c->read_atoms;
    XDeleteProperty(c->read.get(), c->read_window, a.property);
    XSync(c->read.get(), False);
    while (XPending(c->read.get())) { // leftovers of an earlier, abandoned transfer
        XEvent stale;
        XNextEvent(c->read.get(), &stale);
    }
    XConvertSelection(c->read.get(), selection, target, a.property, c->read_window, CurrentTime);
    XFlush(c->read.get());
    XEvent event;
    if (!wait_event(c, &event, [](const XEvent &e) { return e.type == SelectionNotify; }))
        return false;
    if (event.xselection.property == None) return false;
    Atom type = None;
    int format = 8;
    std::string chunk;
    if (!take_property(c, &type, &chunk, &format) || type == None) return false;
    if (type_out) *type_out = type;
    if (format_out) *format_out = format;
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
        if (!got || !take_property(c, &type, &chunk, &format)) return false;
        if (type_out) *type_out = type;
        if (format_out) *format_out = format;
        if (chunk.empty()) return true;
        out->append(chunk);
    }
}

// The selection's text as its owner gives it; -1 when there is none or it cannot be read.
static int read_selection(x11_clipboard_t *c, int sel, std::string *out) {
    if (x11_lost(c->read.get())) return -1;
    const atoms_t &a = c->read_atoms;
    Atom atom = selection_atom(a, sel);
    // The server's word on the owner: our serving thread may not have seen its SelectionClear yet.
    Window owner = XGetSelectionOwner(c->read.get(), atom);
    if (owner == None) return -1;
    if (owner == c->serve_window) {
        std::lock_guard<std::mutex> lock(c->mutex);
        if (c->sel[sel].owned && c->sel[sel].text) {
            *out = *c->sel[sel].text;
            return 0;
        }
    }
    bool ok = convert(c, atom, a.utf8, out) || convert(c, atom, a.text_plain, out);
    if (!ok && convert(c, atom, XA_STRING, out)) {
        *out = latin1_to_utf8(reinterpret_cast<const unsigned char *>(out->data()), out->size());
        ok = true;
    }
    x11_take_error(c->read.get());
    return ok ? 0 : -1;
}

static int clipboard_get(void *p, std::string *out) {
    return read_selection(static_cast<x11_clipboard_t *>(p), SEL_CLIPBOARD, out);
}

// Hands the ownership changes to the serving thread and waits until it made them; *fetches gets
// the fetch count right after them.
static int run_on_server(x11_clipboard_t *c, std::vector<own_job_t> jobs, long *fetches) {
    std::unique_lock<std::mutex> lock(c->mutex);
    if (c->finished) return -1;
    c->jobs = std::move(jobs);
    c->set_done = false;
    lock.unlock();
    c->wake.wake();
    lock.lock();
    c->changed.wait(lock, [c] { return c->set_done || c->finished; });
    if (fetches) *fetches = c->fetches;
    return c->set_done ? c->set_result : -1;
}

// The job that gives PRIMARY back its text from before the paste, if a paste took it.
static void restore_primary(x11_clipboard_t *c, std::vector<own_job_t> *jobs) {
    if (!c->primary_saved) return;
    jobs->push_back({SEL_PRIMARY, std::move(c->primary_before)});
    c->primary_saved = false;
}

static int clipboard_set(void *p, const char *utf8) {
    auto *c = static_cast<x11_clipboard_t *>(p);
    std::vector<own_job_t> jobs = {{SEL_CLIPBOARD, std::make_shared<const std::string>(utf8)}};
    restore_primary(c, &jobs);
    c->paste_armed = false;
    return run_on_server(c, std::move(jobs), nullptr);
}

// Waits until the fetch count passes mark; true when it did.
static bool wait_fetch(x11_clipboard_t *c, long mark, int timeout_ms, long *now) {
    std::unique_lock<std::mutex> lock(c->mutex);
    bool fetched = c->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                       [c, mark] { return c->fetches > mark || c->finished; });
    *now = c->fetches;
    return fetched && c->fetches > mark;
}

static int clipboard_set_wait_fetch(void *p, const char *utf8, int timeout_ms) {
    auto *c = static_cast<x11_clipboard_t *>(p);
    bool still_ours = false;
    if (c->paste_armed && c->paste_text == utf8) {
        std::lock_guard<std::mutex> lock(c->mutex);
        still_ours = c->sel[SEL_CLIPBOARD].owned && c->sel[SEL_CLIPBOARD].text &&
                     *c->sel[SEL_CLIPBOARD].text == utf8;
    }
    long now = 0;
    if (still_ours) {
        // The paste keys went out since the text was set: wait for their fetch, then the paste
        // is over for PRIMARY.
        bool fetched = wait_fetch(c, c->paste_mark, timeout_ms, &now);
        c->paste_armed = false;
        std::vector<own_job_t> jobs;
        restore_primary(c, &jobs);
        if (!jobs.empty()) run_on_server(c, std::move(jobs), nullptr);
        return fetched ? 0 : 1;
    }
    if (!c->primary_saved) {
        std::string before;
        c->primary_before = read_selection(c, SEL_PRIMARY, &before) == 0
                                ? std::make_shared<const std::string>(std::move(before))
                                : nullptr;
        c->primary_saved = true;
    }
    auto text = std::make_shared<const std::string>(utf8);
    long mark = 0;
    if (run_on_server(c, {{SEL_CLIPBOARD, text}, {SEL_PRIMARY, text}}, &mark) != 0) return -1;
    bool fetched = wait_fetch(c, mark, timeout_ms, &now);
    c->paste_armed = true;
    c->paste_text = utf8;
    c->paste_mark = now;
    return fetched ? 0 : 1;
}

// An atom's name on the reading connection; empty when it has none.
static std::string atom_name(x11_clipboard_t *c, Atom atom) {
    ni_owned_t<char, XFree> name(XGetAtomName(c->read.get(), atom));
    return name ? std::string(name.get()) : std::string();
}

// Every target CLIPBOARD's owner offers, with the bytes it gives for each; what it does not give
// within the time is left out. Targets that ask the owner to act (DELETE, INSERT_*, SAVE_TARGETS,
// MULTIPLE) are not asked for.
static int clipboard_save(void *p, ni_clip_content_t *out) {
    auto *c = static_cast<x11_clipboard_t *>(p);
    out->entries.clear();
    if (x11_lost(c->read.get())) return -1;
    const atoms_t &a = c->read_atoms;
    Window owner = XGetSelectionOwner(c->read.get(), a.clipboard);
    if (owner == None) return 0;
    if (owner == c->serve_window) {
        std::lock_guard<std::mutex> lock(c->mutex);
        const selection_t &sel = c->sel[SEL_CLIPBOARD];
        if (sel.owned && sel.content) {
            for (const served_t &e : *sel.content)
                out->entries.push_back(
                    {atom_name(c, e.target), atom_name(c, e.type), e.format, *e.data});
            return 0;
        }
        if (sel.owned && sel.text) {
            out->entries.push_back({"UTF8_STRING", "UTF8_STRING", 8, *sel.text});
            return 0;
        }
    }
    std::string list;
    Atom type = None;
    int format = 0;
    if (!convert(c, a.clipboard, a.targets, &list, &type, &format) || type != XA_ATOM ||
        format != 32) {
        // An owner that does not list its targets: its text at least.
        std::string text;
        if (read_selection(c, SEL_CLIPBOARD, &text) != 0) return -1;
        out->entries.push_back({"UTF8_STRING", "UTF8_STRING", 8, std::move(text)});
        return 0;
    }
    std::vector<Atom> targets(list.size() / sizeof(long));
    for (size_t i = 0; i < targets.size(); i++) {
        long value;
        memcpy(&value, list.data() + i * sizeof(long), sizeof value);
        targets[i] = static_cast<Atom>(value);
    }
    const Atom skip[] = {a.targets,      a.timestamp,        a.multiple,        a.deleted,
                         a.save_targets, a.insert_selection, a.insert_property, a.incr};
    for (Atom target : targets) {
        if (target == None || std::find(std::begin(skip), std::end(skip), target) != std::end(skip))
            continue;
        std::string data;
        if (!convert(c, a.clipboard, target, &data, &type, &format) || type == None) continue;
        out->entries.push_back({atom_name(c, target), atom_name(c, type), format, std::move(data)});
    }
    x11_take_error(c->read.get());
    return 0;
}

// Offers the saved content as our own, or gives CLIPBOARD up when it had no owner.
static int clipboard_restore(void *p, const ni_clip_content_t &content) {
    auto *c = static_cast<x11_clipboard_t *>(p);
    std::vector<own_job_t> jobs;
    const std::vector<ni_clip_entry_t> &e = content.entries;
    if (e.empty())
        jobs.push_back({SEL_CLIPBOARD, nullptr, nullptr, true});
    else if (e.size() == 1 && e[0].target == "UTF8_STRING" && e[0].format == 8 &&
             e[0].data.find('\0') == std::string::npos)
        // a text alone (ours, or an owner that gave nothing else) is served in every text form
        jobs.push_back({SEL_CLIPBOARD, std::make_shared<const std::string>(e[0].data)});
    else
        jobs.push_back(
            {SEL_CLIPBOARD, nullptr, std::make_shared<const ni_clip_content_t>(content)});
    restore_primary(c, &jobs);
    c->paste_armed = false;
    return run_on_server(c, std::move(jobs), nullptr);
}

static int clipboard_get_primary(void *p, std::string *out) {
    return read_selection(static_cast<x11_clipboard_t *>(p), SEL_PRIMARY, out);
}

// Window classes (or instance names) of terminal emulators, lower case; a class holding
// "terminal" counts as well.
static constexpr const char *TERMINAL_CLASSES[] = {"xterm",
                                                   "uxterm",
                                                   "urxvt",
                                                   "rxvt",
                                                   "alacritty",
                                                   "kitty",
                                                   "foot",
                                                   "footclient",
                                                   "konsole",
                                                   "st",
                                                   "st-256color",
                                                   "terminology",
                                                   "sakura",
                                                   "guake",
                                                   "yakuake",
                                                   "tilda",
                                                   "eterm",
                                                   "aterm",
                                                   "kgx",
                                                   "wezterm",
                                                   "termite",
                                                   "tabby",
                                                   "org.wezfurlong.wezterm",
                                                   "com.mitchellh.ghostty",
                                                   "ghostty",
                                                   "cool-retro-term"};

static bool is_terminal_class(const char *name) {
    if (!name) return false;
    std::string lower(name);
    for (char &ch : lower)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    if (lower.find("terminal") != std::string::npos) return true;
    for (const char *t : TERMINAL_CLASSES)
        if (lower == t) return true;
    return false;
}

// The window class of w or, for a window manager's frame, of the client window inside it
// (depth-first, a few levels down); false when neither has one.
static bool class_of(Display *dpy, Window w, XClassHint *hint, int depth = 0) {
    if (XGetClassHint(dpy, w, hint)) return true;
    if (depth >= 3) return false;
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return false;
    ni_owned_t<Window, XFree> owned(children);
    for (unsigned i = n; i-- > 0;) // the topmost child first
        if (class_of(dpy, children[i], hint, depth + 1)) return true;
    return false;
}

// Whether the focused window (the one under the pointer when the focus follows it) belongs to
// a terminal: its class, or that of the nearest ancestor that has one.
static int clipboard_focus_is_terminal(void *p) {
    auto *c = static_cast<x11_clipboard_t *>(p);
    Display *dpy = c->read.get();
    if (x11_lost(dpy)) return 0;
    Window root = DefaultRootWindow(dpy);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    if (focus == PointerRoot || focus == None || focus == root) {
        Window r, child = None;
        int rx, ry, wx, wy;
        unsigned mask;
        if (!XQueryPointer(dpy, root, &r, &child, &rx, &ry, &wx, &wy, &mask)) child = None;
        focus = child;
    }
    bool terminal = false;
    for (Window w = focus; w != None && w != root;) {
        XClassHint hint{};
        if (class_of(dpy, w, &hint)) {
            terminal = is_terminal_class(hint.res_class) || is_terminal_class(hint.res_name);
            XFree(hint.res_name);
            XFree(hint.res_class);
            break;
        }
        Window r, parent = None, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy, w, &r, &parent, &children, &n)) break;
        if (children) XFree(children);
        w = parent;
    }
    x11_take_error(dpy); // the window may have gone meanwhile
    return terminal ? 1 : 0;
}

static long clipboard_change_count(void *p) {
    auto *c = static_cast<x11_clipboard_t *>(p);
    std::unique_lock<std::mutex> lock(c->mutex);
    if (c->finished || c->xfixes_event < 0) return -1;
    // Up to date: the serving thread has handled every notification sent before this call.
    long ticket = ++c->sync_asked;
    lock.unlock();
    c->wake.wake();
    lock.lock();
    c->changed.wait(lock, [c, ticket] { return c->sync_done >= ticket || c->finished; });
    return c->finished ? -1 : c->changes;
}

static int clipboard_wait_change(void *p, long count, int timeout_ms) {
    auto *c = static_cast<x11_clipboard_t *>(p);
    std::unique_lock<std::mutex> lock(c->mutex);
    if (c->xfixes_event < 0) return -1;
    c->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [c, count] { return c->changes > count || c->finished; });
    if (c->changes > count) return 0;
    return c->finished ? -1 : 1;
}

extern const ni_clipboard_ops_t NI_X11_CLIPBOARD = {
    "x11",          clipboard_create,         clipboard_destroy,      clipboard_get,
    clipboard_set,  clipboard_set_wait_fetch, clipboard_change_count, clipboard_wait_change,
    clipboard_save, clipboard_restore,        clipboard_get_primary,  clipboard_focus_is_terminal,
};
