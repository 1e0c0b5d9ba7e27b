#include "core/config.h"
#include "core/config_internal.h"
#include "core/unique.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

void zu_config_init(zu_config_t *store) {
    store->entries = nullptr;
    store->count = 0;
    store->capacity = 0;
}

void zu_config_free(zu_config_t *store) {
    free(store->entries);
    zu_config_init(store);
}

void zu_config_trim(char *text) {
    if (!text) return;
    char *start = text;
    while (*start && isspace(static_cast<unsigned char>(*start)))
        ++start;
    size_t len = strlen(start);
    while (len > 0 && isspace(static_cast<unsigned char>(start[len - 1])))
        --len;
    memmove(text, start, len);
    text[len] = '\0';
}

// Copies at most size - 1 characters and terminates.
static void copy_cut(char *dst, size_t size, const char *src) {
    size_t len = strnlen(src, size - 1);
    memcpy(dst, src, len);
    dst[len] = '\0';
}

int zu_config_add(zu_config_t *store, const char *section, const char *key, const char *value) {
    if (store->count >= ZU_CONFIG_MAX_ENTRIES) return -2;
    if (store->count == store->capacity) {
        size_t capacity = store->capacity * 2 + 8;
        auto *grown = static_cast<zu_config_entry_t *>(
            realloc(store->entries, capacity * sizeof(zu_config_entry_t)));
        if (!grown) return -2;
        store->entries = grown;
        store->capacity = capacity;
    }
    zu_config_entry_t *entry = &store->entries[store->count++];
    copy_cut(entry->section, sizeof entry->section, section);
    copy_cut(entry->key, sizeof entry->key, key);
    copy_cut(entry->value, sizeof entry->value, value);
    return 0;
}

namespace {
enum class line_kind_t { OTHER, HEADER, ENTRY };
}

// Reads one line (at most 255 characters, as fgets gives them) the way the file is read: a
// comment or blank, a header (which changes *section), or an entry with its key and value, which
// point into `line`. A header without ']' and a line without '=' are OTHER.
static line_kind_t read_line(char *line, char section[64], char **key_out, char **value_out) {
    zu_config_trim(line);
    if (line[0] == '\0' || line[0] == '#' || line[0] == ';') return line_kind_t::OTHER;
    if (line[0] == '[') {
        char *close = strchr(line, ']');
        if (!close) return line_kind_t::OTHER;
        *close = '\0';
        copy_cut(section, 64, line + 1);
        zu_config_trim(section);
        return line_kind_t::HEADER;
    }
    char *eq = strchr(line, '=');
    if (!eq) return line_kind_t::OTHER;
    *eq = '\0';
    char *key = line;
    char *value = eq + 1;
    zu_config_trim(key);
    zu_config_trim(value);
    if (char *c = strchr(value, ';')) *c = '\0';
    if (char *c = strchr(value, '#')) *c = '\0';
    zu_config_trim(value);
    size_t len = strlen(value);
    if (len > 0 && value[0] == '"') {
        char *last = strrchr(value + 1, '"');
        if (last) {
            *last = '\0';
            value = value + 1;
        }
    }
    *key_out = key;
    *value_out = value;
    return line_kind_t::ENTRY;
}

int zu_config_parse(const char *path, zu_config_t *store) {
    zu_file_ptr file(fopen(path, "r"));
    if (!file) return -1;
    char section[64] = "";
    char line[256];
    while (fgets(line, sizeof line, file.get())) {
        char *key = nullptr;
        char *value = nullptr;
        if (read_line(line, section, &key, &value) != line_kind_t::ENTRY) continue;
        if (zu_config_add(store, section, key, value) != 0) return -2;
    }
    return 0;
}

const char *zu_config_get(const zu_config_t *store, const char *section, const char *key) {
    if (!store || !section || !key || store->count == 0) return nullptr;
    for (size_t i = 0; i < store->count; ++i) {
        const zu_config_entry_t &e = store->entries[i];
        if (strcmp(e.section, section) == 0 && strcmp(e.key, key) == 0) return e.value;
    }
    return nullptr;
}

int zu_config_set(zu_config_t *store, const char *section, const char *key, const char *value) {
    if (!store || !section || !key || !value) return -1;
    for (size_t i = 0; i < store->count; ++i) {
        zu_config_entry_t &e = store->entries[i];
        if (strcmp(e.section, section) == 0 && strcmp(e.key, key) == 0) {
            copy_cut(e.value, sizeof e.value, value);
            return 0;
        }
    }
    return zu_config_add(store, section, key, value);
}

