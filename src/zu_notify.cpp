#include "zu_notify.h"

#include "zu_logger.h"
#include "zu_unique.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <event2/event.h>
#include <optional>
#include <poll.h>
#include <string>
#include <systemd/sd-bus.h>

static constexpr const char *SERVICE = "org.freedesktop.Notifications";
static constexpr const char *PATH = "/org/freedesktop/Notifications";
// The least time between two notifications shown.
static constexpr int64_t INTERVAL_MS = 1000;
// How long the stop waits for the service to take the notification away.
static constexpr uint64_t STOP_PATIENCE_US = 500 * 1000;

namespace {
// What the notification says: the request's address and the text around it.
struct zu_content_t {
    std::string address;
    std::string body;
    bool operator==(const zu_content_t &) const = default;
};
} // namespace

// The bus connection and its events on the loop; the events go first.
static std::unique_ptr<sd_bus, zu_release_with<sd_bus_close_unref>> g_bus;
static zu_event_ptr g_bus_event;
static zu_event_ptr g_pace_timer;
static event_base *g_base = nullptr;
static zu_notify_answer_fn g_answer = nullptr;
static bool g_reported_no_service = false;

// On the screen: the id the service gave (0: nothing), the service that showed it, its content.
static uint32_t g_shown_id = 0;
static std::string g_shown_service;
static zu_content_t g_shown;
// A Notify call whose answer (the id) has not come yet; nothing else is sent until it has.
static bool g_in_flight = false;
static zu_content_t g_sending;
// What should be on the screen (none: nothing), and whether that differs from what was sent.
static std::optional<zu_content_t> g_wanted;
static bool g_dirty = false;
static int64_t g_last_notify_ms = 0;

static void rearm();
static void pump();

static int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static void forget_screen() {
    g_shown_id = 0;
    g_shown_service.clear();
    g_shown = {};
    g_in_flight = false;
    g_wanted.reset();
    g_dirty = false;
}

static void close_bus() {
    g_bus_event.reset();
    g_pace_timer.reset();
    g_bus.reset();
    forget_screen();
}

static void bus_cb(evutil_socket_t, short, void *) {
    int r;
    while ((r = sd_bus_process(g_bus.get(), nullptr)) > 0) {
    }
    if (r < 0) {
        LOG_WARN("Lost the session bus (%s); approve new clients with zuctl clients", strerror(-r));
        close_bus();
        return;
    }
    rearm();
}

