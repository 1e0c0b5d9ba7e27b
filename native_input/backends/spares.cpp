/*
 * Looks spares up by linear scan and orders them as (bound, last use) pairs, so a clear spare
 * precedes any bound one, however recently used.
 */
#include "spares.h"

#include <utility>

bool ni_spare_before(const ni_spare_t &a, const ni_spare_t &b) {
    return std::make_pair(a.sym != 0, a.used) < std::make_pair(b.sym != 0, b.used);
}

ni_spare_t *ni_spares_t::of_keycode(int keycode) {
    for (ni_spare_t &sp : list)
        if (sp.keycode == keycode) return &sp;
    return nullptr;
}

ni_spare_t *ni_spares_t::of_sym(uint32_t sym) {
    for (ni_spare_t &sp : list)
        if (sp.sym == sym) return &sp;
    return nullptr;
}
