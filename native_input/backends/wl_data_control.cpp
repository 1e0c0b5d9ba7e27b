// The clipboard of a Wayland compositor through the data-control protocol, which wlroots
// compositors and KWin offer to any client: no window or focus needed.
//
// A serving thread owns the connection: it dispatches the compositor's events, serves our text to
// the clients that read it (without blocking on a slow reader) and runs the calling threads'
// requests as jobs. Our own sources offer a private MIME type beside the text types, so a
// selection carrying it is known as ours: every other new selection counts as a change.
// Setting the text for a paste also sets the primary selection (version 2), whose earlier
// content goes back when the paste is over.
//
// A toolkit reads a selection asynchronously and drops a transfer whose end it has not seen yet
// when the selection changes under it (GTK 3 does): the paste is lost. So once a reader has taken
// all of our text, our selections stay as they are for READER_GRACE after we close its pipe:
// a restore meanwhile is done by the serving thread when that time is over, and a new text waits
// for it.
#include "backend.h"
#include "wl_common.h"

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

static constexpr int READ_TIMEOUT_MS = 3000;
static constexpr auto WRITE_TIMEOUT = std::chrono::seconds(10);
static constexpr auto READER_GRACE = std::chrono::milliseconds(100);
static const char *const TEXT_TYPES[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                         "TEXT", "STRING"};

namespace {
using text_ptr = std::shared_ptr<const std::string>;
using steady = std::chrono::steady_clock;
// A saved content waiting to go back; null inside: the selection had no owner.
using later_t = std::optional<std::shared_ptr<const ni_clip_content_t>>;

// Our text going to one reader.
struct write_t {
    int fd;
    text_ptr text;
    size_t offset;
    std::chrono::steady_clock::time_point start;
    bool counts; // a read of our own text: a fetch once the reader has taken it all
};

struct dc_t {
    ni_owned_t<wl_display, wl_display_disconnect> dpy;
    ni_owned_t<wl_seat, wl_seat_destroy> seat;
    ni_owned_t<zwlr_data_control_manager_v1, zwlr_data_control_manager_v1_destroy> manager;
    uint32_t version = 1;
    ni_owned_t<zwlr_data_control_device_v1, zwlr_data_control_device_v1_destroy> device;
    std::string marker; // the private MIME type of our sources
    std::thread thread;
    ni_wake_t wake;

    // serving thread
    std::map<zwlr_data_control_offer_v1 *, std::vector<std::string>> offers;
    zwlr_data_control_offer_v1 *selection = nullptr;
    zwlr_data_control_offer_v1 *primary = nullptr;
    zwlr_data_control_source_v1 *source = nullptr;         // ours on the clipboard
    zwlr_data_control_source_v1 *primary_source = nullptr; // ours on the primary selection
    std::vector<write_t> writes;
    bool counting = false; // the selection at creation is not a change

    // calling thread
    bool paste_armed = false; // the last set_wait_fetch's text and the fetches when it returned
    std::string paste_text;
    long paste_mark = 0;
    // the primary selection as it was before a paste took it: restore_primary gives it back
    bool primary_saved = false;
    ni_clip_content_t primary_before;

    // shared
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::function<void()>> jobs;
    long jobs_queued = 0, jobs_done = 0;
    bool stop = false;
    bool finished = false; // the connection or the device is gone
    text_ptr own;          // our text while it is the clipboard's
    // another owner's content that we put back, while it is the clipboard's (instead of own)
    std::shared_ptr<const ni_clip_content_t> restored;
    std::shared_ptr<const ni_clip_content_t> restored_primary; // the same for the primary
    // what goes back on each selection once a reader of ours has had its time (READER_GRACE)
    later_t later_clipboard, later_primary;
    steady::time_point later_at;   // when they go back (later reads do not put it off)
    steady::time_point quiet_from; // our selections may change from then on
    long fetches = 0;              // reads of our text
    long changes = 0;              // other clients' new selections

