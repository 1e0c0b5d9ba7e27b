/*
 * Opens a full-screen X window and turns the input it receives into a list that tests can query
 * and wait on. The constructor maps and focuses the window, then hands the X connection to a
 * thread that translates events and appends them. That list and the stop flag are shared between
 * threads under one mutex, and a condition variable wakes waiters after each append. A pipe wakes
 * the thread from its poll so that the destructor can join it.
 */
#include "harness/recorder.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

// Only one thread at a time uses these: the constructor until it starts the thread, then the
// thread, then the destructor after the join.
struct Recorder::impl {
    Display *dpy = nullptr;
    Window window = None;
    XIM im = nullptr;
    XIC ic = nullptr;
};

int count_of(const std::vector<RecordedEvent> &events, int type) {
    int n = 0;
    for (const RecordedEvent &e : events)
        n += e.type == type;
    return n;
}

// Appends one code point as one to four UTF-8 bytes. For example 0x20AC takes the three-byte
// branch and gives E2 82 AC.
static void append_utf8(std::string *out, uint32_t cp) {
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Waits for an event of the type on the window, up to 5 s.
static bool wait_for(Display *dpy, Window w, int type, XEvent *ev) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // Takes a matching event out of Xlib's queue and leaves the others there. When none is
        // found it also flushes pending requests, so a map request just made does reach the
        // server.
        if (XCheckTypedWindowEvent(dpy, w, type, ev)) return true;
        struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
        poll(&p, 1, 20);
    }
    return false;
}

// Each early return leaves ok_ false and the thread unstarted; the destructor copes with whatever
// was opened by then.
Recorder::Recorder(const std::string &display) : x_(new impl) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    x_->dpy = XOpenDisplay(display.c_str());
    if (!x_->dpy) return;
    Display *dpy = x_->dpy;
    int screen = DefaultScreen(dpy);
    XSetWindowAttributes attrs;
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(dpy, screen);
    // StructureNotifyMask and FocusChangeMask serve the two waits below; run() drops the events
    // they bring.
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                       PointerMotionMask | StructureNotifyMask | FocusChangeMask;
    x_->window =
        XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, DisplayWidth(dpy, screen),
                      DisplayHeight(dpy, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XMapRaised(dpy, x_->window);
    XEvent ev;
    // The focus can only go to a viewable window: setting it before the map has taken effect would
    // be an X error.
    if (!wait_for(dpy, x_->window, MapNotify, &ev)) return;
    XSetInputFocus(dpy, x_->window, RevertToParent, CurrentTime);
    if (!wait_for(dpy, x_->window, FocusIn, &ev)) return;
    // Load Xlib's keyboard map now: loaded lazily at the first key, it can miss a mapping change
    // made while it loads, and keys on re-bound keycodes would then read as NoSymbol.
    XKeysymToKeycode(dpy, XK_space);
    XSetLocaleModifiers("");
    x_->im = XOpenIM(dpy, nullptr, nullptr, nullptr);
    if (x_->im)
        x_->ic = XCreateIC(x_->im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing,
                           XNClientWindow, x_->window, XNFocusWindow, x_->window, nullptr);
    XSync(dpy, False);
    ok_ = true;
    thread_ = std::thread(&Recorder::run, this);
}

