#include "access/notify.h"

#include "access/access.h"
#include "core/logger.h"
#include "core/unique.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <event2/event.h>
#include <new>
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

// The notification's state, owned by the approval state that shows its requests.
struct zu_notify_t {
    // The bus connection and its events on the loop; the events go first.
    std::unique_ptr<sd_bus, zu_release_with<sd_bus_close_unref>> bus;
    zu_event_ptr bus_event;
    zu_event_ptr pace_timer;
    event_base *base = nullptr;
    zu_notify_answer_fn answer = nullptr;
    void *answer_arg = nullptr;
    bool reported_no_service = false;

    // On the screen: the id the service gave (0: nothing), the service that showed it, its
    // content.
    uint32_t shown_id = 0;
    std::string shown_service;
    zu_content_t shown;
    // A Notify call whose answer (the id) has not come yet; nothing else is sent until it has.
    bool in_flight = false;
    zu_content_t sending;
    // What should be on the screen (none: nothing), and whether that differs from what was sent.
    std::optional<zu_content_t> wanted;
    bool dirty = false;
    int64_t last_notify_ms = 0;
};

static void rearm(zu_notify_t *notify);
static void pump(zu_notify_t *notify);

static void forget_screen(zu_notify_t *notify) {
    notify->shown_id = 0;
    notify->shown_service.clear();
    notify->shown = {};
    notify->in_flight = false;
    notify->wanted.reset();
    notify->dirty = false;
}

static void close_bus(zu_notify_t *notify) {
    notify->bus_event.reset();
    notify->pace_timer.reset();
    notify->bus.reset();
    forget_screen(notify);
}

static void bus_cb(evutil_socket_t, short, void *arg) {
    auto *notify = static_cast<zu_notify_t *>(arg);
    int r;
    while ((r = sd_bus_process(notify->bus.get(), nullptr)) > 0) {
    }
    if (r < 0) {
        LOG_WARN("Lost the session bus (%s); approve new clients with zuctl clients", strerror(-r));
        close_bus(notify);
        return;
    }
    rearm(notify);
}