    ~dc_t();
};
} // namespace

static void notify(dc_t *c, const std::function<void()> &update) {
    std::lock_guard<std::mutex> lock(c->mutex);
    update();
    c->changed.notify_all();
}

// ---- events, on the serving thread

static void offer_type(void *data, zwlr_data_control_offer_v1 *offer, const char *type) {
    auto *c = static_cast<dc_t *>(data);
    auto it = c->offers.find(offer);
    if (it != c->offers.end()) it->second.push_back(type);
}
static const zwlr_data_control_offer_v1_listener OFFER = {offer_type};

static void forget_offer(dc_t *c, zwlr_data_control_offer_v1 *offer) {
    if (!offer || offer == c->selection || offer == c->primary) return;
    c->offers.erase(offer);
    zwlr_data_control_offer_v1_destroy(offer);
}

static void device_offer(void *data, zwlr_data_control_device_v1 *,
                         zwlr_data_control_offer_v1 *offer) {
    auto *c = static_cast<dc_t *>(data);
    c->offers[offer] = {};
    zwlr_data_control_offer_v1_add_listener(offer, &OFFER, c);
}

static void device_selection(void *data, zwlr_data_control_device_v1 *,
                             zwlr_data_control_offer_v1 *offer) {
    auto *c = static_cast<dc_t *>(data);
    zwlr_data_control_offer_v1 *old = c->selection;
    c->selection = offer;
    forget_offer(c, old);
    bool ours = false;
    if (offer) {
        const std::vector<std::string> &types = c->offers[offer];
        ours = std::find(types.begin(), types.end(), c->marker) != types.end();
    }
    if (ours || !c->counting) return;
    notify(c, [c] {
        c->changes++;
        c->own.reset();
        c->restored.reset();
        c->later_clipboard.reset(); // the user's new copy stays
    });
}

static void device_primary(void *data, zwlr_data_control_device_v1 *,
                           zwlr_data_control_offer_v1 *offer) {
    auto *c = static_cast<dc_t *>(data);
    zwlr_data_control_offer_v1 *old = c->primary;
    c->primary = offer;
    forget_offer(c, old);
    if (!offer) return;
    const std::vector<std::string> &types = c->offers[offer];
    if (std::find(types.begin(), types.end(), c->marker) == types.end())
        notify(c, [c] { c->later_primary.reset(); }); // the user selected anew
}

static void device_finished(void *data, zwlr_data_control_device_v1 *) {
    auto *c = static_cast<dc_t *>(data);
    notify(c, [c] { c->finished = true; });
}

static const zwlr_data_control_device_v1_listener DEVICE = {device_offer, device_selection,
                                                            device_finished, device_primary};

static void source_send(void *data, zwlr_data_control_source_v1 *source, const char *type,
                        int32_t fd) {
    auto *c = static_cast<dc_t *>(data);
    text_ptr text;
    bool counts = false;
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        text = c->own;
        const ni_clip_content_t *restored = source == c->source ? c->restored.get()
                                            : source == c->primary_source
                                                ? c->restored_primary.get()
                                                : nullptr;
        if (restored) {
            text = nullptr;
            for (const ni_clip_entry_t &e : restored->entries)
                if (e.target == type) text = std::make_shared<const std::string>(e.data);
        } else {
            counts = source == c->source || source == c->primary_source;
        }
    }
    if (!text) {
        close(fd);
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    c->writes.push_back({fd, text, 0, std::chrono::steady_clock::now(), counts});
}

static void source_cancelled(void *data, zwlr_data_control_source_v1 *source) {
    auto *c = static_cast<dc_t *>(data);
    if (source == c->source) c->source = nullptr;
    if (source == c->primary_source) c->primary_source = nullptr;
    zwlr_data_control_source_v1_destroy(source);
}

static const zwlr_data_control_source_v1_listener SOURCE = {source_send, source_cancelled};

