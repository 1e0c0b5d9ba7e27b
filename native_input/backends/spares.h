// Spare keycodes: keys a keymap leaves without symbols, lent to keysyms the keymap lacks, one
// keysym each at a time. The backend binds them in its keymap; this pool says which to lend.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

using ni_spare_clock = std::chrono::steady_clock;

struct ni_spare_t {
    int keycode;
    uint32_t sym = 0; // bound keysym, 0 (NoSymbol) when clear
    ni_spare_clock::time_point used = ni_spare_clock::time_point::min(); // last binding or key
    bool held = false; // a press through it awaits its release (where the backend counts so)
};

// Whether a is lent before b: a clear keycode before a bound one, then the one unused longest.
bool ni_spare_before(const ni_spare_t &a, const ni_spare_t &b);

struct ni_spares_t {
    std::vector<ni_spare_t> list;

    ni_spare_t *of_keycode(int keycode);
    ni_spare_t *of_sym(uint32_t sym);
    // The spare to lend next among those `lendable(spare)` accepts; null when there is none.
    template <class Lendable> ni_spare_t *pick(Lendable lendable) {
        ni_spare_t *best = nullptr;
        for (ni_spare_t &sp : list)
            if (lendable(sp) && (!best || ni_spare_before(sp, *best))) best = &sp;
        return best;
    }
};
