#include "zu_authorize_wait.h"

#include "zu_access.h"
#include "zu_approval.h"
#include "zu_client_manager.h"
#include "zu_logger.h"
#include "zu_protocol.h"
#include "zu_server.h"
#include "zu_server_handler.h"
#include "zu_server_session.h"
#include "zu_unique.h"

#include <algorithm>
#include <event2/event.h>
#include <vector>

namespace {
struct held_t {
    uint32_t uid;
    uint32_t peer;      // network order
    zu_event_t request; // header and body; an AUTHORIZE body owns no memory
    int64_t until_ms;   // monotonic
};
} // namespace

// Connections waiting for authorization are bounded by the session server; this bounds what is
// held should that change.
static constexpr size_t MAX_HELD = 1024;

static zu_server_context_t *g_server = nullptr;
static int64_t g_wait_ms = 0;
static std::vector<held_t> g_held; // in the order they were held, which is their deadline order
static zu_event_ptr g_timer;

// Answers the held request of a connection that is still open; nothing for one that closed.
static void answer(const held_t &held, zu_approval_state_t state) {
    zu_client_t *client = zu_client_find_by_uid(&g_server->clients, held.uid);
    if (!client || client->state != ZU_CLIENT_STATE_CONNECTED || !client->bev) return;
    client->authorize_wait_until_ms = 0;
    zu_event_t *response =
        state == ZU_APPROVAL_TRUSTED
            // Taken again from the top, as a new AUTHORIZE of a host that is trusted now.
            ? zu_handler_dispatch(g_server, client->bev, const_cast<zu_event_t *>(&held.request),
                                  client, nullptr)
            : zu_handler_authorize_refusal(&held.request, zu_approval_reason(state));
    if (response) zu_session_send(client->bev, response);
}

static void arm() {
    if (!g_timer || g_held.empty()) return;
    int64_t wait = std::max<int64_t>(0, g_held.front().until_ms - zu_now_ms()) + 1;
    timeval delay = {static_cast<time_t>(wait / 1000), static_cast<suseconds_t>(wait % 1000 * 1000)};
    evtimer_add(g_timer.get(), &delay);
}

static void timeout_cb(evutil_socket_t, short, void *) {
    int64_t now = zu_now_ms();
    std::vector<held_t> due;
    while (!g_held.empty() && g_held.front().until_ms <= now) {
        due.push_back(g_held.front());
        g_held.erase(g_held.begin());
    }
    for (const held_t &h : due)
        answer(h, ZU_APPROVAL_PENDING);
    arm();
}

static void decided(uint32_t peer, zu_approval_state_t state) {
    std::vector<held_t> due;
    std::erase_if(g_held, [&](const held_t &h) {
        if (h.peer != peer) return false;
        due.push_back(h);
        return true;
    });
    for (const held_t &h : due)
        answer(h, state);
}

int zu_authorize_wait_start(zu_server_context_t *server, int wait_s) {
    g_server = server;
    g_wait_ms = static_cast<int64_t>(std::max(wait_s, 0)) * 1000;
    g_held.clear();
    g_timer.reset(evtimer_new(server->base, timeout_cb, nullptr));
    if (!g_timer) return -1;
    zu_approval_watch(decided);
    return 0;
}

void zu_authorize_wait_stop() {
    zu_approval_unwatch(decided);
    g_timer.reset();
    g_held.clear();
    g_server = nullptr;
}

bool zu_authorize_wait_hold(zu_client_t *client, const zu_event_t *event) {
    if (!g_server || g_wait_ms <= 0 || !client || !event || event->tag != ZU_BODY_AUTHORIZE)
        return false;
    std::erase_if(g_held, [&](const held_t &h) { return h.uid == client->uid; });
    if (g_held.size() >= MAX_HELD) return false;
    held_t held = {client->uid, client->peer_ipv4, *event, zu_now_ms() + g_wait_ms};
    g_held.push_back(held);
    client->authorize_wait_until_ms = held.until_ms;
    if (g_held.size() == 1) arm();
    return true;
}
