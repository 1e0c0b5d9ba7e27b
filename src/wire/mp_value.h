// A MessagePack element decoded into a tree, for readers that take whole documents apart (zuctl's
// admin answers, the tests' checks of bytes). The server's own decoding reads its bodies
// directly (wire/protocol.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct zu_mp_entry_t;

struct zu_mp_value_t {
    enum type_t { INVALID, NIL, BOOL, UINT, INT, FLOAT, STR, BIN, ARRAY, MAP } type = INVALID;
    bool b = false;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
    std::string str; // STR and BIN
    std::vector<zu_mp_value_t> items;
    std::vector<zu_mp_entry_t> entries; // maps keep their order

    // Value of the first map entry whose key is this str; an INVALID value when there is none.
    const zu_mp_value_t &operator[](const std::string &key) const;
    // The map's keys in order (str keys only).
    std::vector<std::string> keys() const;
};

// One key and value of a map (a struct of its own: a pair of a type not yet complete is not
// allowed in the value's own members).
struct zu_mp_entry_t {
    zu_mp_value_t key;
    zu_mp_value_t value;
};

// The first element of the `size` bytes at `data`; INVALID when it does not decode (nested deeper
// than 32, or cut short). With `whole`, bytes after the element make it INVALID as well.
zu_mp_value_t zu_mp_value_decode(const void *data, size_t size, bool whole);
