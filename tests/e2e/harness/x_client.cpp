/*
 * Looks at an X display through connections of its own and reads or owns selections on it. A
 * reader has the selection converted into a property of its own unmapped window; an owner runs a
 * thread that answers such requests until the object is destroyed. Long texts travel by INCR,
 * which property changes drive on both sides: the reader deletes the property to ask for the next
 * piece, the owner writes that piece when it sees the deletion, and an empty piece ends the
 * transfer.
 */
#include "harness/x_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

PointerPosition pointer_position(const std::string &display) {
    PointerPosition pos;
    Display *dpy = XOpenDisplay(display.c_str());
    if (!dpy) return pos;
    Window root, child;
    int wx, wy;
    // ok is also false when the pointer is on another screen of the display.
    pos.ok = XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &pos.x, &pos.y, &wx, &wy,
                           &pos.mask);
    XCloseDisplay(dpy);
    return pos;
}

std::vector<int> x_keys_down(const std::string &display) {
    std::vector<int> down;
    Display *dpy = XOpenDisplay(display.c_str());
    if (!dpy) return {-1};
    char map[32];
    XQueryKeymap(dpy, map);
    // The map has one bit for each keycode: keycode 38 is bit 6 of byte 4.
    for (int kc = 0; kc < 256; kc++)
        if (map[kc / 8] & (1 << (kc % 8))) down.push_back(kc);
    XCloseDisplay(dpy);
    return down;
}

// Next event on w satisfying pred, waiting until the deadline.
template <typename Pred>
static bool next_event(Display *dpy, Window w, XEvent *ev, Pred pred,
                       std::chrono::steady_clock::time_point deadline) {
    // Events that do not match are thrown away, so callers must wait for things in the order in
    // which they happen.
    while (true) {
        // The queue is emptied before poll(), which sees only the socket and would sleep although
        // Xlib had already read an event. XPending also sends buffered requests.
        while (XPending(dpy)) {
            XNextEvent(dpy, ev);
            if (ev->xany.window == w && pred(*ev)) return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left));
    }
}

static bool read_property(Display *dpy, Window w, Atom prop, Atom *type, std::string *out) {
    int format;
    unsigned long n, after;
    unsigned char *data = nullptr;
    // The True deletes the property once it has been read to its end. In an INCR transfer this
    // deletion is what asks the owner for the next piece.
    if (XGetWindowProperty(dpy, w, prop, 0, LONG_MAX / 4, True, AnyPropertyType, type, &format, &n,
                           &after, &data) != Success)
        return false;
    // Xlib hands out format 32 items as longs, whatever their size: three atoms take 24 bytes
    // where a long has 8.
    out->assign(reinterpret_cast<char *>(data),
                data ? n * (format == 32 ? sizeof(long) : format / 8) : 0);
    if (data) XFree(data);
    return true;
}

bool x_clipboard_get(const std::string &display, std::string *text, int timeout_ms,
                     const char *target, const char *selection) {
    Display *dpy = XOpenDisplay(display.c_str());
    if (!dpy) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    Atom clipboard = XInternAtom(dpy, selection, False);
    Atom wanted = XInternAtom(dpy, target, False);
    Atom incr = XInternAtom(dpy, "INCR", False);
    Atom prop = XInternAtom(dpy, "HARNESS_SELECTION", False);
    XSetWindowAttributes attrs;
    // Selected when the window is created, before the conversion starts, so that no property
    // change of an INCR transfer is missed.
    attrs.event_mask = PropertyChangeMask;
    Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                             CopyFromParent, CWEventMask, &attrs);
    bool ok = false;
    XEvent ev;
    Atom type = None;
    std::string chunk;
    XConvertSelection(dpy, clipboard, wanted, prop, w, CurrentTime);
    XFlush(dpy);
    // A property of None in the answer means that there is no owner or that it refused the target.
    if (next_event(
            dpy, w, &ev, [](const XEvent &e) { return e.type == SelectionNotify; }, deadline) &&
        ev.xselection.property != None && read_property(dpy, w, prop, &type, &chunk)) {
        if (type != incr) {
            *text = chunk;
            ok = true;
        } else {
            // Reading the INCR announcement has deleted it, which starts the transfer. The event
            // for writing the announcement precedes SelectionNotify and was dropped while waiting
            // for that, so the loop sees only the pieces. The deletions made here raise events
            // too, hence the test for PropertyNewValue.
            text->clear();
            while (next_event(
                       dpy, w, &ev,
                       [&](const XEvent &e) {
                           return e.type == PropertyNotify && e.xproperty.atom == prop &&
                                  e.xproperty.state == PropertyNewValue;
                       },
                       deadline) &&
                   read_property(dpy, w, prop, &type, &chunk)) {
                // Only the empty piece makes the result true; after a timeout *text may hold the
                // pieces that came so far.
                if (chunk.empty()) {
                    ok = true;
                    break;
                }
                text->append(chunk);
            }
        }
    }
    XDestroyWindow(dpy, w);
    XCloseDisplay(dpy);
    return ok;
}

