#include "zu_notify.h"

#include "zu_logger.h"
#include "zu_unique.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <event2/event.h>
#include <poll.h>
#include <string>
#include <systemd/sd-bus.h>
#include <vector>

static constexpr const char *SERVICE = "org.freedesktop.Notifications";
static constexpr const char *PATH = "/org/freedesktop/Notifications";

// One question asked: its notification id once the service has answered the Notify call.
struct zu_shown_t {
    uint64_t request; // our number of the Notify call
    uint32_t id;      // 0 until the service answered
    std::string address;
    std::string service; // unique bus name of the service that showed it
    bool withdrawn;      // taken back before the id was known
};

// The bus connection and its event on the loop; the event goes first.
static std::unique_ptr<sd_bus, zu_release_with<sd_bus_close_unref>> g_bus;
static zu_event_ptr g_bus_event;
static event_base *g_base = nullptr;
static zu_notify_answer_fn g_answer = nullptr;
static std::vector<zu_shown_t> g_shown;
static uint64_t g_next_request = 1;
static bool g_reported_no_service = false;

static void rearm();

static void close_bus() {
    g_bus_event.reset();
    g_bus.reset();
    g_shown.clear();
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

static zu_shown_t *find_shown(uint32_t id, const char *sender) {
    for (zu_shown_t &s : g_shown)
        if (s.id == id && id != 0 && sender && s.service == sender) return &s;
    return nullptr;
}

static void close_notification(const zu_shown_t &shown) {
    sd_bus_call_method_async(g_bus.get(), nullptr, shown.service.c_str(), PATH, SERVICE,
                             "CloseNotification", nullptr, nullptr, "u", shown.id);
}

static int on_notify_reply(sd_bus_message *reply, void *userdata, sd_bus_error *) {
    auto request = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userdata));
    auto it = std::find_if(g_shown.begin(), g_shown.end(),
                           [&](const zu_shown_t &s) { return s.request == request; });
    if (it == g_shown.end()) return 0;
    uint32_t id = 0;
    const sd_bus_error *error = sd_bus_message_get_error(reply);
    if (error || sd_bus_message_read(reply, "u", &id) < 0 || id == 0) {
        if (!g_reported_no_service)
            LOG_INFO("No desktop notification (%s); approve new clients with zuctl clients",
                     error && error->message ? error->message : "no answer");
        g_reported_no_service = true;
        g_shown.erase(it);
        return 0;
    }
    const char *sender = sd_bus_message_get_sender(reply);
    it->id = id;
    it->service = sender ? sender : SERVICE;
    if (it->withdrawn) {
        close_notification(*it);
        g_shown.erase(it);
    }
    return 0;
}

// ActionInvoked (id, action key) and NotificationClosed (id, reason) of the service that showed
// the notification; the same signals from anyone else are ignored.
static int on_action(sd_bus_message *message, void *, sd_bus_error *) {
    uint32_t id = 0;
    const char *key = nullptr;
    if (sd_bus_message_read(message, "us", &id, &key) < 0) return 0;
    zu_shown_t *shown = find_shown(id, sd_bus_message_get_sender(message));
    if (!shown || !key) return 0;
    bool allow = strcmp(key, "allow") == 0;
    if (!allow && strcmp(key, "deny") != 0) return 0;
    std::string address = shown->address;
    g_shown.erase(g_shown.begin() + (shown - g_shown.data()));
    LOG_INFO("Desktop answer for client %s: %s", address.c_str(), allow ? "Allow" : "Deny");
    if (g_answer) g_answer(address.c_str(), allow);
    return 0;
}

static int on_closed(sd_bus_message *message, void *, sd_bus_error *) {
    uint32_t id = 0;
    if (sd_bus_message_read(message, "u", &id) < 0) return 0;
    zu_shown_t *shown = find_shown(id, sd_bus_message_get_sender(message));
    if (shown) g_shown.erase(g_shown.begin() + (shown - g_shown.data()));
    return 0;
}

int zu_notify_start(event_base *base, zu_notify_answer_fn answer) {
    close_bus();
    g_base = base;
    g_answer = answer;
    g_reported_no_service = false;
    sd_bus *bus = nullptr;
    int r = sd_bus_open_user(&bus);
    g_bus.reset(bus);
    if (r >= 0)
        r = sd_bus_match_signal_async(g_bus.get(), nullptr, nullptr, PATH, SERVICE, "ActionInvoked",
                                      on_action, nullptr, nullptr);
    if (r >= 0)
        r = sd_bus_match_signal_async(g_bus.get(), nullptr, nullptr, PATH, SERVICE,
                                      "NotificationClosed", on_closed, nullptr, nullptr);
    if (r < 0) {
        LOG_INFO("No session bus (%s); approve new clients with zuctl clients", strerror(-r));
        close_bus();
        return -1;
    }
    rearm();
    return 0;
}

void zu_notify_stop() {
    close_bus();
    g_answer = nullptr;
    g_base = nullptr;
}

void zu_notify_ask(const char *address) {
    if (!g_bus || !address) return;
    std::string body = std::string(address) +
                       " asks to control the pointer and keyboard of this computer. Allow it only "
                       "if it is your device.";
    uint64_t request = g_next_request++;
    int r = sd_bus_call_method_async(
        g_bus.get(), nullptr, SERVICE, PATH, SERVICE, "Notify", on_notify_reply,
        reinterpret_cast<void *>(static_cast<uintptr_t>(request)), "susssasa{sv}i", "zu_server", 0u,
        "input-keyboard", "A device wants to control this computer", body.c_str(), 4, "allow",
        "Allow", "deny", "Deny", 1, "urgency", "y", 2, 0);
    if (r < 0) {
        LOG_WARN("Failed to ask for a desktop notification: %s", strerror(-r));
        return;
    }
    g_shown.push_back({request, 0, address, "", false});
    rearm();
}

void zu_notify_withdraw(const char *address) {
    if (!g_bus || !address) return;
    for (auto it = g_shown.begin(); it != g_shown.end(); ++it) {
        if (it->address != address) continue;
        if (it->id == 0) {
            it->withdrawn = true;
            continue;
        }
        close_notification(*it);
        g_shown.erase(it);
        break;
    }
    rearm();
}
