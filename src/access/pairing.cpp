/*
 * Issues short-lived pairing codes and lasting browser credentials, and checks both.
 * zu_pairing_take_code spends a code from zu_pairing_new_code; zu_pairing_add_browser looks at no
 * code itself, so taking one first is up to the caller. The credential it returns is what
 * zu_pairing_find_browser later accepts. Codes live in memory only, while browsers are written to
 * a file after each approval or revocation and read back at the start. Both lists hold hashes, not
 * the codes or secrets themselves.
 */
#include "access/pairing.h"

#include "core/logger.h"
#include "wire/msgpack.h"
#include "core/unique.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

static constexpr size_t MAX_CODES = 8;
static constexpr size_t MAX_BROWSERS = 256;

static std::string to_hex(const unsigned char *bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        // High half first: the byte 167 gives 167 >> 4 = 10, "a", then 167 & 15 = 7, "7".
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

// The text is twice as long as the byte count. It is "" when the count exceeds the buffer or the
// kernel gives no bytes, so callers check for that before using it.
static std::string random_hex(size_t bytes) {
    unsigned char buffer[64];
    if (bytes > sizeof buffer) return "";
    size_t got = 0;
    while (got < bytes) {
        // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped.
        ssize_t n = getrandom(buffer + got, bytes - got, 0);
        if (n <= 0) return "";
        got += static_cast<size_t>(n);
    }
    return to_hex(buffer, bytes);
}

static std::string sha256_hex(const std::string &text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return "";
    return to_hex(digest, length);
}

// Compares two hashes in a time that does not depend on where they differ.
static bool same_hash(const std::string &a, const std::string &b) {
    // sha256_hex returns "" when it fails; without the check for empty, two failed hashes would
    // count as equal.
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Accepts lower case only, the form to_hex writes, because ids and hashes are compared as text.
static bool is_hex(const std::string &text, size_t length) {
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return isxdigit(c) && !isupper(c); });
}

static int64_t now_s() {
    return static_cast<int64_t>(time(nullptr));
}

static void load(zu_pairing_t *pairing) {
    pairing->browsers.clear();
    zu_file_ptr file(fopen(pairing->path.c_str(), "re"));
    if (!file) return;
    char line[512];
    int number = 0;
    while (fgets(line, sizeof line, file.get())) {
        ++number;
        if (line[0] == '#' || line[0] == '\n') continue;
        char id[64], hash[128], address[64];
        long long approved = 0;
        in_addr parsed{};
        // Each width is one less than its buffer, for the closing null. An id is 8 bytes and a
        // SHA-256 hash 32, hence 16 and 64 digits. A line that fails is skipped, and the next
        // save, which writes only the list in memory, drops it from the file.
        if (sscanf(line, "%63s %127s %lld %63s", id, hash, &approved, address) == 4 &&
            is_hex(id, 16) && is_hex(hash, 64) && inet_pton(AF_INET, address, &parsed) == 1) {
            pairing->browsers.push_back({id, hash, approved, parsed.s_addr});
            continue;
        }
        LOG_WARN("Ignoring line %d of %s: not \"ID SHA256 APPROVED_AT ADDRESS\"", number,
                 pairing->path.c_str());
    }
}

// Writes the list into a temporary file beside the target and renames it over the target.
static int save(const zu_pairing_t *pairing) {
    if (pairing->path.empty()) return -1;
    std::string tmp = pairing->path + ".XXXXXX";
    int fd = mkstemp(tmp.data()); // mode 0600
    if (fd < 0) return -1;
    zu_file_ptr fp(fdopen(fd, "w"));
    if (!fp) {
        close(fd);
        unlink(tmp.c_str());
        return -1;
    }
    bool ok = fputs("# Browsers allowed to open the web page: id, SHA-256 of their secret, "
                    "approval time (seconds since the epoch), address.\n",
                    fp.get()) >= 0;
    for (const zu_pairing_browser_t &b : pairing->browsers) {
        char address[INET_ADDRSTRLEN] = "0.0.0.0";
        inet_ntop(AF_INET, &b.address, address, sizeof address);
        ok = fprintf(fp.get(), "%s %s %lld %s\n", b.id.c_str(), b.hash.c_str(),
                     static_cast<long long>(b.approved_at), address) > 0 &&
             ok;
    }
    // The data must be on disk before the rename; otherwise a crash could leave the target's name
    // on an incomplete file.
    ok = fflush(fp.get()) == 0 && fsync(fileno(fp.get())) == 0 && ok;
    // Closed by hand because fclose can still report a write error; release() keeps the pointer
    // from closing it again.
    ok = fclose(fp.release()) == 0 && ok;
    if (!ok || rename(tmp.c_str(), pairing->path.c_str()) != 0) {
        unlink(tmp.c_str());
        LOG_ERROR("Failed to save the trusted browsers file %s", pairing->path.c_str());
        return -1;
    }
    return 0;
}

void zu_pairing_start(zu_pairing_t *pairing, const char *path,
                      void (*on_revoke)(void *arg, const char *id), void *arg) {
    pairing->path = path ? path : "";
    pairing->on_revoke = on_revoke;
    pairing->on_revoke_arg = arg;
    pairing->codes.clear();
    if (!pairing->path.empty()) load(pairing);
}