Recorder::~Recorder() {
    if (thread_.joinable()) {
        {
            // The flag is set before the byte is written, so the woken thread finds it set. If the
            // thread is not polling yet, the byte stays in the pipe and the next poll returns at
            // once.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        char b = 1;
        (void)!write(wake_[1], &b, 1);
        thread_.join();
    }
    // The input context goes before its input method, and both before the connection they use.
    if (x_->ic) XDestroyIC(x_->ic);
    if (x_->im) XCloseIM(x_->im);
    if (x_->dpy) XCloseDisplay(x_->dpy);
    delete x_;
    for (int fd : wake_)
        if (fd >= 0) close(fd);
}

void Recorder::run() {
    Display *dpy = x_->dpy;
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
        }
        // Xlib may already have read events into its own queue, where poll() on the socket would
        // not show them. The queue is therefore emptied before each poll.
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == MappingNotify) {
                // Drops Xlib's stale keyboard tables, so that later lookups use the new mapping.
                XRefreshKeyboardMapping(&ev.xmapping);
                continue;
            }
            RecordedEvent r;
            r.type = ev.type;
            if (ev.type == KeyPress || ev.type == KeyRelease) {
                r.keycode = ev.xkey.keycode;
                r.state = ev.xkey.state;
                r.x = ev.xkey.x_root;
                r.y = ev.xkey.y_root;
                char buf[64];
                KeySym sym = NoSymbol;
                int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
                // The input method is asked about presses only, as Xutf8LookupString is undefined
                // for releases. With any status other than the two accepted below, the text stays
                // empty.
                if (ev.type == KeyPress && x_->ic) {
                    char utf8[64];
                    KeySym ignored;
                    Status status;
                    int m =
                        Xutf8LookupString(x_->ic, &ev.xkey, utf8, sizeof utf8, &ignored, &status);
                    if ((status == XLookupChars || status == XLookupBoth) && m > 0)
                        r.text.assign(utf8, static_cast<size_t>(m));
                } else if (ev.type == KeyPress) {
                    // These keysyms are a code point plus 0x01000000: 0x010020AC masked with
                    // 0xFFFFFF gives 0x20AC.
                    if (sym >= 0x01000100 && sym <= 0x0110FFFF) {
                        append_utf8(&r.text, static_cast<uint32_t>(sym & 0xFFFFFF));
                    } else {
                        // XLookupString gives Latin-1 bytes, each equal to its code point: E9
                        // becomes C3 A9.
                        for (int i = 0; i < n; i++)
                            append_utf8(&r.text, static_cast<unsigned char>(buf[i]));
                    }
                }
                r.keysym = sym;
            } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
                r.button = ev.xbutton.button;
                r.state = ev.xbutton.state;
                r.x = ev.xbutton.x_root;
                r.y = ev.xbutton.y_root;
            } else if (ev.type == MotionNotify) {
                r.state = ev.xmotion.state;
                r.x = ev.xmotion.x_root;
                r.y = ev.xmotion.y_root;
            } else {
                continue;
            }
            // Locked only for the append, so translating an event never holds up a reader.
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(std::move(r));
            changed_.notify_all();
        }
        struct pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        poll(fds, 2, -1);
    }
}

std::vector<RecordedEvent> Recorder::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<RecordedEvent> Recorder::events_of(int type) const {
    std::vector<RecordedEvent> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const RecordedEvent &e : events_)
        if (e.type == type) out.push_back(e);
    return out;
}

std::string Recorder::typed_text() const {
    std::string out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const RecordedEvent &e : events_)
        if (e.type == KeyPress) out += e.text;
    return out;
}

// Does not wake waiters. Input still on its way is recorded after the clear, so let it settle with
// wait_quiet() first.
void Recorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

// The predicate is tested at once, so events already recorded count, and again after each wake-up.
// It runs with the mutex held: calling events() or another locking method of this recorder from it
// would deadlock.
bool Recorder::wait_until(const std::function<bool(const std::vector<RecordedEvent> &)> &pred,
                          int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return pred(events_); });
}

// Compares the number of events before and after each wait; a new one starts another quiet period.
// The deadline is checked only between waits: with the defaults, a wait begun at 2950 ms can last
// until 3050 ms.
void Recorder::wait_quiet(int quiet_ms, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mutex_);
    size_t seen = events_.size();
    while (std::chrono::steady_clock::now() < deadline) {
        changed_.wait_for(lock, std::chrono::milliseconds(quiet_ms));
        if (events_.size() == seen) return;
        seen = events_.size();
    }
}
