#include "input/held.h"

#include "native_input.h"
#include "zu_logger.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {
struct held_item_t {
    zu_held_kind_t kind;
    int value;
    bool operator==(const held_item_t &) const = default;
};

struct client_held_t {
    uint32_t uid;
    std::vector<held_item_t> items; // in press order
};
} // namespace

static std::mutex g_held_mutex;
static std::vector<client_held_t> g_held;

static client_held_t *find_client(uint32_t uid) {
    for (client_held_t &c : g_held)
        if (c.uid == uid) return &c;
    return nullptr;
}

static bool held_by_another(uint32_t uid, const held_item_t &item) {
    return std::any_of(g_held.begin(), g_held.end(), [&](const client_held_t &c) {
        return c.uid != uid && std::find(c.items.begin(), c.items.end(), item) != c.items.end();
    });
}

void zu_input_held_note(uint32_t uid, zu_held_kind_t kind, int value, int direction) {
    if (direction != NI_PRESS && direction != NI_RELEASE) return;
    held_item_t item = {kind, value};
    std::lock_guard<std::mutex> lock(g_held_mutex);
    client_held_t *c = find_client(uid);
    if (direction == NI_PRESS) {
        if (!c) {
            g_held.push_back({uid, {}});
            c = &g_held.back();
        }
        if (std::find(c->items.begin(), c->items.end(), item) == c->items.end())
            c->items.push_back(item);
    } else if (c) {
        std::erase(c->items, item);
    }
}

static void release(const held_item_t &item) {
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
static int release_items(const std::vector<held_item_t> &items) {
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        release(*it);
    return static_cast<int>(items.size());
}

int zu_input_release_client(uint32_t uid) {
    std::vector<held_item_t> up;
    {
        std::lock_guard<std::mutex> lock(g_held_mutex);
        client_held_t *c = find_client(uid);
        if (!c) return 0;
        for (const held_item_t &item : c->items)
            if (!held_by_another(uid, item)) up.push_back(item);
        std::erase_if(g_held, [uid](const client_held_t &h) { return h.uid == uid; });
    }
    int released = release_items(up);
    if (released > 0) LOG_INFO("Released %d held keys and buttons of client %u", released, uid);
    return released;
}

int zu_input_release_all(void) {
    int released = 0;
    while (true) {
        uint32_t uid;
        {
            std::lock_guard<std::mutex> lock(g_held_mutex);
            if (g_held.empty()) break;
            uid = g_held.front().uid;
        }
        released += zu_input_release_client(uid);
    }
    return released;
}
