// Fuzz target for the bodies of the HTTP admin interface: the first byte picks POST /config or
// POST /clients, the rest is the body, handed to the handler as the HTTP layer would. Beyond
// memory safety: every answer is one whole MessagePack map whose "result" is "success" or
// "error", an error with a message, and the configuration store never holds an entry that would
// not read back from its file.
#include "access/approval.h"
#include "core/config.h"
#include "wire/msgpack.h"
#include "wire/mp_value.h"
#include "core/server_context.h"
#include "net/http_internal.h"
#include "fuzz_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {
// A server object with an empty configuration whose file lies in a private directory, removed at
// exit together with what the saves left.
struct scratch_t {
    std::string dir;
    zu_server_context_t server;
    scratch_t() {
        std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/zu_fuzz_http.XXXXXX"
                                                            : "/tmp/zu_fuzz_http.XXXXXX";
        if (mkdtemp(pattern.data())) dir = pattern;
        server.config_path.reset(strdup((dir + "/server.conf").c_str()));
        zu_config_init(&server.config);
        // Approval off, its trusted hosts file in the scratch folder: the POST /clients
        // decisions run as the server's do.
        server.approval =
            zu_approval_start(false, (dir + "/trusted_clients").c_str(), nullptr, nullptr);
    }
    ~scratch_t() {
        zu_approval_stop(server.approval);
        unlink((dir + "/trusted_clients").c_str());
        zu_config_free(&server.config);
        zu_config_remove_leftovers(server.config_path.get(), nullptr);
        unlink(server.config_path.get());
        rmdir(dir.c_str());
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static scratch_t scratch;
    FUZZ_CHECK(!scratch.dir.empty());
    if (size == 0) return 0;
    const char *body = reinterpret_cast<const char *>(data + 1);
    size_t length = size - 1;
    zu_config_free(&scratch.server.config);
    zu_config_init(&scratch.server.config);

    char *answer = nullptr;
    size_t answer_size = 0;
    zu_mp_writer_t writer;
    zu_mp_writer_init_growable(&writer, &answer, &answer_size);
    if (data[0] & 1)
        zu_http_post_clients(&scratch.server, body, length, &writer);
    else
        zu_http_post_config(&scratch.server, body, length, &writer);
    FUZZ_CHECK(zu_mp_writer_destroy(&writer) == ZU_MP_OK);

    zu_mp_value_t value = zu_mp_value_decode(answer, answer_size, true);
    free(answer);
    FUZZ_CHECK(value.type == zu_mp_value_t::MAP);
    const std::string &result = value["result"].str;
    FUZZ_CHECK(result == "success" || result == "error");
    if (result == "error") FUZZ_CHECK(!value["message"].str.empty());
    for (size_t i = 0; i < scratch.server.config.count; ++i) {
        const zu_config_entry_t &e = scratch.server.config.entries[i];
        FUZZ_CHECK(zu_config_entry_round_trips(e.section, e.key, e.value));
    }
    return 0;
}
