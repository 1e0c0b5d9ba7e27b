#include "handlers/authorize_wait.h"
#include "handlers/dispatch_internal.h"

#include "access/access.h"
#include "access/approval.h"
#include "core/clients.h"
#include "core/logger.h"
#include "wire/protocol.h"
#include "core/server_context.h"
#include "core/unique.h"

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

// The wait's state, owned by the server (server->authorize_wait) while it runs.
struct zu_authorize_wait_t {
    zu_server_context_t *server;
    zu_reply_sink_t reply;
    int64_t wait_ms = 0;
    std::vector<held_t> held; // in the order they were held, which is their deadline order
    zu_event_ptr timer;
};

// Answers the held request of a connection that is still open; nothing for one that closed.
static void answer(zu_authorize_wait_t *wait, const held_t &held, zu_approval_state_t state) {
    zu_client_t *client = zu_client_find_by_uid(&wait->server->clients, held.uid);
    if (!client || !zu_client_is_open(client) || !client->bev) return;
    client->authorize_wait_until_ms = 0;
    zu_event_t *response =
        state == ZU_APPROVAL_TRUSTED
            // Taken again from the top, as a new AUTHORIZE of a host that is trusted now.
            ? zu_handler_dispatch(wait->server, client->bev,
                                  const_cast<zu_event_t *>(&held.request), client, nullptr)
            : zu_handler_authorize_refusal(&held.request, zu_approval_reason(state));
    if (response) wait->reply.send(wait->reply.arg, client, response, nullptr);
}

static void arm(zu_authorize_wait_t *wait) {
    if (!wait->timer || wait->held.empty()) return;
    int64_t ms = std::max<int64_t>(0, wait->held.front().until_ms - zu_now_ms()) + 1;
    timeval delay = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    evtimer_add(wait->timer.get(), &delay);
}

static void timeout_cb(evutil_socket_t, short, void *arg) {
    auto *wait = static_cast<zu_authorize_wait_t *>(arg);
    int64_t now = zu_now_ms();
    std::vector<held_t> due;
    while (!wait->held.empty() && wait->held.front().until_ms <= now) {
        due.push_back(wait->held.front());
        wait->held.erase(wait->held.begin());
    }
    for (const held_t &h : due)
        answer(wait, h, ZU_APPROVAL_PENDING);
    arm(wait);
}

static void decided(void *arg, uint32_t peer, zu_approval_state_t state) {
    auto *wait = static_cast<zu_authorize_wait_t *>(arg);
    std::vector<held_t> due;
    std::erase_if(wait->held, [&](const held_t &h) {
        if (h.peer != peer) return false;
        due.push_back(h);
        return true;
    });
    for (const held_t &h : due)
        answer(wait, h, state);
}

int zu_authorize_wait_start(zu_server_context_t *server, int wait_s, zu_reply_sink_t reply) {
    if (!reply.send) return -1;
    auto *wait = new (std::nothrow) zu_authorize_wait_t();
    if (!wait) return -1;
    server->authorize_wait = wait;
    wait->server = server;
    wait->reply = reply;
    wait->wait_ms = static_cast<int64_t>(std::max(wait_s, 0)) * 1000;
    wait->timer.reset(evtimer_new(server->base, timeout_cb, wait));
    if (!wait->timer) return -1;
    zu_approval_watch(server->approval, decided, wait);
    return 0;
}

void zu_authorize_wait_stop(zu_server_context_t *server) {
    zu_authorize_wait_t *wait = server->authorize_wait;
    if (!wait) return;
    zu_approval_unwatch(server->approval, decided, wait);
    delete wait;
    server->authorize_wait = nullptr;
}

bool zu_authorize_wait_hold(zu_authorize_wait_t *wait, zu_client_t *client,
                            const zu_event_t *event) {
    if (!wait || wait->wait_ms <= 0 || !client || !event || event->tag != ZU_BODY_AUTHORIZE)
        return false;
    std::erase_if(wait->held, [&](const held_t &h) { return h.uid == client->uid; });
    if (wait->held.size() >= MAX_HELD) return false;
    held_t held = {client->uid, client->peer_ipv4, *event, zu_now_ms() + wait->wait_ms};
    wait->held.push_back(held);
    client->authorize_wait_until_ms = held.until_ms;
    if (wait->held.size() == 1) arm(wait);
    return true;
}