void zu_pairing_stop(zu_pairing_t *pairing) {
    pairing->browsers.clear();
    pairing->codes.clear();
    pairing->on_revoke = nullptr;
    pairing->on_revoke_arg = nullptr;
}

static void drop_expired_codes(zu_pairing_t *pairing) {
    int64_t now = now_s();
    // The expiry second itself is too late: a code with expires_at 1000 works at 999 and is gone
    // at 1000.
    std::erase_if(pairing->codes, [&](const zu_pairing_code_t &c) { return c.expires_at <= now; });
}

std::string zu_pairing_new_code(zu_pairing_t *pairing) {
    std::string code = random_hex(16);
    if (code.empty()) return "";
    drop_expired_codes(pairing);
    // Codes are stored in the order they were made, so the first is the oldest. Expired ones went
    // above, so a live code is pushed out only when eight live ones exist.
    if (pairing->codes.size() >= MAX_CODES) pairing->codes.erase(pairing->codes.begin());
    pairing->codes.push_back({sha256_hex(code), now_s() + ZU_PAIRING_CODE_SECONDS});
    LOG_INFO("Pairing code made; it approves the first browser that opens it within %d min",
             ZU_PAIRING_CODE_SECONDS / 60);
    return code;
}

bool zu_pairing_take_code(zu_pairing_t *pairing, const char *code) {
    drop_expired_codes(pairing);
    std::string hash = sha256_hex(code ? code : "");
    for (auto it = pairing->codes.begin(); it != pairing->codes.end(); ++it) {
        if (!same_hash(it->hash, hash)) continue;
        // Erased on its first match, so a code works once. The erase invalidates the iterator,
        // hence the return straight after.
        pairing->codes.erase(it);
        return true;
    }
    return false;
}

std::string zu_pairing_add_browser(zu_pairing_t *pairing, uint32_t address) {
    // 8 bytes make an id of 16 digits and 32 bytes a secret of 64, so the returned text has 16 + 1
    // + 64 = 81 characters.
    std::string id = random_hex(8), secret = random_hex(32);
    if (id.empty() || secret.empty()) return "";
    if (pairing->browsers.size() >= MAX_BROWSERS)
        pairing->browsers.erase(pairing->browsers.begin());
    pairing->browsers.push_back({id, sha256_hex(secret), now_s(), address});
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    LOG_INFO("Browser %s approved at %s", id.c_str(), text);
    save(pairing);
    // The caller gets the only copy of the secret; it cannot be recovered from the stored hash.
    return id + "." + secret;
}

std::string zu_pairing_find_browser(const zu_pairing_t *pairing, const char *cookie) {
    std::string value = cookie ? cookie : "";
    size_t dot = value.find('.');
    // An id has 16 digits, so the dot must be at index 16; a value without a dot fails here too.
    if (dot != 16) return "";
    std::string id = value.substr(0, dot), hash = sha256_hex(value.substr(dot + 1));
    for (const zu_pairing_browser_t &b : pairing->browsers)
        if (b.id == id && same_hash(b.hash, hash)) return id;
    return "";
}

int zu_pairing_revoke(zu_pairing_t *pairing, const char *id, const char **error) {
    // Copied first, so that id may point into the very entry erased below.
    std::string text = id ? id : "";
    if (!pairing) {
        *error = "No approved browser with this id.";
        return -1;
    }
    size_t before = pairing->browsers.size();
    std::erase_if(pairing->browsers, [&](const zu_pairing_browser_t &b) { return b.id == text; });
    if (pairing->browsers.size() == before) {
        *error = "No approved browser with this id.";
        return -1;
    }
    LOG_INFO("Browser %s revoked", text.c_str());
    int saved = save(pairing);
    // Called even when the save failed, since the browser is already gone from memory. A result of
    // -1 can therefore also mean that the revocation took effect but is not on disk.
    if (pairing->on_revoke) pairing->on_revoke(pairing->on_revoke_arg, text.c_str());
    if (saved != 0) {
        *error = "Revoked until the server stops; the trusted browsers file could not be saved.";
        return -1;
    }
    return 0;
}

void zu_pairing_write_list(const zu_pairing_t *pairing, zu_mp_writer_t *writer) {
    if (!pairing) {
        // An empty array still gives the reader one complete value where it expects a list.
        zu_mp_start_array(writer, 0);
        return;
    }
    zu_mp_start_array(writer, static_cast<uint32_t>(pairing->browsers.size()));
    for (const zu_pairing_browser_t &b : pairing->browsers) {
        char address[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &b.address, address, sizeof address);
        // The count must match the key and value pairs written below, because a MessagePack reader
        // relies on it to find the end of the map.
        zu_mp_start_map(writer, 3);
        zu_mp_write_cstr(writer, "id");
        zu_mp_write_cstr(writer, b.id.c_str());
        zu_mp_write_cstr(writer, "address");
        zu_mp_write_cstr(writer, address);
        zu_mp_write_cstr(writer, "approved_at");
        zu_mp_write_i64(writer, b.approved_at);
    }
}