// Whether the reader has taken everything written to its pipe (or closed its end).
static bool drained(int fd) {
    pollfd p = {fd, 0, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP))) return true;
    int unread = 0;
    return ioctl(fd, FIONREAD, &unread) != 0 || unread == 0;
}

// Writes what the readers take now; finished, failed and stalled writes are dropped. A read of
// our text counts as a fetch once the reader has taken it all out of the pipe: an application
// that is slow to read still gets it when the clipboard is given back meanwhile (a toolkit drops
// a transfer it has not read when the selection changes under it).
static void serve_writes(dc_t *c) {
    auto now = std::chrono::steady_clock::now();
    for (size_t i = c->writes.size(); i-- > 0;) {
        write_t &w = c->writes[i];
        bool failed = false;
        while (w.offset < w.text->size()) {
            ssize_t n = write(w.fd, w.text->data() + w.offset, w.text->size() - w.offset);
            if (n > 0) {
                w.offset += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            failed = !(n < 0 && errno == EAGAIN);
            break;
        }
        bool taken = w.offset == w.text->size() && drained(w.fd);
        if (taken || failed || now - w.start > WRITE_TIMEOUT) {
            close(w.fd);
            if (w.counts && !failed)
                notify(c, [c] {
                    c->fetches++;
                    c->quiet_from = steady::now() + READER_GRACE;
                });
            c->writes.erase(c->writes.begin() + static_cast<long>(i));
        }
    }
    // A reader that closed early raised SIGPIPE for this thread, which blocks it: take it.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
}

static void put_back_later(dc_t *c);

// How long the serving thread may sleep before a saved content is due to go back; -1 none.
static int later_due_ms(dc_t *c) {
    std::lock_guard<std::mutex> lock(c->mutex);
    if (!c->later_clipboard && !c->later_primary) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(c->later_at - steady::now());
    return static_cast<int>(std::max<long>(left.count(), 0));
}

static void serve_loop(dc_t *c) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    while (true) {
        std::vector<std::function<void()>> jobs;
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            if (c->stop || c->finished) break;
            jobs.swap(c->jobs);
        }
        for (auto &job : jobs)
            job();
        if (!jobs.empty())
            notify(c, [c, n = jobs.size()] { c->jobs_done += static_cast<long>(n); });
        put_back_later(c);
        while (wl_display_prepare_read(c->dpy.get()) != 0)
            wl_display_dispatch_pending(c->dpy.get());
        if (wl_display_flush(c->dpy.get()) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(c->dpy.get());
            break;
        }
        std::vector<pollfd> fds = {{wl_display_get_fd(c->dpy.get()), POLLIN, 0},
                                   {c->wake.poll_fd(), POLLIN, 0}};
        // A write that is all in its pipe waits for the reader to take it: looked at again soon.
        bool draining = false;
        for (const write_t &w : c->writes) {
            fds.push_back({w.fd, static_cast<short>(w.offset < w.text->size() ? POLLOUT : 0), 0});
            draining = draining || w.offset == w.text->size();
        }
        int timeout = c->writes.empty() ? -1 : draining ? 5 : 1000;
        int due = later_due_ms(c);
        if (due >= 0 && (timeout < 0 || due < timeout)) timeout = due;
        poll(fds.data(), fds.size(), timeout);
        if (fds[0].revents & POLLIN) {
            if (wl_display_read_events(c->dpy.get()) < 0) break;
        } else {
            wl_display_cancel_read(c->dpy.get());
        }
        if (wl_display_dispatch_pending(c->dpy.get()) < 0) break;
        if (fds[1].revents & POLLIN) c->wake.drain();
        if (!c->writes.empty()) serve_writes(c);
    }
    for (const write_t &w : c->writes)
        close(w.fd);
    c->writes.clear();
    notify(c, [c] {
        c->finished = true;
        c->own.reset();
    });
}

