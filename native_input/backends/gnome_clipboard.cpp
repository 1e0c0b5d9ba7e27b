// The GNOME clipboard: the clipboard of a mutter remote-desktop session of its own. A thread
// serves the session's bus connection: it answers the compositor's SelectionTransfer requests
// for the text we set (SelectionWrite, the text, SelectionWriteDone) and counts the
// SelectionOwnerChanged signals that say another application took the clipboard. Reading
// another owner's text goes through SelectionRead. sd-bus connections are not thread-safe: the
// thread and the callers take turns under one mutex, and a caller wakes the thread after its
// call, since messages that arrived during a call wait in the connection's queue.
#include "backend.h"
#include "gnome_session.h"

#include <spdlog/spdlog.h>
#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

// Longest wait for another owner's text, per read.
static constexpr int READ_TIMEOUT_MS = 3000;
// How long the clipboard stays ours after mutter took our text: an application reading it
// through mutter drops the transfer when the clipboard changes before it has seen the end (GTK 3
// does), losing the paste.
static constexpr auto READER_GRACE = std::chrono::milliseconds(100);

// Text types we offer, and the ones we read, best first.
static const char *const TEXT_TYPES[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                         "STRING", "TEXT"};

namespace {
struct gnome_clipboard_t {
    gnome_session_t session;
    std::mutex mutex; // the bus and everything below
    std::condition_variable changed;
    ni_owned_t<sd_bus_slot, sd_bus_slot_unref> owner_slot;
    ni_owned_t<sd_bus_slot, sd_bus_slot_unref> transfer_slot;
    ni_wake_t wake; // interrupts the thread's poll
    bool stop = false;
    std::thread thread;
    bool owned = false; // the text we set is the clipboard's
    std::string text;
    long fetches = 0;  // transfers of our text served
    long taken = 0;    // times another application took the clipboard
    long set_mark = 0; // fetches when the last waiting set returned
    std::chrono::steady_clock::time_point quiet_from; // the clipboard may change from then on
    std::vector<std::string> offered;                 // the current owner's types, when another's

    ~gnome_clipboard_t();
};
} // namespace

static void wake_thread(gnome_clipboard_t *c) {
    c->wake.wake();
}

// Writes all of the text to fd; false when the reader went away.
static bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// SelectionTransfer(mime_type, serial): another application asks for our text.
static int on_transfer(sd_bus_message *m, void *data, sd_bus_error *) {
    auto *c = static_cast<gnome_clipboard_t *>(data);
    const char *type = nullptr;
    uint32_t serial = 0;
    if (sd_bus_message_read(m, "su", &type, &serial) < 0) return 0;
    gnome_message_ptr reply;
    bool ok = false;
    int r = sd_bus_call_method(c->session.bus, "org.gnome.Mutter.RemoteDesktop",
                               c->session.path.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                               "SelectionWrite", nullptr, ni_out(reply), "u", serial);
    if (r >= 0) {
        int fd = -1;
        if (sd_bus_message_read(reply.get(), "h", &fd) >= 0 && fd >= 0) {
            int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (own >= 0) {
                ok = write_all(own, c->text);
                close(own);
            }
        }
    }
    gnome_session_call(&c->session, "SelectionWriteDone", "ub", serial, ok ? 1 : 0);
    if (ok) {
        c->fetches++;
        c->quiet_from = std::chrono::steady_clock::now() + READER_GRACE;
        c->changed.notify_all();
    }
    return 0;
}

// SelectionOwnerChanged(options): "session-is-owner" says whether the owner is us,
// "mime-types" what the owner offers.
static int on_owner_changed(sd_bus_message *m, void *data, sd_bus_error *) {
    auto *c = static_cast<gnome_clipboard_t *>(data);
    bool ours = false;
    std::vector<std::string> types;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char *key = nullptr;
            sd_bus_message_read(m, "s", &key);
            if (key && strcmp(key, "session-is-owner") == 0) {
                int b = 0;
                sd_bus_message_read(m, "v", "b", &b);
                ours = b;
            } else if (key && strcmp(key, "mime-types") == 0 &&
                       sd_bus_message_enter_container(m, 'v', "as") > 0) {
                const char *t = nullptr;
                if (sd_bus_message_enter_container(m, 'a', "s") > 0) {
                    while (sd_bus_message_read(m, "s", &t) > 0)
                        types.emplace_back(t);
                    sd_bus_message_exit_container(m);
                }
                sd_bus_message_exit_container(m);
            } else {
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
    }
    if (!ours) {
        c->owned = false;
        c->offered = std::move(types);
        c->taken++;
        c->changed.notify_all();
    }
    return 0;
}