// Waits, on the event loop, for what the bus connection wants next: to read, to write, or a
// timeout of its own.
static void rearm() {
    if (!g_bus) return;
    int fd = sd_bus_get_fd(g_bus.get());
    int wanted = sd_bus_get_events(g_bus.get());
    uint64_t until = UINT64_MAX;
    if (fd < 0 || wanted < 0 || sd_bus_get_timeout(g_bus.get(), &until) < 0) return;
    short flags = 0;
    if (wanted & POLLIN) flags |= EV_READ;
    if (wanted & POLLOUT) flags |= EV_WRITE;
    if (g_bus_event) {
        event_del(g_bus_event.get());
        event_assign(g_bus_event.get(), g_base, fd, flags, bus_cb, nullptr);
    } else {
        g_bus_event.reset(event_new(g_base, fd, flags, bus_cb, nullptr));
        if (!g_bus_event) return;
    }
    if (until == UINT64_MAX) {
        event_add(g_bus_event.get(), nullptr);
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    uint64_t left = until > now_us ? until - now_us : 0;
    timeval tv = {static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    event_add(g_bus_event.get(), &tv);
}

static void close_notification(uint32_t id, const std::string &service) {
    if (id == 0) return;
    sd_bus_call_method_async(g_bus.get(), nullptr, service.empty() ? SERVICE : service.c_str(),
                             PATH, SERVICE, "CloseNotification", nullptr, nullptr, "u", id);
}

static int on_notify_reply(sd_bus_message *reply, void *, sd_bus_error *) {
    g_in_flight = false;
    uint32_t id = 0;
    const sd_bus_error *error = sd_bus_message_get_error(reply);
    if (error || sd_bus_message_read(reply, "u", &id) < 0 || id == 0) {
        if (!g_reported_no_service)
            LOG_INFO("No desktop notification (%s); approve new clients with zuctl clients",
                     error && error->message ? error->message : "no answer");
        g_reported_no_service = true;
        pump();
        return 0;
    }
    const char *sender = sd_bus_message_get_sender(reply);
    std::string service = sender ? sender : SERVICE;
    // A service that showed a new notification instead of replacing the old one: the old one goes.
    if (g_shown_id != 0 && (g_shown_id != id || g_shown_service != service))
        close_notification(g_shown_id, g_shown_service);
    g_shown_id = id;
    g_shown_service = service;
    g_shown = g_sending;
    pump();
    return 0;
}

// ActionInvoked (id, action key) and NotificationClosed (id, reason) of the service that showed
// the notification; the same signals from anyone else are ignored.
static bool is_shown(uint32_t id, sd_bus_message *message) {
    const char *sender = sd_bus_message_get_sender(message);
    return id != 0 && id == g_shown_id && sender && g_shown_service == sender;
}

static int on_action(sd_bus_message *message, void *, sd_bus_error *) {
    uint32_t id = 0;
    const char *key = nullptr;
    if (sd_bus_message_read(message, "us", &id, &key) < 0 || !key || !is_shown(id, message))
        return 0;
    bool allow = strcmp(key, "allow") == 0;
    if (!allow && strcmp(key, "deny") != 0) return 0;
    std::string address = g_shown.address;
    // The service takes a notification off the screen when one of its actions is chosen.
    g_shown_id = 0;
    g_shown = {};
    LOG_INFO("Desktop answer for client %s: %s", address.c_str(), allow ? "Allow" : "Deny");
    if (g_answer) g_answer(address.c_str(), allow);
    return 0;
}

static int on_closed(sd_bus_message *message, void *, sd_bus_error *) {
    uint32_t id = 0;
    if (sd_bus_message_read(message, "u", &id) < 0 || !is_shown(id, message)) return 0;
    // Dismissed: shown again only for the next change.
    g_shown_id = 0;
    g_shown = {};
    return 0;
}

static void pace_cb(evutil_socket_t, short, void *) {
    pump();
}

// Sends what the screen should show next, when nothing is on its way and the pace allows.
static void pump() {
    if (!g_bus || g_in_flight || !g_dirty) return;
    if (!g_wanted) {
        // Taking the notification away is never held back.
        close_notification(g_shown_id, g_shown_service);
        g_shown_id = 0;
        g_shown = {};
        g_dirty = false;
        rearm();
        return;
    }
    int64_t wait = g_last_notify_ms + INTERVAL_MS - now_ms();
    if (g_last_notify_ms != 0 && wait > 0) {
        if (g_pace_timer && !evtimer_pending(g_pace_timer.get(), nullptr)) {
            timeval delay = {static_cast<time_t>(wait / 1000),
                             static_cast<suseconds_t>(wait % 1000 * 1000)};
            evtimer_add(g_pace_timer.get(), &delay);
        }
        return;
    }
    g_dirty = false;
    if (g_shown_id != 0 && g_shown == *g_wanted) return;
    int r = sd_bus_call_method_async(
        g_bus.get(), nullptr, SERVICE, PATH, SERVICE, "Notify", on_notify_reply, nullptr,
        "susssasa{sv}i", "zu_server", g_shown_id, "input-keyboard",
        "A device wants to control this computer", g_wanted->body.c_str(), 4, "allow", "Allow",
        "deny", "Deny", 1, "urgency", "y", 2, 0);
    if (r < 0) {
        LOG_WARN("Failed to ask for a desktop notification: %s", strerror(-r));
        return;
    }
    g_in_flight = true;
    g_sending = *g_wanted;
    g_last_notify_ms = now_ms();
    rearm();
}

int zu_notify_start(event_base *base, zu_notify_answer_fn answer) {
    close_bus();
    g_base = base;
    g_answer = answer;
    g_reported_no_service = false;
    g_last_notify_ms = 0;
    sd_bus *bus = nullptr;
    int r = sd_bus_open_user(&bus);
    g_bus.reset(bus);
    if (r >= 0)
        r = sd_bus_match_signal_async(g_bus.get(), nullptr, nullptr, PATH, SERVICE, "ActionInvoked",
                                      on_action, nullptr, nullptr);
    if (r >= 0)
        r = sd_bus_match_signal_async(g_bus.get(), nullptr, nullptr, PATH, SERVICE,
                                      "NotificationClosed", on_closed, nullptr, nullptr);
    if (r >= 0) {
        g_pace_timer.reset(evtimer_new(base, pace_cb, nullptr));
        if (!g_pace_timer) r = -ENOMEM;
    }
    if (r < 0) {
        LOG_INFO("No session bus (%s); approve new clients with zuctl clients", strerror(-r));
        close_bus();
        return -1;
    }
    rearm();
    return 0;
}

void zu_notify_stop() {
    if (g_bus) {
        // A Notify on its way: its id is needed to take the notification away.
        for (int i = 0; i < 10 && g_in_flight; ++i) {
            if (sd_bus_process(g_bus.get(), nullptr) > 0) continue;
            sd_bus_wait(g_bus.get(), 50000);
        }
        // Waited for, briefly: the bus may drop a message whose sender has gone, and a service
        // that does not answer must not hold up the stop.
        sd_bus_message *call = nullptr;
        if (g_shown_id != 0 &&
            sd_bus_message_new_method_call(g_bus.get(), &call,
                                           g_shown_service.empty() ? SERVICE
                                                                   : g_shown_service.c_str(),
                                           PATH, SERVICE, "CloseNotification") >= 0 &&
            sd_bus_message_append(call, "u", g_shown_id) >= 0)
            sd_bus_call(g_bus.get(), call, STOP_PATIENCE_US, nullptr, nullptr);
        sd_bus_message_unref(call);
    }
    close_bus();
    g_answer = nullptr;
    g_base = nullptr;
}

void zu_notify_show(const zu_notify_request_t *request) {
    if (!g_bus) return;
    std::optional<zu_content_t> wanted;
    if (request && request->address) {
        std::string body = std::string(request->address);
        std::string about;
        if (request->mac && request->mac[0])
            about = std::string("hardware address ") + request->mac + ", ";
        about += "client type " + std::to_string(request->client_type) + " version " +
                 std::to_string(request->client_version);
        body += " (" + about +
                ") asks to control the pointer and keyboard of this computer. Allow it only if it "
                "is your device.";
        if (request->others == 1)
            body += "\n1 other request is waiting (zuctl clients).";
        else if (request->others > 1)
            body += "\n" + std::to_string(request->others) + " other requests are waiting (zuctl "
                    "clients).";
        wanted = zu_content_t{request->address, body};
    }
    if (wanted == g_wanted) return;
    g_wanted = wanted;
    g_dirty = true;
    pump();
}