// Runs job on the serving thread and waits for it; false when the thread has ended.
static bool run_job(dc_t *c, std::function<void()> job) {
    std::unique_lock<std::mutex> lock(c->mutex);
    if (c->finished) return false;
    c->jobs.push_back(std::move(job));
    long ticket = ++c->jobs_queued;
    lock.unlock();
    c->wake.wake();
    lock.lock();
    c->changed.wait(lock, [&] { return c->jobs_done >= ticket || c->finished; });
    return c->jobs_done >= ticket;
}

// ---- operations, on the calling thread

// The serving thread ends first. The compositor drops what the connection held; our side of
// each object is freed here: offers and sources, whose lives follow the compositor's events,
// then the members, the connection last.
dc_t::~dc_t() {
    if (thread.joinable()) {
        notify(this, [this] { stop = true; });
        wake.wake();
        thread.join();
    }
    for (auto &offer : offers)
        zwlr_data_control_offer_v1_destroy(offer.first);
    if (source) zwlr_data_control_source_v1_destroy(source);
    if (primary_source) zwlr_data_control_source_v1_destroy(primary_source);
}

static void dc_destroy(void *p) {
    delete static_cast<dc_t *>(p);
}

static void *dc_create(const char *, const char **error) {
    std::unique_ptr<dc_t> c = ni_make<dc_t>(error);
    if (!c) return nullptr;
    c->dpy.reset(ni_wl_connect(error));
    if (!c->dpy.get()) return nullptr;
    std::vector<ni_wl_global_t> globals = ni_wl_globals(c->dpy.get());
    const ni_wl_global_t *seat = ni_wl_find(globals, wl_seat_interface.name);
    const ni_wl_global_t *manager =
        ni_wl_find(globals, zwlr_data_control_manager_v1_interface.name);
    if (!manager || !seat) {
        *error = manager ? "NoSeat" : "NoDataControl";
        return nullptr;
    }
    wl_registry *registry = wl_display_get_registry(c->dpy.get());
    c->seat.reset(static_cast<wl_seat *>(ni_wl_bind(registry, *seat, &wl_seat_interface, 1)));
    c->manager.reset(static_cast<zwlr_data_control_manager_v1 *>(
        ni_wl_bind(registry, *manager, &zwlr_data_control_manager_v1_interface, 2)));
    c->version = std::min(manager->version, 2u);
    wl_registry_destroy(registry);
    c->marker = "application/x-zu-clipboard-" + std::to_string(getpid()) + "-" +
                std::to_string(reinterpret_cast<uintptr_t>(c.get()));
    c->device.reset(zwlr_data_control_manager_v1_get_data_device(c->manager.get(), c->seat.get()));
    zwlr_data_control_device_v1_add_listener(c->device.get(), &DEVICE, c.get());
    wl_display_roundtrip(c->dpy.get()); // the current selection arrives, not counted
    c->counting = true;
    if (wl_display_get_error(c->dpy.get()) || c->finished || !c->wake.open()) {
        *error = "DataControlFailed";
        return nullptr;
    }
    c->thread = std::thread(serve_loop, c.get());
    return c.release();
}

static zwlr_data_control_source_v1 *make_source(dc_t *c) {
    zwlr_data_control_source_v1 *source =
        zwlr_data_control_manager_v1_create_data_source(c->manager.get());
    zwlr_data_control_source_v1_add_listener(source, &SOURCE, c);
    for (const char *type : TEXT_TYPES)
        zwlr_data_control_source_v1_offer(source, type);
    zwlr_data_control_source_v1_offer(source, c->marker.c_str());
    return source;
}