static void serve(gnome_clipboard_t *c) {
    std::unique_lock lock(c->mutex);
    while (!c->stop) {
        while (sd_bus_process(c->session.bus, nullptr) > 0) {
        }
        pollfd fds[2] = {{sd_bus_get_fd(c->session.bus), 0, 0}, {c->wake.poll_fd(), POLLIN, 0}};
        int events = sd_bus_get_events(c->session.bus);
        fds[0].events = static_cast<short>(events > 0 ? events : POLLIN);
        lock.unlock();
        int n = poll(fds, 2, -1);
        lock.lock();
        if (n > 0 && (fds[1].revents & POLLIN)) c->wake.drain();
        if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
            c->stop = true; // the bus is gone: waiters learn it
            c->changed.notify_all();
        }
    }
}

// The thread ends first; the signal matches go before the session's bus they are on.
gnome_clipboard_t::~gnome_clipboard_t() {
    if (thread.joinable()) {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        wake.wake();
        thread.join();
    }
    owner_slot.reset();
    transfer_slot.reset();
    gnome_session_close(&session);
}

static void clipboard_destroy(void *p) {
    delete static_cast<gnome_clipboard_t *>(p);
}

// Subscribes to the session's clipboard signals and enables its clipboard; false when it cannot.
static bool enable_clipboard(gnome_clipboard_t *c) {
    const char *path = c->session.path.c_str();
    const char *iface = "org.gnome.Mutter.RemoteDesktop.Session";
    int r = sd_bus_match_signal(c->session.bus, ni_out(c->owner_slot), nullptr, path, iface,
                                "SelectionOwnerChanged", on_owner_changed, c);
    if (r < 0) return false;
    r = sd_bus_match_signal(c->session.bus, ni_out(c->transfer_slot), nullptr, path, iface,
                            "SelectionTransfer", on_transfer, c);
    if (r < 0) return false;
    return gnome_session_call(&c->session, "EnableClipboard", "a{sv}", 0) == 0;
}

static void *clipboard_create(const char *, const char **error) {
    std::unique_ptr<gnome_clipboard_t> c = ni_make<gnome_clipboard_t>(error);
    if (!c) return nullptr;
    if (!c->wake.open()) {
        *error = "NoPipe";
        return nullptr;
    }
    if (gnome_session_open(&c->session, false, error) != 0) return nullptr;
    if (!enable_clipboard(c.get())) {
        *error = "ClipboardNotEnabled";
        return nullptr;
    }
    c->thread = std::thread(serve, c.get());
    return c.release();
}

// The best text type of the current owner, or the first of ours when it said none.
static std::string read_type(const gnome_clipboard_t *c) {
    for (const char *type : TEXT_TYPES)
        for (const std::string &offered : c->offered)
            if (offered == type) return type;
    return c->offered.empty() ? TEXT_TYPES[0] : "";
}

// Reads until the end of the data or the deadline.
static bool read_all(int fd, std::string *out) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(READ_TIMEOUT_MS);
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(buf, static_cast<size_t>(n));
    }
}

static int clipboard_get(void *p, std::string *out) {
    auto *c = static_cast<gnome_clipboard_t *>(p);
    int fd = -1;
    {
        std::lock_guard lock(c->mutex);
        if (c->owned) {
            *out = c->text;
            return 0;
        }
        std::string type = read_type(c);
        if (type.empty()) return -1;
        gnome_message_ptr reply;
        int r =
            sd_bus_call_method(c->session.bus, "org.gnome.Mutter.RemoteDesktop",
                               c->session.path.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                               "SelectionRead", nullptr, ni_out(reply), "s", type.c_str());
        int received = -1;
        if (r >= 0 && sd_bus_message_read(reply.get(), "h", &received) >= 0 && received >= 0)
            fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
    }
    wake_thread(c);
    if (fd < 0) return -1;
    out->clear();
    bool ok = read_all(fd, out);
    close(fd);
    return ok ? 0 : -1;
}