// Longest line the reader takes whole, without its line feed.
static constexpr size_t MAX_LINE = 255;

static bool edge_space(const char *text) {
    size_t len = strlen(text);
    return len > 0 && (isspace(static_cast<unsigned char>(text[0])) ||
                       isspace(static_cast<unsigned char>(text[len - 1])));
}

// A value that the reader would trim or unquote is saved in quotes.
static bool needs_quotes(const char *value) {
    return edge_space(value) || value[0] == '"';
}

// A C0 control character, DEL, or a C1 control character (U+0080..U+009F, C2 80..C2 9F).
static bool has_control_character(const char *text) {
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; ++c) {
        if (*c < 0x20 || *c == 0x7f) return true;
        if (*c == 0xc2 && c[1] >= 0x80 && c[1] <= 0x9f) return true;
    }
    return false;
}

bool zu_config_entry_round_trips(const char *section, const char *key, const char *value) {
    if (!section || !key || !value) return false;
    // A line break would add lines of the sender's choosing.
    if (has_control_character(section) || has_control_character(key) ||
        has_control_character(value))
        return false;
    // A ']' ends the header early; the reader trims names.
    if (strchr(section, ']') || edge_space(section) || edge_space(key)) return false;
    // '=' moves the split; a leading '[' reads as a header, '#' or ';' as a comment.
    if (key[0] == '\0' || strchr(key, '=') || strchr("[#;", key[0])) return false;
    // The reader cuts a value at its first ';' or '#', quoted or not.
    if (strpbrk(value, ";#")) return false;
    size_t line = strlen(key) + 1 + strlen(value) + (needs_quotes(value) ? 2 : 0);
    return line <= MAX_LINE && strlen(section) + 2 <= MAX_LINE;
}
// Temporary files of a save are named after the file: its name, this suffix, six characters of
// mkstemp.
static constexpr char TEMP_SUFFIX[] = ".tmp";
static constexpr size_t TEMP_UNIQUE = 6;

namespace {
// A line of the file as it was, and what the reader made of it.
struct file_line_t {
    std::string raw; // as read, with its line feed when it had one
    std::string section;
    line_kind_t kind;
    std::string key, value;
};
} // namespace

// The file's lines as the reader takes them (pieces of at most 255 characters); empty when the
// file cannot be read.
static std::vector<file_line_t> read_file_lines(const char *path) {
    std::vector<file_line_t> lines;
    zu_file_ptr file(fopen(path, "r"));
    if (!file) return lines;
    char section[64] = "";
    char line[256];
    while (fgets(line, sizeof line, file.get())) {
        file_line_t l;
        l.raw = line;
        char *key = nullptr;
        char *value = nullptr;
        l.kind = read_line(line, section, &key, &value);
        l.section = section;
        if (l.kind == line_kind_t::ENTRY) {
            // As the store holds them, so that a line matches the entry read from it.
            zu_config_entry_t held;
            copy_cut(held.key, sizeof held.key, key);
            copy_cut(held.value, sizeof held.value, value);
            l.key = held.key;
            l.value = held.value;
        }
        lines.push_back(std::move(l));
    }
    return lines;
}

// "key=value" as the reader reads it back, quoted where the reader would trim or unquote.
static std::string entry_text(const zu_config_entry_t &e) {
    const char *quote = needs_quotes(e.value) ? "\"" : "";
    return std::string(e.key) + "=" + quote + e.value + quote + "\n";
}

// The line of an entry whose value changed: its text up to the value, the new value, and the
// comment that followed the old value.
static std::string changed_line(const std::string &raw, const zu_config_entry_t &e) {
    std::string text = raw;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    size_t eq = text.find('=');
    size_t start = text.find_first_not_of(" \t", eq + 1);
    if (start == std::string::npos) start = text.size();
    size_t comment = text.find_first_of(";#", eq + 1);
    std::string tail = comment == std::string::npos ? "" : " " + text.substr(comment);
    const char *quote = needs_quotes(e.value) ? "\"" : "";
    return text.substr(0, start) + quote + e.value + quote + tail + "\n";
}