bool x_answer_selection_request(Display *dpy, const XSelectionRequestEvent &req,
                                const std::string &text, size_t chunk) {
    Atom targets = XInternAtom(dpy, "TARGETS", False),
         utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    XSelectionEvent n = {};
    n.type = SelectionNotify;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.time = req.time;
    // Stays None for a target not handled below, which tells the requestor of the refusal so that
    // it need not wait for a timeout.
    n.property = None;
    // Old clients may leave the property out; by convention the target's name then serves as the
    // property.
    Atom prop = req.property ? req.property : req.target;
    bool incr = false;
    if (req.target == targets) {
        Atom list[3] = {targets, utf8, XA_STRING};
        XChangeProperty(dpy, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(list), 3);
        n.property = prop;
    } else if (req.target == utf8 || req.target == XA_STRING) {
        // A text of exactly `chunk` bytes still goes out in one property.
        incr = text.size() > chunk;
        if (incr) {
            // This must come before the announcement is written: the requestor may delete it at
            // once, and the caller needs that event to send the first piece.
            XSelectInput(dpy, req.requestor, PropertyChangeMask);
            // The announcement carries the total size, as a long because format 32 data is passed
            // in longs.
            long size = static_cast<long>(text.size());
            XChangeProperty(dpy, req.requestor, prop, XInternAtom(dpy, "INCR", False), 32,
                            PropModeReplace, reinterpret_cast<unsigned char *>(&size), 1);
        } else {
            XChangeProperty(dpy, req.requestor, prop, req.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
        }
        n.property = prop;
    }
    // Sent after the property is written, since the requestor reads it on receiving this event.
    XSendEvent(dpy, req.requestor, False, 0, reinterpret_cast<XEvent *>(&n));
    return incr;
}

namespace {
// Takes over the Display and closes it even when start() fails. Once start() has launched the
// thread, only that thread uses the connection until it is joined; other threads share just the
// atomics stop_ and owner_ and the wake pipe.
class Owner : public XClipboardOwner {
  public:
    // The selection name is kept as a pointer, so it must stay valid until start() has read it.
    Owner(Display *dpy, std::string text, const char *selection)
        : dpy_(dpy), text_(std::move(text)), selection_(selection) {}
    ~Owner() override {
        if (thread_.joinable()) {
            // Set before the byte is written, so that the thread finds it when poll() wakes. The
            // join comes before the pipe and the connection it uses are closed.
            stop_ = true;
            char b = 1;
            (void)!write(wake_[1], &b, 1);
            thread_.join();
        }
        for (int fd : wake_)
            if (fd >= 0) close(fd);
        // Closing the connection destroys the window, and with it the ownership of the selection.
        XCloseDisplay(dpy_);
    }
    bool owner() const override { return owner_; }

    bool start() {
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        clipboard_ = XInternAtom(dpy_, selection_, False);
        utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
        window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, CopyFromParent,
                                InputOnly, CopyFromParent, 0, nullptr);
        XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
        // XSetSelectionOwner reports no failure, so the owner is read back.
        if (XGetSelectionOwner(dpy_, clipboard_) != window_) return false;
        owner_ = true;
        // Started last, when the atoms and the window that the thread relies on are set.
        thread_ = std::thread([this] { run(); });
        return true;
    }

  private:
    // One INCR transfer under way, found again by window and property. `done` means the empty
    // piece has been written and only its deletion is awaited.
    struct Send {
        Window w;
        Atom prop;
        size_t offset;
        bool done;
    };
    static constexpr size_t CHUNK = 64 * 1024;

    void run() {
        while (!stop_) {
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (ev.type == SelectionRequest) {
                    const XSelectionRequestEvent &req = ev.xselectionrequest;
                    if (x_answer_selection_request(dpy_, req, text_, CHUNK))
                        sends_.push_back(
                            {req.requestor, req.property ? req.property : req.target, 0, false});
                } else if (ev.type == SelectionClear) {
                    // The thread keeps running, so transfers already begun are still completed.
                    owner_ = false;
                } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
                    // A deletion asks for the next piece. A text of 150000 bytes goes out as
                    // 65536, 65536, 18928 and 0 bytes; the deletion of the empty piece then
                    // removes the entry.
                    for (auto it = sends_.begin(); it != sends_.end(); ++it) {
                        if (it->w != ev.xproperty.window || it->prop != ev.xproperty.atom) continue;
                        if (it->done) {
                            sends_.erase(it);
                            break;
                        }
                        size_t n = std::min(CHUNK, text_.size() - it->offset);
                        XChangeProperty(
                            dpy_, it->w, it->prop, utf8_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(text_.data() + it->offset),
                            static_cast<int>(n));
                        it->offset += n;
                        it->done = n == 0;
                        break;
                    }
                }
            }
            XFlush(dpy_);
            struct pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            // The wake pipe ends the sleep at once on destruction; the one second limit makes the
            // loop look at stop_ in any case.
            poll(fds, 2, 1000);
        }
    }

    Display *dpy_;
    std::string text_;
    const char *selection_;
    Window window_ = None;
    Atom clipboard_ = None, utf8_ = None;
    std::vector<Send> sends_;
    std::thread thread_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<bool> owner_{false};
};
} // namespace

std::unique_ptr<XClipboardOwner> x_clipboard_set(const std::string &display,
                                                 const std::string &text, const char *selection) {
    Display *dpy = XOpenDisplay(display.c_str());
    if (!dpy) return nullptr;
    auto owner = std::make_unique<Owner>(dpy, text, selection);
    // Dropping the Owner here also closes the connection.
    if (!owner->start()) return nullptr;
    return owner;
}