// Puts text on the clipboard, and with `primary` on the primary selection too; *mark gets the
// fetch count after.
static int set_text(dc_t *c, const char *utf8, bool primary, long *mark) {
    auto text = std::make_shared<const std::string>(utf8);
    {
        std::unique_lock<std::mutex> lock(c->mutex);
        const steady::time_point until = c->quiet_from; // later reads do not put it off
        while (!c->finished && steady::now() < until)
            c->changed.wait_until(lock, until);
    }
    bool ok = run_job(c, [c, text, primary] {
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            c->own = text;
            c->restored.reset();
            c->later_clipboard.reset();
            if (primary) {
                c->restored_primary.reset();
                c->later_primary.reset();
            }
        }
        // The old sources get their cancel when the new ones take over.
        c->source = make_source(c);
        zwlr_data_control_device_v1_set_selection(c->device.get(), c->source);
        if (primary && c->version >= 2) {
            c->primary_source = make_source(c);
            zwlr_data_control_device_v1_set_primary_selection(c->device.get(), c->primary_source);
        }
        wl_display_roundtrip(c->dpy.get());
    });
    std::lock_guard<std::mutex> lock(c->mutex);
    if (mark) *mark = c->fetches;
    return ok && c->own == text && !c->finished ? 0 : -1;
}

// Reads the current selection (with `primary` the primary selection) as the first of `types`
// its offer has; false when it has none of them or the owner does not give it within the time.
static bool read_offer(dc_t *c, bool primary, const std::vector<std::string> &types,
                       std::string *out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    bool asked = false;
    run_job(c, [c, primary, &asked, &types, fds] {
        zwlr_data_control_offer_v1 *offer = primary ? c->primary : c->selection;
        if (!offer) return;
        const std::vector<std::string> &offered = c->offers[offer];
        for (const std::string &want : types) {
            if (std::find(offered.begin(), offered.end(), want) == offered.end()) continue;
            zwlr_data_control_offer_v1_receive(offer, want.c_str(), fds[1]);
            wl_display_flush(c->dpy.get());
            asked = true;
            return;
        }
    });
    close(fds[1]);
    out->clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(READ_TIMEOUT_MS);
    bool done = false;
    while (asked && !done) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd fd = {fds[0], POLLIN, 0};
        if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) break;
        char buf[65536];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0)
            out->append(buf, static_cast<size_t>(n));
        else if (n == 0)
            done = true;
        else if (errno != EINTR)
            break;
    }
    close(fds[0]);
    return done;
}

static int dc_get(void *p, std::string *out) {
    auto *c = static_cast<dc_t *>(p);
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        if (c->finished) return -1;
        if (c->later_clipboard) { // the user's, about to go back
            if (!*c->later_clipboard) return -1;
            for (const char *type : TEXT_TYPES)
                for (const ni_clip_entry_t &e : (*c->later_clipboard)->entries)
                    if (e.target == type) {
                        *out = e.data;
                        return 0;
                    }
            return -1;
        }
        if (c->own) {
            *out = *c->own;
            return 0;
        }
    }
    return read_offer(c, false,
                      std::vector<std::string>(std::begin(TEXT_TYPES), std::end(TEXT_TYPES)), out)
               ? 0
               : -1;
}

// The MIME types a selection offers now, as the compositor has it after a round trip (a change
// it announced is seen); *ours: the offer is of one of our sources. False when the thread ended.
static bool offered_types(dc_t *c, bool primary, std::vector<std::string> *types, bool *ours) {
    types->clear();
    *ours = false;
    return run_job(c, [c, primary, types, ours] {
        wl_display_roundtrip(c->dpy.get());
        zwlr_data_control_offer_v1 *offer = primary ? c->primary : c->selection;
        if (!offer) return;
        *types = c->offers[offer];
        *ours = std::find(types->begin(), types->end(), c->marker) != types->end();
    });
}

// Every MIME type of `types` but our sources' own mark, read from a selection's owner with the
// bytes it gives for each; what it does not give within the time is left out.
static void read_content(dc_t *c, bool primary, const std::vector<std::string> &types,
                         ni_clip_content_t *out) {
    for (const std::string &type : types) {
        if (type == c->marker) continue;
        std::string data;
        if (read_offer(c, primary, {type}, &data))
            out->entries.push_back({type, "", 8, std::move(data)});
    }
}