// The new text of the file: its lines, comments and blank lines as they were, each entry's line
// with the store's value (the lines of entries the store lacks left out), and the store's other entries after the last line of their section
// (a section the file lacks at its end, entries without a section at its start).
static std::string layout(const zu_config_t *store, const std::vector<file_line_t> &lines) {
    // The store's entries of each section and key, in store order.
    std::unordered_map<std::string, std::vector<size_t>> by_name;
    auto name_of = [](const std::string &section, const std::string &key) {
        return section + '\0' + key;
    };
    for (size_t i = 0; i < store->count; ++i)
        by_name[name_of(store->entries[i].section, store->entries[i].key)].push_back(i);
    std::vector<bool> written(store->count, false);
    std::unordered_map<std::string, size_t> seen;      // entries of a name met in the file so far
    std::unordered_map<std::string, size_t> last_line; // last line of each section in the file
    std::vector<std::string> out;
    for (const file_line_t &l : lines) {
        std::string text = l.raw;
        if (l.kind == line_kind_t::ENTRY) {
            std::string name = name_of(l.section, l.key);
            size_t n = seen[name]++;
            auto found = by_name.find(name);
            if (found != by_name.end() && n < found->second.size()) {
                size_t i = found->second[n];
                written[i] = true;
                if (l.value != store->entries[i].value) text = changed_line(l.raw, store->entries[i]);
            } else {
                continue; // the store no longer holds it
            }
        }
        if (!text.empty() && text.back() != '\n') text.push_back('\n');
        out.push_back(text);
        if (l.kind != line_kind_t::OTHER) last_line[l.section] = out.size() - 1;
    }
    // Entries the file lacks, gathered by where they go.
    std::unordered_map<size_t, std::string> after;
    std::string start, end;
    std::string end_section;
    bool end_started = false;
    for (size_t i = 0; i < store->count; ++i) {
        if (written[i]) continue;
        const zu_config_entry_t &e = store->entries[i];
        auto found = last_line.find(e.section);
        if (found != last_line.end()) {
            after[found->second] += entry_text(e);
        } else if (e.section[0] == '\0') {
            start += entry_text(e);
        } else {
            if (!end_started || end_section != e.section) {
                if (!out.empty() || end_started || !start.empty()) end += "\n";
                end += "[" + std::string(e.section) + "]\n";
                end_section = e.section;
                end_started = true;
            }
            end += entry_text(e);
        }
    }
    std::string text = start;
    for (size_t i = 0; i < out.size(); ++i) {
        text += out[i];
        auto found = after.find(i);
        if (found != after.end()) text += found->second;
    }
    return text + end;
}

// Writes into a temporary file beside the target and renames it over the target, so that a
// crash or a full disk never leaves a cut configuration behind.
int zu_config_save(const zu_config_t *store, const char *path) {
    if (!store || !path) return -1;
    std::string text = layout(store, read_file_lines(path));
    std::string tmp = std::string(path) + TEMP_SUFFIX + std::string(TEMP_UNIQUE, 'X');
    int fd = mkstemp(tmp.data());
    if (fd < 0) return -1;
    // The file keeps its permissions; a new one gets those that creating it directly would give.
    struct stat st;
    mode_t mode;
    if (stat(path, &st) == 0) {
        if (access(path, W_OK) != 0) {
            close(fd);
            unlink(tmp.c_str());
            return -1;
        }
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
    FILE *fp = fdopen(fd, "w");
    if (!fp) {
        close(fd);
        unlink(tmp.c_str());
        return -1;
    }
    bool ok = fwrite(text.data(), 1, text.size(), fp) == text.size();
    if (fflush(fp) != 0 || fsync(fileno(fp)) != 0) ok = false;
    if (fclose(fp) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// Whether `name` is a temporary file name of a save of the file called `base`.
static bool is_temp_name(std::string_view name, std::string_view base) {
    size_t prefix = base.size() + sizeof TEMP_SUFFIX - 1;
    if (name.size() != prefix + TEMP_UNIQUE || name.substr(0, base.size()) != base ||
        name.substr(base.size(), sizeof TEMP_SUFFIX - 1) != TEMP_SUFFIX)
        return false;
    for (char c : name.substr(prefix))
        if (!isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

int zu_config_remove_leftovers(const char *path, void (*removed)(const char *file)) {
    if (!path) return -1;
    std::string_view whole(path);
    size_t slash = whole.rfind('/');
    std::string dir = slash == std::string_view::npos ? std::string(".")
                      : slash == 0                    ? std::string("/")
                                                      : std::string(whole.substr(0, slash));
    std::string_view base = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
    DIR *listing = opendir(dir.c_str());
    if (!listing) return -1;
    int count = 0;
    while (const dirent *entry = readdir(listing)) {
        if (!is_temp_name(entry->d_name, base)) continue;
        std::string file = dir + "/" + entry->d_name;
        struct stat st;
        if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
            continue;
        if (unlink(file.c_str()) != 0) continue;
        ++count;
        if (removed) removed(file.c_str());
    }
    closedir(listing);
    return count;
}
