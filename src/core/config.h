// Configuration store: ordered (section, key, value) entries read from and written to an INI file.
#pragma once

#include <cstddef>

struct zu_config_entry_t {
    char section[64];
    char key[64];
    char value[256];
};

// The most entries a store holds; adding beyond fails as when memory is short.
constexpr size_t ZU_CONFIG_MAX_ENTRIES = 1024;

struct zu_config_t {
    zu_config_entry_t *entries; // file order, then order of addition; null while empty
    size_t count;
    size_t capacity;
};

void zu_config_init(zu_config_t *store);
void zu_config_free(zu_config_t *store);
// 0; -1 the file cannot be opened; -2 the store cannot grow. Appends to what the store holds.
int zu_config_parse(const char *path, zu_config_t *store);
// Value of the first matching entry (points into the store), or null.
const char *zu_config_get(const zu_config_t *store, const char *section, const char *key);
// Appends an entry without looking for one of the same section and key. 0, or -2 when the store
// cannot grow.
int zu_config_add(zu_config_t *store, const char *section, const char *key, const char *value);
// 0; -1 a null argument; -2 the store cannot grow.
int zu_config_set(zu_config_t *store, const char *section, const char *key, const char *value);
// Whether the entry, once saved, reads back from the file as exactly this one entry. Refused: a
// control character anywhere, a ']' in the section, an empty key, a key holding '=' or beginning
// with '[', '#' or ';', a value holding ';' or '#' (read as a comment), white space at either end
// of a section or key, and a line longer than the reader takes.
bool zu_config_entry_round_trips(const char *section, const char *key, const char *value);
// 0; -1 the file cannot be written. Replaces the file whole or leaves it as it was. The file keeps
// its comments, blank lines and order: an entry's line changes only when its value did (keeping
// its comment), entries the file lacks go after the last line of their section, new sections at
// the end. A store that was not read from this file is written compactly. A value with white
// space at either end or a leading '"' is written in double quotes, so it reads back whole.
int zu_config_save(const zu_config_t *store, const char *path);
// Removes the temporary files that saves of the file at `path` left behind when they were cut
// short (a kill during the write), calling `removed` (may be null) with each path. Only regular
// files of this user named as a save names them. The number removed, or -1 when the directory
// cannot be read.
int zu_config_remove_leftovers(const char *path, void (*removed)(const char *file));
