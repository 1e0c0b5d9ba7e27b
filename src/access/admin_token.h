// The admin token: a random secret written at start into a file only the server's user can read,
// which every state-changing request of the HTTP admin interface must carry
// ("Authorization: Bearer TOKEN"). zuctl reads the same file.
//
// The file is $XDG_RUNTIME_DIR/zu_server/admin-token; without XDG_RUNTIME_DIR (or with one that
// is not an absolute path) it is $HOME/.cache/zu_server/admin-token. Its directory is made with
// mode 0700 and must belong to the user; the file has mode 0600.
#pragma once

#include <cstddef>

constexpr size_t ZU_ADMIN_TOKEN_LENGTH = 64; // hexadecimal digits

// The token the server accepts, part of the HTTP interface's state; empty: none.
struct zu_admin_token_t {
    char text[ZU_ADMIN_TOKEN_LENGTH + 1] = "";
};

// Path of the token file. 0, or -1 when there is neither a runtime nor a home directory.
int zu_admin_token_path(char *buffer, size_t size);
// Makes a new token and writes it to the file (replacing any older one). 0, or -1 when it
// cannot be written safely; no token is then accepted.
int zu_admin_token_create(zu_admin_token_t *token);
// Forgets the token.
void zu_admin_token_clear(zu_admin_token_t *token);
// Whether an Authorization header value is "Bearer " and the current token.
bool zu_admin_token_accepts(const zu_admin_token_t *token, const char *authorization);
// Reads the token file into buffer (ZU_ADMIN_TOKEN_LENGTH + 1 bytes at least). 0, or -1.
int zu_admin_token_read(char *buffer, size_t size);
