// What each client holds down: the keys and buttons it pressed and has not released, so that
// they go up when the client goes. A key or button two clients hold goes up with the last of
// them. Called from the thread that injects input.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

// How a held item is released: through the library call that pressed it.
enum zu_held_kind_t : int {
    ZU_HELD_KEY = 0,    // ni_key_action, library key identifier
    ZU_HELD_CHAR = 1,   // ni_key_unicode_action, code point
    ZU_HELD_BUTTON = 2, // ni_mouse_button, library button code
};

struct zu_held_item_t {
    zu_held_kind_t kind;
    int value;
    bool operator==(const zu_held_item_t &) const = default;
};

struct zu_held_client_t {
    uint32_t uid;
    std::vector<zu_held_item_t> items; // in press order
};

// What the clients of one server hold (server->held). Noted by the handlers and released by the
// worker on the input thread, and released by a session's end on the loop when there is no
// worker: the mutex keeps the list whole.
struct zu_held_input_t {
    std::mutex mutex;
    std::vector<zu_held_client_t> clients;
};

// Notes a successful press (direction NI_PRESS) or release (NI_RELEASE) by the client; clicks
// leave nothing held and are ignored.
void zu_input_held_note(zu_held_input_t *held, uint32_t uid, zu_held_kind_t kind, int value,
                        int direction);
// Releases what the client holds, except what another client still holds, and forgets the
// client; logs how many keys and buttons went up when there were any. Returns that number.
int zu_input_release_client(zu_held_input_t *held, uint32_t uid);
// Releases everything any client holds, client by client, and forgets every client.
int zu_input_release_all(zu_held_input_t *held);
