/*
 * Reads the server's state and names states by table lookup.
 */
#include "core/server_context.h"

// Indexed by state value, so keep the enum's order.
static constexpr const char *state_names[] = {"INIT", "RUNNING", "STOPPING", "STOPPED"};

const char *zu_server_state_to_string(zu_server_state_t state) {
    // The enum is unsigned: no lower bound needed.
    if (state > ZU_STATE_STOPPED) return "UNKNOWN";
    return state_names[state];
}

zu_server_state_t zu_server_get_state(const zu_server_context_t *server) {
    return server->state;
}
