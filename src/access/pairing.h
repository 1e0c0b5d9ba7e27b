// The browsers that may open the web page's WebSocket, and the one-time pairing codes.
//
// An approved browser holds a cookie "ID.SECRET" (16 and 64 hexadecimal digits); the server keeps
// only the SHA-256 of the secret, with the browser's id, approval time and address, in the
// trusted_browsers file beside the configuration (mode 0600, replaced whole on every change). A
// browser is approved when its host is approved (as for an AUTHORIZE) or when it opens a pairing
// code: `zuctl pair` asks the admin interface for one, which approves the first browser that
// opens it within five minutes and no other. Event-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct zu_mp_writer_t;

constexpr int ZU_PAIRING_CODE_SECONDS = 300;

struct zu_pairing_browser_t {
    std::string id;   // 16 hexadecimal digits, shown by zuctl clients
    std::string hash; // SHA-256 of the secret, 64 hexadecimal digits
    int64_t approved_at;
    uint32_t address; // where it was approved, network order
};

struct zu_pairing_code_t {
    std::string hash; // SHA-256 of the code
    int64_t expires_at;
};

// The approved browsers and the live codes, part of the web front end's state.
struct zu_pairing_t {
    std::string path; // the trusted_browsers file; empty: nothing is saved
    std::vector<zu_pairing_browser_t> browsers;
    std::vector<zu_pairing_code_t> codes;
    void (*on_revoke)(void *arg, const char *id) = nullptr;
    void *on_revoke_arg = nullptr;
};

// Reads the approved browsers from `path` (a missing file is an empty list). `on_revoke` is
// called with a browser's id when it is revoked, to close its connections.
void zu_pairing_start(zu_pairing_t *pairing, const char *path,
                      void (*on_revoke)(void *arg, const char *id), void *arg);
void zu_pairing_stop(zu_pairing_t *pairing);

// A new one-time code (32 hexadecimal digits). Empty when no random bytes could be had.
std::string zu_pairing_new_code(zu_pairing_t *pairing);
// Whether `code` is a live code; it is used up by this call.
bool zu_pairing_take_code(zu_pairing_t *pairing, const char *code);

// Approves a new browser at `address` (network order) and saves the file; its cookie value, or
// empty when none could be made.
std::string zu_pairing_add_browser(zu_pairing_t *pairing, uint32_t address);
// The id of the approved browser whose cookie value this is; empty when there is none.
std::string zu_pairing_find_browser(const zu_pairing_t *pairing, const char *cookie);
// Revokes the browser with this id: it is removed, the file saved and its connections closed.
// 0, or -1 with a message for the caller in *error. A null record (the web page is off) holds
// no browser, here and in the list.
int zu_pairing_revoke(zu_pairing_t *pairing, const char *id, const char **error);
// [{"id", "address", "approved_at"}...], times in seconds since the epoch.
void zu_pairing_write_list(const zu_pairing_t *pairing, zu_mp_writer_t *writer);