// Waits, on the event loop, for what the bus connection wants next: to read, to write, or a
// timeout of its own.
static void rearm(zu_notify_t *notify) {
    if (!notify->bus) return;
    int fd = sd_bus_get_fd(notify->bus.get());
    int wanted = sd_bus_get_events(notify->bus.get());
    uint64_t until = UINT64_MAX;
    if (fd < 0 || wanted < 0 || sd_bus_get_timeout(notify->bus.get(), &until) < 0) return;
    short flags = 0;
    if (wanted & POLLIN) flags |= EV_READ;
    if (wanted & POLLOUT) flags |= EV_WRITE;
    if (notify->bus_event) {
        event_del(notify->bus_event.get());
        event_assign(notify->bus_event.get(), notify->base, fd, flags, bus_cb, notify);
    } else {
        notify->bus_event.reset(event_new(notify->base, fd, flags, bus_cb, notify));
        if (!notify->bus_event) return;
    }
    if (until == UINT64_MAX) {
        event_add(notify->bus_event.get(), nullptr);
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    uint64_t left = until > now_us ? until - now_us : 0;
    timeval tv = {static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    event_add(notify->bus_event.get(), &tv);
}

static void close_notification(zu_notify_t *notify, uint32_t id, const std::string &service) {
    if (id == 0) return;
    sd_bus_call_method_async(notify->bus.get(), nullptr,
                             service.empty() ? SERVICE : service.c_str(), PATH, SERVICE,
                             "CloseNotification", nullptr, nullptr, "u", id);
}

static int on_notify_reply(sd_bus_message *reply, void *arg, sd_bus_error *) {
    auto *notify = static_cast<zu_notify_t *>(arg);
    notify->in_flight = false;
    uint32_t id = 0;
    const sd_bus_error *error = sd_bus_message_get_error(reply);
    if (error || sd_bus_message_read(reply, "u", &id) < 0 || id == 0) {
        if (!notify->reported_no_service)
            LOG_INFO("No desktop notification (%s); approve new clients with zuctl clients",
                     error && error->message ? error->message : "no answer");
        notify->reported_no_service = true;
        pump(notify);
        return 0;
    }
    const char *sender = sd_bus_message_get_sender(reply);
    std::string service = sender ? sender : SERVICE;
    // A service that showed a new notification instead of replacing the old one: the old one goes.
    if (notify->shown_id != 0 && (notify->shown_id != id || notify->shown_service != service))
        close_notification(notify, notify->shown_id, notify->shown_service);
    notify->shown_id = id;
    notify->shown_service = service;
    notify->shown = notify->sending;
    pump(notify);
    return 0;
}

// ActionInvoked (id, action key) and NotificationClosed (id, reason) of the service that showed
// the notification; the same signals from anyone else are ignored.
static bool is_shown(const zu_notify_t *notify, uint32_t id, sd_bus_message *message) {
    const char *sender = sd_bus_message_get_sender(message);
    return id != 0 && id == notify->shown_id && sender && notify->shown_service == sender;
}

static int on_action(sd_bus_message *message, void *arg, sd_bus_error *) {
    auto *notify = static_cast<zu_notify_t *>(arg);
    uint32_t id = 0;
    const char *key = nullptr;
    if (sd_bus_message_read(message, "us", &id, &key) < 0 || !key || !is_shown(notify, id, message))
        return 0;
    bool allow = strcmp(key, "allow") == 0;
    if (!allow && strcmp(key, "deny") != 0) return 0;
    std::string address = notify->shown.address;
    // The service takes a notification off the screen when one of its actions is chosen.
    notify->shown_id = 0;
    notify->shown = {};
    LOG_INFO("Desktop answer for client %s: %s", address.c_str(), allow ? "Allow" : "Deny");
    if (notify->answer) notify->answer(notify->answer_arg, address.c_str(), allow);
    return 0;
}

static int on_closed(sd_bus_message *message, void *arg, sd_bus_error *) {
    auto *notify = static_cast<zu_notify_t *>(arg);
    uint32_t id = 0;
    if (sd_bus_message_read(message, "u", &id) < 0 || !is_shown(notify, id, message)) return 0;
    // Dismissed: shown again only for the next change.
    notify->shown_id = 0;
    notify->shown = {};
    return 0;
}

static void pace_cb(evutil_socket_t, short, void *arg) {
    pump(static_cast<zu_notify_t *>(arg));
}

// Sends what the screen should show next, when nothing is on its way and the pace allows.
static void pump(zu_notify_t *notify) {
    if (!notify->bus || notify->in_flight || !notify->dirty) return;
    if (!notify->wanted) {
        // Taking the notification away is never held back.
        close_notification(notify, notify->shown_id, notify->shown_service);
        notify->shown_id = 0;
        notify->shown = {};
        notify->dirty = false;
        rearm(notify);
        return;
    }
    int64_t wait = notify->last_notify_ms + INTERVAL_MS - zu_now_ms();
    if (notify->last_notify_ms != 0 && wait > 0) {
        if (notify->pace_timer && !evtimer_pending(notify->pace_timer.get(), nullptr)) {
            timeval delay = {static_cast<time_t>(wait / 1000),
                             static_cast<suseconds_t>(wait % 1000 * 1000)};
            evtimer_add(notify->pace_timer.get(), &delay);
        }
        return;
    }
    notify->dirty = false;
    if (notify->shown_id != 0 && notify->shown == *notify->wanted) return;
    int r = sd_bus_call_method_async(
        notify->bus.get(), nullptr, SERVICE, PATH, SERVICE, "Notify", on_notify_reply, notify,
        "susssasa{sv}i", "zu_server", notify->shown_id, "input-keyboard",
        "A device wants to control this computer", notify->wanted->body.c_str(), 4, "allow",
        "Allow", "deny", "Deny", 1, "urgency", "y", 2, 0);
    if (r < 0) {
        LOG_WARN("Failed to ask for a desktop notification: %s", strerror(-r));
        return;
    }
    notify->in_flight = true;
    notify->sending = *notify->wanted;
    notify->last_notify_ms = zu_now_ms();
    rearm(notify);
}

zu_notify_t *zu_notify_start(event_base *base, zu_notify_answer_fn answer, void *arg) {
    auto *notify = new (std::nothrow) zu_notify_t();
    if (!notify) return nullptr;
    notify->base = base;
    notify->answer = answer;
    notify->answer_arg = arg;
    notify->reported_no_service = false;
    notify->last_notify_ms = 0;
    sd_bus *bus = nullptr;
    int r = sd_bus_open_user(&bus);
    notify->bus.reset(bus);
    if (r >= 0)
        r = sd_bus_match_signal_async(notify->bus.get(), nullptr, nullptr, PATH, SERVICE,
                                      "ActionInvoked", on_action, nullptr, notify);
    if (r >= 0)
        r = sd_bus_match_signal_async(notify->bus.get(), nullptr, nullptr, PATH, SERVICE,
                                      "NotificationClosed", on_closed, nullptr, notify);
    if (r >= 0) {
        notify->pace_timer.reset(evtimer_new(base, pace_cb, notify));
        if (!notify->pace_timer) r = -ENOMEM;
    }
    if (r < 0) {
        LOG_INFO("No session bus (%s); approve new clients with zuctl clients", strerror(-r));
        close_bus(notify);
        delete notify;
        return nullptr;
    }
    rearm(notify);
    return notify;
}

void zu_notify_stop(zu_notify_t *notify) {
    if (!notify) return;
    if (notify->bus) {
        // A Notify on its way: its id is needed to take the notification away.
        for (int i = 0; i < 10 && notify->in_flight; ++i) {
            if (sd_bus_process(notify->bus.get(), nullptr) > 0) continue;
            sd_bus_wait(notify->bus.get(), 50000);
        }
        // Waited for, briefly: the bus may drop a message whose sender has gone, and a service
        // that does not answer must not hold up the stop.
        sd_bus_message *call = nullptr;
        if (notify->shown_id != 0 &&
            sd_bus_message_new_method_call(
                notify->bus.get(), &call,
                notify->shown_service.empty() ? SERVICE : notify->shown_service.c_str(), PATH,
                SERVICE, "CloseNotification") >= 0 &&
            sd_bus_message_append(call, "u", notify->shown_id) >= 0)
            sd_bus_call(notify->bus.get(), call, STOP_PATIENCE_US, nullptr, nullptr);
        sd_bus_message_unref(call);
    }
    close_bus(notify);
    delete notify;
}

void zu_notify_show(zu_notify_t *notify, const zu_notify_request_t *request) {
    if (!notify || !notify->bus) return;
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
    if (wanted == notify->wanted) return;
    notify->wanted = wanted;
    notify->dirty = true;
    pump(notify);
}
