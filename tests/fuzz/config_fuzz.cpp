// Fuzz target for the configuration reader: arbitrary bytes as a configuration file. Beyond
// memory safety: every field the reader fills is terminated within its size, and a store whose
// entries all pass zu_config_entry_round_trips (what POST /config lets through) is saved into a
// file that reads back as exactly the same entries.
#include "core/config.h"
#include "fuzz_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {
// A private directory for the files, in memory where the system has one; removed at exit.
struct scratch_t {
    std::string dir;
    scratch_t() {
        std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/zu_fuzz_config.XXXXXX"
                                                            : "/tmp/zu_fuzz_config.XXXXXX";
        if (mkdtemp(pattern.data())) dir = pattern;
    }
    ~scratch_t() {
        unlink((dir + "/in.conf").c_str());
        rmdir(dir.c_str());
    }
};

bool terminated(const char *field, size_t size) {
    return memchr(field, '\0', size) != nullptr;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static scratch_t scratch;
    FUZZ_CHECK(!scratch.dir.empty());
    const std::string in = scratch.dir + "/in.conf";
    FILE *file = fopen(in.c_str(), "wb");
    FUZZ_CHECK(file);
    FUZZ_CHECK(fwrite(data, 1, size, file) == size || size == 0);
    FUZZ_CHECK(fclose(file) == 0);

    zu_config_t store;
    zu_config_init(&store);
    FUZZ_CHECK(zu_config_parse(in.c_str(), &store) == 0);
    bool all_round_trip = true;
    for (size_t i = 0; i < store.count; ++i) {
        const zu_config_entry_t &e = store.entries[i];
        FUZZ_CHECK(terminated(e.section, sizeof e.section));
        FUZZ_CHECK(terminated(e.key, sizeof e.key));
        FUZZ_CHECK(terminated(e.value, sizeof e.value));
        all_round_trip = all_round_trip && zu_config_entry_round_trips(e.section, e.key, e.value);
    }
    if (all_round_trip) {
        // Saved over the file it was read from, as the server saves it: the lines of the file
        // are kept, and reading it again gives the same entries in the same order.
        FUZZ_CHECK(zu_config_save(&store, in.c_str()) == 0);
        zu_config_t again;
        zu_config_init(&again);
        FUZZ_CHECK(zu_config_parse(in.c_str(), &again) == 0);
        FUZZ_CHECK(again.count == store.count);
        for (size_t i = 0; i < store.count; ++i) {
            FUZZ_CHECK(strcmp(again.entries[i].section, store.entries[i].section) == 0);
            FUZZ_CHECK(strcmp(again.entries[i].key, store.entries[i].key) == 0);
            FUZZ_CHECK(strcmp(again.entries[i].value, store.entries[i].value) == 0);
        }
        zu_config_free(&again);
    }
    zu_config_free(&store);
    return 0;
}
