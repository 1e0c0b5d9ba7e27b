/*
 * Keeps one secret in two places: a file that other programs of the same user can read, and a copy
 * in memory that request headers are checked against. Creation empties the copy first and fills it
 * only once the file is in place, so a failure at any step leaves no token and the check refuses
 * every header. Reading and creating build on the same directory lookup, so both sides agree on
 * the file.
 */
#include "access/admin_token.h"

#include "core/fs.h"
#include "core/logger.h"
#include "core/unique.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

// On failure *dir stays as it was; zu_admin_token_create tells the two causes of its warning apart
// by an empty string.
static int token_dir(std::string *dir) {
    char path[1024];
    if (zu_get_runtime_dir(path, sizeof path) != 0) return -1;
    *dir = path;
    return 0;
}

int zu_admin_token_path(char *buffer, size_t size) {
    std::string dir;
    if (token_dir(&dir) != 0) return -1;
    int n = snprintf(buffer, size, "%s/admin-token", dir.c_str());
    // snprintf returns the length it needed, so n >= size means the path was cut off.
    return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

int zu_admin_token_create(zu_admin_token_t *current) {
    zu_admin_token_clear(current);
    std::string dir;
    if (token_dir(&dir) != 0 || zu_ensure_private_dir(dir.c_str()) != 0) {
        LOG_WARN("Cannot make a private directory for the admin token (%s); the admin interface "
                 "refuses every POST",
                 dir.empty() ? "no runtime or home directory" : dir.c_str());
        return -1;
    }
    unsigned char random[ZU_ADMIN_TOKEN_LENGTH / 2];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        LOG_WARN("No random bytes for the admin token; the admin interface refuses every POST");
        return -1;
    }
    char token[ZU_ADMIN_TOKEN_LENGTH + 1];
    // Each pass writes two digits and a NUL that the next pass overwrites; the last, i = 31, fills
    // 62 and 63 and ends the text at 64.
    for (size_t i = 0; i < sizeof random; ++i)
        snprintf(token + 2 * i, 3, "%02x", random[i]);

    std::string path = dir + "/admin-token";
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data()); // mode 0600
    bool ok = fd >= 0;
    if (ok) {
        std::string line = std::string(token) + "\n";
        ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
             fsync(fd) == 0;
        // close stands first so that the descriptor is released even after a failed write.
        ok = close(fd) == 0 && ok;
        ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
        if (!ok) unlink(tmp.c_str());
    }
    if (!ok) {
        LOG_WARN("Cannot write the admin token to %s; the admin interface refuses every POST",
                 path.c_str());
        return -1;
    }
    memcpy(current->text, token, sizeof current->text);
    LOG_INFO("Admin token written to %s", path.c_str());
    return 0;
}

void zu_admin_token_clear(zu_admin_token_t *token) {
    memset(token->text, 0, sizeof token->text);
}

bool zu_admin_token_accepts(const zu_admin_token_t *token, const char *authorization) {
    static const char scheme[] = "Bearer ";
    if (token->text[0] == '\0' || !authorization ||
        strncasecmp(authorization, scheme, sizeof scheme - 1) != 0)
        return false;
    const char *given = authorization + sizeof scheme - 1;
    // The exact length keeps the loop below inside both texts.
    if (strlen(given) != ZU_ADMIN_TOKEN_LENGTH) return false;
    // Every byte is compared, so the time taken does not tell how much of a guess was right.
    unsigned char differ = 0;
    for (size_t i = 0; i < ZU_ADMIN_TOKEN_LENGTH; ++i)
        differ |= static_cast<unsigned char>(given[i] ^ token->text[i]);
    return differ == 0;
}

int zu_admin_token_read(char *buffer, size_t size) {
    char path[1024];
    if (size <= ZU_ADMIN_TOKEN_LENGTH || zu_admin_token_path(path, sizeof path) != 0) return -1;
    zu_file_ptr file(fopen(path, "re"));
    if (!file) return -1;
    // Leaves the file's closing newline unread.
    size_t n = fread(buffer, 1, ZU_ADMIN_TOKEN_LENGTH, file.get());
    buffer[n] = '\0';
    return n == ZU_ADMIN_TOKEN_LENGTH ? 0 : -1;
}
