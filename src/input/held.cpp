/*
 * Keeps a list per client of what it has pressed, and sends the releases when that client goes.
 * Notes and releases both work on the list under its mutex. A release first picks the items and
 * forgets the client, then unlocks and calls the library, so the mutex is not held while input is
 * injected.
 */
#include "input/held.h"

#include "native_input.h"
#include "core/logger.h"

#include <algorithm>
#include <mutex>
#include <vector>

static zu_held_client_t *find_client(zu_held_input_t *held, uint32_t uid) {
    for (zu_held_client_t &c : held->clients)
        if (c.uid == uid) return &c;
    return nullptr;
}

static bool held_by_another(const zu_held_input_t *held, uint32_t uid, const zu_held_item_t &item) {
    return std::any_of(held->clients.begin(), held->clients.end(), [&](const zu_held_client_t &c) {
        return c.uid != uid && std::find(c.items.begin(), c.items.end(), item) != c.items.end();
    });
}

void zu_input_held_note(zu_held_input_t *held, uint32_t uid, zu_held_kind_t kind, int value,
                        int direction) {
    if (direction != NI_PRESS && direction != NI_RELEASE) return;
    zu_held_item_t item = {kind, value};
    std::lock_guard<std::mutex> lock(held->mutex);
    zu_held_client_t *c = find_client(held, uid);
    if (direction == NI_PRESS) {
        // push_back can move the entries, so the pointer is taken again from the vector; it holds
        // only under this lock.
        if (!c) {
            held->clients.push_back({uid, {}});
            c = &held->clients.back();
        }
        // Three presses of one key leave one item, which one release clears.
        if (std::find(c->items.begin(), c->items.end(), item) == c->items.end())
            c->items.push_back(item);
    } else if (c) {
        std::erase(c->items, item);
    }
}

static void release(const zu_held_item_t &item) {
    switch (item.kind) {
    case ZU_HELD_KEY:
        ni_key_action(item.value, NI_RELEASE);
        break;
    case ZU_HELD_CHAR:
        ni_key_unicode_action(item.value, NI_RELEASE);
        break;
    case ZU_HELD_BUTTON:
        ni_mouse_button(item.value, NI_RELEASE);
        break;
    }
}

// Releases the items last pressed first, the way a hand lets go of a chord.
static int release_items(const std::vector<zu_held_item_t> &items) {
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        release(*it);
    // Counts the releases sent, whatever the library returned for them.
    return static_cast<int>(items.size());
}

int zu_input_release_client(zu_held_input_t *held, uint32_t uid) {
    std::vector<zu_held_item_t> up;
    {
        std::lock_guard<std::mutex> lock(held->mutex);
        zu_held_client_t *c = find_client(held, uid);
        if (!c) return 0;
        // Copied before the erase below destroys the items. If clients 1 and 2 hold the same key,
        // releasing 1 leaves it down and releasing 2 lets it up.
        for (const zu_held_item_t &item : c->items)
            if (!held_by_another(held, uid, item)) up.push_back(item);
        std::erase_if(held->clients, [uid](const zu_held_client_t &h) { return h.uid == uid; });
    }
    int released = release_items(up);
    if (released > 0) LOG_INFO("Released %d held keys and buttons of client %u", released, uid);
    return released;
}

int zu_input_release_all(zu_held_input_t *held) {
    int released = 0;
    // Each turn removes one client, so the loop ends. The lock must be dropped before the call,
    // which takes the same non-recursive mutex.
    while (true) {
        uint32_t uid;
        {
            std::lock_guard<std::mutex> lock(held->mutex);
            if (held->clients.empty()) break;
            uid = held->clients.front().uid;
        }
        released += zu_input_release_client(held, uid);
    }
    return released;
}