// Offers the text as the clipboard's; the caller holds the mutex.
// Offers our text; after a transfer of the text before, once its reader has had its time.
static int offer(gnome_clipboard_t *c, std::unique_lock<std::mutex> &lock, const char *utf8) {
    const auto until = c->quiet_from; // later reads do not put it off
    while (!c->stop && std::chrono::steady_clock::now() < until)
        c->changed.wait_until(lock, until);
    gnome_message_ptr owned, reply;
    sd_bus *bus = c->session.bus;
    int r = sd_bus_message_new_method_call(
        bus, ni_out(owned), "org.gnome.Mutter.RemoteDesktop", c->session.path.c_str(),
        "org.gnome.Mutter.RemoteDesktop.Session", "SetSelection");
    sd_bus_message *m = owned.get();
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "mime-types");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
    for (const char *type : TEXT_TYPES)
        if (r >= 0) r = sd_bus_message_append(m, "s", type);
    for (int i = 0; i < 4 && r >= 0; i++)
        r = sd_bus_message_close_container(m);
    if (r >= 0) {
        // the text is in place before a transfer can ask for it
        c->text = utf8;
        r = sd_bus_call(bus, m, 0, nullptr, ni_out(reply));
    }
    if (r < 0) return -1;
    c->owned = true;
    c->offered.clear();
    return 0;
}

static int clipboard_set(void *p, const char *utf8) {
    auto *c = static_cast<gnome_clipboard_t *>(p);
    int r;
    {
        std::unique_lock lock(c->mutex);
        r = offer(c, lock, utf8);
        c->set_mark = c->fetches;
    }
    wake_thread(c);
    return r;
}

// Said once per process, at the first paste.
static std::once_flag NO_PRIMARY_SAID;

// Sets the text (unless it is still ours from the previous call) and waits for a transfer of
// it after the previous call returned.
static int clipboard_wait_fetch(void *p, const char *utf8, int timeout_ms) {
    auto *c = static_cast<gnome_clipboard_t *>(p);
    // mutter's remote desktop reaches the clipboard only: terminals, which paste Shift+Insert
    // from the primary selection and take Ctrl+V as a literal ^V, cannot get a pasted text.
    std::call_once(NO_PRIMARY_SAID, [] {
        if (spdlog::logger *log = ni_logger())
            log->warn("a pasted text reaches no terminal on GNOME: mutter offers no primary "
                      "selection to set, which terminals paste from with Shift+Insert (Ctrl+V "
                      "types ^V there)");
    });
    std::unique_lock lock(c->mutex);
    if (!c->owned || c->text != utf8) {
        if (offer(c, lock, utf8) != 0) return -1;
        c->set_mark = c->fetches;
    }
    long mark = c->set_mark;
    lock.unlock();
    wake_thread(c);
    lock.lock();
    bool fetched = c->changed.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                                       [c, mark] { return c->fetches > mark || c->stop; }) &&
                   c->fetches > mark;
    c->set_mark = c->fetches;
    return fetched ? 0 : 1;
}

static long clipboard_changes(void *p) {
    auto *c = static_cast<gnome_clipboard_t *>(p);
    std::lock_guard lock(c->mutex);
    return c->stop ? -1 : c->taken;
}

static int clipboard_wait_taken(void *p, long count, int timeout_ms) {
    auto *c = static_cast<gnome_clipboard_t *>(p);
    std::unique_lock lock(c->mutex);
    c->changed.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                        [c, count] { return c->taken > count || c->stop; });
    if (c->taken > count) return 0;
    return c->stop ? -1 : 1;
}

extern const ni_clipboard_ops_t NI_GNOME_CLIPBOARD = {
    "gnome",           clipboard_create,
    clipboard_destroy, clipboard_get,
    clipboard_set,     clipboard_wait_fetch,
    clipboard_changes, clipboard_wait_taken,
    nullptr,           nullptr, // the text alone is kept
    nullptr,           nullptr, // no primary selection, no window classes
};
