#include "net/listener.h"

#include "access/access.h"
#include "core/logger.h"
#include "core/unique.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <event2/event.h>
#include <event2/listener.h>
#include <utility>

namespace {
struct guard_t {
    evconnlistener *listener; // null: a free guard
    const char *name;
    zu_event_ptr retry;
    int delay_ms;      // pause after the next failure
    int64_t failed_at; // monotonic ms of the last failure, or -1
    int64_t warned_at; // monotonic ms of the last WARN, or -1
    unsigned failures; // failures since that WARN
};
} // namespace

static constexpr int FIRST_DELAY_MS = 100;
static constexpr int LAST_DELAY_MS = 1000;
static constexpr int64_t WARN_INTERVAL_MS = 10000;
// A failure this long after the previous one starts a new episode with the shortest pause.
static constexpr int64_t CALM_MS = 2 * LAST_DELAY_MS;

// The session listener and the HTTP interface's. Found by listener: libevent calls the error
// callback with the argument of the listener's owner (the accept callback's), not with ours.
static guard_t g_guards[4];

static guard_t *find_guard(evconnlistener *listener) {
    for (guard_t &guard : g_guards)
        if (listener && guard.listener == listener) return &guard;
    return nullptr;
}

static void resume_cb(evutil_socket_t, short, void *arg) {
    auto *guard = static_cast<guard_t *>(arg);
    if (guard->listener) evconnlistener_enable(guard->listener);
}

static bool out_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

static void accept_error_cb(evconnlistener *listener, void *) {
    int error = EVUTIL_SOCKET_ERROR();
    guard_t *guard = find_guard(listener);
    if (!guard) return;
    if (!out_of_resources(error)) {
        // A connection that failed on its own (reset before accept, ...) is the peer's problem.
        LOG_LIMITED(ZU_LOG_DEBUG, nullptr, "Failed to accept a %s connection: %s", guard->name,
                    strerror(error));
        return;
    }
    int64_t now = zu_now_ms();
    if (guard->failed_at < 0 || now - guard->failed_at > CALM_MS) guard->delay_ms = FIRST_DELAY_MS;
    guard->failed_at = now;
    evconnlistener_disable(listener);
    timeval delay = {guard->delay_ms / 1000, (guard->delay_ms % 1000) * 1000};
    evtimer_add(guard->retry.get(), &delay);
    guard->failures++;
    if (guard->warned_at < 0 || now - guard->warned_at >= WARN_INTERVAL_MS) {
        LOG_WARN("Cannot accept %s connections: %s (%u times since the last report); pausing "
                 "for %d ms",
                 guard->name, strerror(error), guard->failures, guard->delay_ms);
        guard->warned_at = now;
        guard->failures = 0;
    }
    guard->delay_ms = guard->delay_ms * 2 > LAST_DELAY_MS ? LAST_DELAY_MS : guard->delay_ms * 2;
}

int zu_listener_guard(evconnlistener *listener, const char *name) {
    if (!listener) return -1;
    guard_t *guard = nullptr;
    for (guard_t &g : g_guards)
        if (!g.listener && !guard) guard = &g;
    if (!guard) return -1;
    zu_event_ptr retry(evtimer_new(evconnlistener_get_base(listener), resume_cb, guard));
    if (!retry) return -1;
    *guard = {listener, name, std::move(retry), FIRST_DELAY_MS, -1, -1, 0};
    evconnlistener_set_error_cb(listener, accept_error_cb);
    return 0;
}

void zu_listener_unguard(evconnlistener *listener) {
    guard_t *guard = find_guard(listener);
    if (!guard) return;
    evconnlistener_set_error_cb(listener, nullptr);
    *guard = {};
}

void zu_listener_free(evconnlistener *listener) {
    if (!listener) return;
    zu_listener_unguard(listener);
    evconnlistener_free(listener);
}
