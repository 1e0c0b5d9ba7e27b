// A test window that behaves like a slow text editor, for the copy and paste paths.
#pragma once

#include <gtest/gtest.h> // before the X headers, whose macros clash with it

#include "harness/x_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// A window that behaves like a slow text editor: it holds the input focus and a text; Ctrl+A
// selects the text, Ctrl+Insert with a selection copies it (puts it on CLIPBOARD) after
// copy_delay_ms, or never when that is negative; Ctrl+V pastes from CLIPBOARD and Shift+Insert
// from PRIMARY, each fetched paste_delay_ms after the key; a click drops the selection.
class Editor {
  public:
    // One key event as the window saw it: type is KeyPress or KeyRelease, keysym the unshifted
    // symbol, and state the modifiers held just before the event, so a press of Control itself
    // does not carry ControlMask.
    struct Key {
        int type;
        unsigned long keysym;
        unsigned state;
    };

    // Sets up the window step by step and returns early on failure, which leaves ok_ false and no
    // thread running. The events are awaited here, on the caller's thread, because the event loop
    // starts only at the end.
    Editor(const std::string &display, std::string text, int copy_delay_ms = 0,
           int paste_delay_ms = 0, int key_delay_ms = 0)
        : text_(std::move(text)), copy_delay_(copy_delay_ms), paste_delay_(paste_delay_ms),
          key_delay_(key_delay_ms) {
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) return;
        int screen = DefaultScreen(dpy_);
        XSetWindowAttributes attrs;
        // Keeps a window manager from placing or decorating the window, so it covers the screen
        // from (0, 0).
        attrs.override_redirect = True;
        attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                           StructureNotifyMask | FocusChangeMask;
        window_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), 0, 0, DisplayWidth(dpy_, screen),
                                DisplayHeight(dpy_, screen), 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
        clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
        utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
        property_ = XInternAtom(dpy_, "EDITOR_PASTE", False);
        XMapRaised(dpy_, window_);
        XEvent ev;
        // X refuses the focus to a window that is not viewable, so the map has to be confirmed
        // first.
        if (!wait_for(MapNotify, &ev)) return;
        XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
        if (!wait_for(FocusIn, &ev)) return;
        XSync(dpy_, False);
        ok_ = true;
        // From here on only this thread uses the connection, until the destructor has joined it.
        thread_ = std::thread([this] { run(); });
    }

    ~Editor() {
        if (thread_.joinable()) {
            // stop_ is set before the byte is written, so the loop sees it when the pipe wakes its
            // poll; otherwise the join could wait out the poll timeout. The display closes only
            // after the join, since the thread uses it.
            stop_ = true;
            char b = 1;
            (void)!write(wake_[1], &b, 1);
            thread_.join();
        }
        if (dpy_) XCloseDisplay(dpy_);
        for (int fd : wake_)
            if (fd >= 0) close(fd);
    }

    bool ok() const { return ok_; }
    std::vector<Key> keys() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return keys_;
    }
    // What the pastes received, in order.
    std::vector<std::string> pasted() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pasted_;
    }
    // Waits until n pastes have arrived; false after timeout_ms.
    bool wait_pasted(size_t n, int timeout_ms = 5000) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // pasted() takes the lock anew on each pass, so it is free during the sleep and the event
        // thread can add its paste.
        while (pasted().size() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    int clicks() const { return clicks_; }
    // What the key presses without Control typed (Latin-1 characters only).
    std::string typed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return typed_;
    }

  private:
    using clock = std::chrono::steady_clock;

    bool wait_for(int type, XEvent *ev) {
        auto deadline = clock::now() + std::chrono::seconds(5);
        while (clock::now() < deadline) {
            // Takes only the matching event off the queue and leaves the others for run(). It also
            // flushes pending requests when it finds none, so the server gets to see the map or
            // focus request.
            if (XCheckTypedWindowEvent(dpy_, window_, type, ev)) return true;
            pollfd p = {ConnectionNumber(dpy_), POLLIN, 0};
            poll(&p, 1, 20);
        }
        return false;
    }

    void on_key(XKeyEvent &key, int type) {
        KeySym sym = XLookupKeysym(&key, 0);
        // Sleeps on the event thread on purpose: selection requests, due copies and later keys
        // wait as well, as in a busy program.
        if (key_delay_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(key_delay_));
        char buf[32];
        // Releases and keys with Control yield no text, so n is 0 and the append below adds
        // nothing.
        int n = type == KeyPress && !(key.state & ControlMask)
                    ? XLookupString(&key, buf, sizeof buf, nullptr, nullptr)
                    : 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            keys_.push_back({type, sym, key.state});
            typed_.append(buf, static_cast<size_t>(std::max(n, 0)));
        }
        if (type != KeyPress) return;
        auto later = [](int ms) { return clock::now() + std::chrono::milliseconds(ms); };
        // This comes before the Control test because Shift+Insert needs no Control. fetch_ holds a
        // single pending paste: another paste key before it is due replaces it and restarts the
        // delay.
        if ((key.state & ShiftMask) && sym == XK_Insert) fetch_ = {XA_PRIMARY, later(paste_delay_)};
        if (!(key.state & ControlMask)) return;
        if (sym == XK_a) selected_ = true;
        // Only schedules the copy; run_due takes the ownership later. Clicking after this point
        // drops the selection but not the scheduled copy.
        if (sym == XK_Insert && selected_ && copy_delay_ >= 0) copy_at_ = later(copy_delay_);
        if (sym == XK_v) fetch_ = {clipboard_, later(paste_delay_)};
    }

    void on_paste(const XSelectionEvent &e) {
        std::string text;
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char *data = nullptr;
        // A property of None means the conversion failed. An empty string is still recorded then,
        // so wait_pasted counts failed pastes too. The read takes up to 1 << 20 units of 4 bytes,
        // and True deletes the property once it is read to the end.
        if (e.property != None &&
            XGetWindowProperty(dpy_, window_, property_, 0, 1 << 20, True, AnyPropertyType, &type,
                               &format, &n, &after, &data) == Success &&
            data)
            text.assign(reinterpret_cast<char *>(data), n);
        if (data) XFree(data);
        std::lock_guard<std::mutex> lock(mutex_);
        pasted_.push_back(text);
    }

    // Runs the copy and the fetch whose time has come; the poll timeout until the next one.
    int run_due() {
        auto now = clock::now();
        int wait = 1000;
        auto due = [&](clock::time_point &at) {
            // The default time point stands for "nothing scheduled".
            if (at == clock::time_point()) return false;
            if (at <= now) {
                // Cleared before the caller acts, so each scheduled action runs once.
                at = {};
                return true;
            }
            // The cast drops the fraction, so 1 is added: with 0.4 ms left the poll waits 1 ms
            // instead of spinning on 0, and with 7.6 ms left it waits 8.
            wait = std::min<int>(
                wait, std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1);
            return false;
        };
        if (due(copy_at_)) {
            // The text is in place before the ownership is requested, so whoever asks for
            // CLIPBOARD afterwards gets it.
            clip_ = text_;
            XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
        }
        // Only sends the request; the answer arrives as SelectionNotify and goes to on_paste.
        // Waiting for it here would block when this window owns the selection itself, because the
        // same loop must answer the SelectionRequest.
        if (due(fetch_.at))
            XConvertSelection(dpy_, fetch_.selection, utf8_, property_, window_, CurrentTime);
        return wait;
    }

    void run() {
        while (!stop_) {
            // Xlib may already hold events it has read from the socket, which poll would not
            // report, so the queue is emptied before waiting.
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (ev.type == KeyPress || ev.type == KeyRelease) on_key(ev.xkey, ev.type);
                if (ev.type == ButtonPress) {
                    selected_ = false;
                    clicks_++;
                }
                // Keeps keysym lookups right after a client has changed the keyboard mapping.
                if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
                if (ev.type == SelectionRequest)
                    x_answer_selection_request(dpy_, ev.xselectionrequest, clip_);
                if (ev.type == SelectionNotify) on_paste(ev.xselection);
            }
            int wait = run_due();
            // Requests made in run_due may still sit in Xlib's buffer; without the flush, poll
            // could wait for an answer to something never sent.
            XFlush(dpy_);
            pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            poll(fds, 2, wait);
        }
    }

    Display *dpy_ = nullptr;
    Window window_ = None;
    Atom clipboard_ = None, utf8_ = None, property_ = None;
    std::string text_;
    // The text served to other clients, set when a copy falls due. Like the schedule and
    // selected_, it belongs to the event thread and needs no lock.
    std::string clip_;
    int copy_delay_, paste_delay_, key_delay_;
    clock::time_point copy_at_{};
    struct {
        Atom selection = None;
        clock::time_point at{};
    } fetch_;
    bool selected_ = false;
    bool ok_ = false;
    // Atomic because tests read it while the event thread counts.
    std::atomic<int> clicks_{0};
    std::atomic<bool> stop_{false};
    int wake_[2] = {-1, -1};
    std::thread thread_;
    // Guards keys_, pasted_ and typed_, which the event thread fills and the test thread reads;
    // mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::vector<Key> keys_;
    std::vector<std::string> pasted_;
    std::string typed_;
};