// A source of ours offering a saved content under every MIME type it had; serving thread.
static zwlr_data_control_source_v1 *content_source(dc_t *c, const ni_clip_content_t &content) {
    zwlr_data_control_source_v1 *source =
        zwlr_data_control_manager_v1_create_data_source(c->manager.get());
    zwlr_data_control_source_v1_add_listener(source, &SOURCE, c);
    for (const ni_clip_entry_t &e : content.entries)
        zwlr_data_control_source_v1_offer(source, e.target.c_str());
    zwlr_data_control_source_v1_offer(source, c->marker.c_str());
    return source;
}

// ---- putting saved contents back, on the serving thread

// Offers a saved content on the clipboard again, or gives the clipboard up when it had no owner.
static void put_back_clipboard(dc_t *c, const std::shared_ptr<const ni_clip_content_t> &saved) {
    bool empty = !saved || saved->entries.empty();
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->own.reset();
        c->restored = empty ? nullptr : saved;
    }
    if (empty) {
        zwlr_data_control_device_v1_set_selection(c->device.get(), nullptr);
    } else {
        c->source = content_source(c, *saved);
        zwlr_data_control_device_v1_set_selection(c->device.get(), c->source);
    }
}

// The same for the primary selection; one that had no owner is given up only while it is ours
// (another client may have taken it since).
static void put_back_primary(dc_t *c, const std::shared_ptr<const ni_clip_content_t> &saved) {
    bool empty = !saved || saved->entries.empty();
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->restored_primary = empty ? nullptr : saved;
    }
    if (!empty) {
        c->primary_source = content_source(c, *saved);
        zwlr_data_control_device_v1_set_primary_selection(c->device.get(), c->primary_source);
    } else if (c->primary) {
        const std::vector<std::string> &types = c->offers[c->primary];
        if (std::find(types.begin(), types.end(), c->marker) != types.end())
            zwlr_data_control_device_v1_set_primary_selection(c->device.get(), nullptr);
    }
}

// Puts back what waits to go back, once the readers of our text have had their time.
static void put_back_later(dc_t *c) {
    later_t clipboard, primary;
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        if (steady::now() < c->later_at) return;
        clipboard.swap(c->later_clipboard);
        primary.swap(c->later_primary);
    }
    if (clipboard) put_back_clipboard(c, *clipboard);
    if (primary) put_back_primary(c, *primary);
    if (clipboard || primary) wl_display_roundtrip(c->dpy.get());
}

// ---- operations, on the calling thread (continued)

// Has a saved content go back on a selection: now, or when the readers of our text have had
// their time.
static bool put_back(dc_t *c, bool primary, std::shared_ptr<const ni_clip_content_t> saved) {
    return run_job(c, [c, primary, saved] {
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            (primary ? c->later_primary : c->later_clipboard) = saved;
            c->later_at = c->quiet_from;
        }
        put_back_later(c);
    });
}

// Gives the primary selection back what it held before a paste took it, if a paste did: that
// content, or none when it had none (unless another client has taken it since).
static void restore_primary(dc_t *c) {
    if (!c->primary_saved) return;
    c->primary_saved = false;
    auto saved = std::make_shared<const ni_clip_content_t>(std::move(c->primary_before));
    c->primary_before = {};
    put_back(c, true, saved);
}

static int dc_set(void *p, const char *utf8) {
    auto *c = static_cast<dc_t *>(p);
    c->paste_armed = false;
    restore_primary(c);
    return set_text(c, utf8, false, nullptr);
}

// Every MIME type the clipboard's owner offers, with the bytes it gives for each; what it does
// not give within the time is left out.
static int dc_save(void *p, ni_clip_content_t *out) {
    auto *c = static_cast<dc_t *>(p);
    out->entries.clear();
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        if (c->later_clipboard) { // the user's, about to go back
            if (*c->later_clipboard) *out = **c->later_clipboard;
            return 0;
        }
    }
    std::vector<std::string> types;
    bool ours = false;
    if (!offered_types(c, false, &types, &ours)) return -1;
    if (ours) { // what we serve, as we hold it
        std::lock_guard<std::mutex> lock(c->mutex);
        if (c->own) {
            for (const char *type : TEXT_TYPES)
                out->entries.push_back({type, "", 8, *c->own});
            return 0;
        }
        if (c->restored) {
            *out = *c->restored;
            return 0;
        }
    }
    read_content(c, false, types, out);
    return 0;
}

// Offers a saved content again under every MIME type it had, or clears the clipboard when it
// had no owner: at once, or once the readers of our text have had their time.
static int dc_restore(void *p, const ni_clip_content_t &content) {
    auto *c = static_cast<dc_t *>(p);
    c->paste_armed = false;
    bool ok = put_back(c, false, std::make_shared<const ni_clip_content_t>(content));
    restore_primary(c);
    std::lock_guard<std::mutex> lock(c->mutex);
    return ok && !c->finished ? 0 : -1;
}

// Waits until our text has been read more than `mark` times.
static bool wait_fetch(dc_t *c, long mark, int timeout_ms, long *now) {
    std::unique_lock<std::mutex> lock(c->mutex);
    bool fetched = c->changed.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                                       [&] { return c->fetches > mark || c->finished; }) &&
                   c->fetches > mark;
    *now = c->fetches;
    return fetched;
}

static int dc_set_wait_fetch(void *p, const char *utf8, int timeout_ms) {
    auto *c = static_cast<dc_t *>(p);
    long now = 0;
    bool still_ours = false;
    if (c->paste_armed && c->paste_text == utf8) {
        std::lock_guard<std::mutex> lock(c->mutex);
        still_ours = c->own && *c->own == utf8;
    }
    if (still_ours) {
        // the paste keys went out since the text was set: wait for their read
        bool fetched = wait_fetch(c, c->paste_mark, timeout_ms, &now);
        c->paste_armed = false;
        restore_primary(c);
        return fetched ? 0 : 1;
    }
    if (c->version >= 2 && !c->primary_saved) {
        c->primary_before = {};
        later_t later; // the user's, about to go back after the paste before
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            later.swap(c->later_primary);
        }
        std::vector<std::string> types;
        bool ours = false;
        if (later) {
            if (*later) c->primary_before = **later;
        } else if (offered_types(c, true, &types, &ours)) {
            read_content(c, true, types, &c->primary_before);
        }
        c->primary_saved = true;
    }
    long mark = 0;
    if (set_text(c, utf8, true, &mark) != 0) return -1;
    bool fetched = wait_fetch(c, mark, timeout_ms, &now);
    c->paste_armed = !fetched;
    c->paste_text = utf8;
    c->paste_mark = now;
    return fetched ? 0 : 1;
}

static long dc_change_count(void *p) {
    auto *c = static_cast<dc_t *>(p);
    std::lock_guard<std::mutex> lock(c->mutex);
    return c->finished ? -1 : c->changes;
}

static int dc_wait_change(void *p, long count, int timeout_ms) {
    auto *c = static_cast<dc_t *>(p);
    std::unique_lock<std::mutex> lock(c->mutex);
    c->changed.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                        [&] { return c->changes > count || c->finished; });
    if (c->changes > count) return 0;
    return c->finished ? -1 : 1;
}

extern const ni_clipboard_ops_t NI_DATA_CONTROL_CLIPBOARD = {
    "data-control",  dc_create,      dc_destroy, dc_get,     dc_set,  dc_set_wait_fetch,
    dc_change_count, dc_wait_change, dc_save,    dc_restore, nullptr, nullptr,
};
