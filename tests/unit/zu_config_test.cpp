/*
 * Drives the configuration store through its whole cycle: text is parsed into an ordered list of
 * section, key and value entries, looked up and changed, then saved and read again. Most tests
 * work on a Store, which pairs init with free, and compare its contents as tuples, so order and
 * duplicates count. Saving is checked in two forms, a compact one for a new path and one that
 * edits the existing text in place. The failure tests change process-wide settings and put them
 * back before checking results.
 */
#include "harness/temp_dir.h"
#include "core/config.h"
#include "core/config_internal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <set>
#include <tuple>
#include <vector>

namespace {

using Entry = std::tuple<std::string, std::string, std::string>; // section, key, value

// Copies the entries in store order, duplicates included, into values that GoogleTest can compare
// and print.
std::vector<Entry> entries_of(const zu_config_t &store) {
    std::vector<Entry> out;
    for (size_t i = 0; i < store.count; ++i)
        out.emplace_back(store.entries[i].section, store.entries[i].key, store.entries[i].value);
    return out;
}

// A store filled from a file; freed with the fixture.
struct Store {
    zu_config_t cfg;
    Store() { zu_config_init(&cfg); }
    ~Store() { zu_config_free(&cfg); }
    // Each call writes the same in.conf, so a second call replaces the file's text while the
    // entries already in cfg stay.
    int parse_text(const TempDir &dir, const std::string &text) {
        return zu_config_parse(dir.write("in.conf", text).c_str(), &cfg);
    }
};

// name becomes part of the generated test's name, so it may hold only letters, digits and
// underscores.
struct ParseCase {
    const char *name;
    std::string text;
    std::vector<Entry> expected;
};

// GoogleTest finds this through argument-dependent lookup and uses it to show a failing case by
// its name.
void PrintTo(const ParseCase &c, std::ostream *os) {
    *os << c.name;
}

class ConfigParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ConfigParseTest, ReadsEntries) {
    TempDir dir;
    Store s;
    // Zero is expected for every row, including those with a line that has no equals sign or a
    // header that is never closed: such lines are skipped, not reported.
    ASSERT_EQ(s.parse_text(dir, GetParam().text), 0);
    EXPECT_EQ(entries_of(s.cfg), GetParam().expected);
}

// Lengths chosen to sit at the limits. "a=" and 253 characters make exactly 255, so the "b=" that
// follows is read as a line of its own.
const std::string x253(253, 'x');
const std::string y43(43, 'y');
// With " bbb" the header name is 66 characters; cut to 63 it is the 62 letters and one space, and
// trimming then removes the space.
const std::string a62(62, 'a');
const std::string k70(70, 'k');

// The rows pin the order of the steps on a value. Comments are cut first: "a;b" in quotes becomes
// "a with a lone opening quote, which is kept. Trimming comes next and the outer quotes go last,
// which is why spaces inside them survive. A value that is all comment leaves an empty entry
// rather than none.
INSTANTIATE_TEST_SUITE_P(
    Rules, ConfigParseTest,
    ::testing::Values(
        ParseCase{"SpacesAndTrailingComment", "key = value ; note\n", {{"", "key", "value"}}},
        ParseCase{"TabsAroundTheEquals", "\tkey\t=\tvalue\t\n", {{"", "key", "value"}}},
        ParseCase{"QuotesKeepInnerSpaces", "k = \"  a b  \"\n", {{"", "k", "  a b  "}}},
        ParseCase{"QuotedThenComment", "k = \"a b\" ; c\n", {{"", "k", "a b"}}},
        ParseCase{"QuoteToTheLastQuote", "k = \"a\"b\"\n", {{"", "k", "a\"b"}}},
        ParseCase{
            "OpeningQuoteOnlyIsKept", "k = \"abc\nq = \"\n", {{"", "k", "\"abc"}, {"", "q", "\""}}},
        ParseCase{"SemicolonInsideQuotesCuts", "k = \"a;b\"\n", {{"", "k", "\"a"}}},
        ParseCase{"HashStartsAComment", "k = #x\n", {{"", "k", ""}}},
        ParseCase{"SemicolonThenHash", "k = a # b ; c\n", {{"", "k", "a"}}},
        ParseCase{"CommentAndBlankLines",
                  "# one\n; two\n\n   \n\t\nk=v\n  # indented\n",
                  {{"", "k", "v"}}},
        ParseCase{"LineWithoutEqualsSkipped", "novalue\nk=v\n", {{"", "k", "v"}}},
        ParseCase{"EmptyKey", "= v\n", {{"", "", "v"}}},
        ParseCase{"EqualsInValue", "k = a=b\n", {{"", "k", "a=b"}}},
        ParseCase{"KeysBeforeFirstHeader", "a=1\n[s]\nb=2\n", {{"", "a", "1"}, {"s", "b", "2"}}},
        ParseCase{"HeaderTrimmedAndTailIgnored",
                  "[  sec  ] tail\nk=v\n[t]]\nj=w\n",
                  {{"sec", "k", "v"}, {"t", "j", "w"}}},
        ParseCase{"UnclosedHeaderKeepsSection",
                  "[a]\nk=1\n[b\nk2=2\n",
                  {{"a", "k", "1"}, {"a", "k2", "2"}}},
        ParseCase{"DuplicatesKept", "[s]\nk=1\nk=2\n", {{"s", "k", "1"}, {"s", "k", "2"}}},
        ParseCase{"CrLf", "[s]\r\nk = v\r\n\r\nj=\"w\"\r\n", {{"s", "k", "v"}, {"s", "j", "w"}}},
        ParseCase{"LongLineSplitsAt255",
                  "a=" + x253 + "b=" + y43 + "\n",
                  {{"", "a", x253}, {"", "b", y43}}},
        ParseCase{"SectionCutTo63ThenTrimmed", "[" + a62 + " bbb]\nk=v\n", {{a62, "k", "v"}}},
        ParseCase{"KeyCutTo63", k70 + "=v\n", {{"", k70.substr(0, 63), "v"}}},
        ParseCase{"NoFinalLineFeed", "[s]\nk=v", {{"s", "k", "v"}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Config, ParseMissingFileIsMinusOne) {
    TempDir dir;
    Store s;
    EXPECT_EQ(zu_config_parse(dir.file("none.conf").c_str(), &s.cfg), -1);
    EXPECT_EQ(s.cfg.count, 0u);
}

TEST(Config, ParseAppendsToWhatTheStoreHolds) {
    TempDir dir;
    Store s;
    ASSERT_EQ(s.parse_text(dir, "a=1\n"), 0);
    // The repeated key does not update the first entry; parsing only appends, so a lookup would
    // still give "1".
    ASSERT_EQ(s.parse_text(dir, "a=2\n"), 0);
    EXPECT_EQ(entries_of(s.cfg), (std::vector<Entry>{{"", "a", "1"}, {"", "a", "2"}}));
}

TEST(Config, LookupAndChange) {
    TempDir dir;
    Store s;
    // Nothing has been added yet, so the entry array is still null and the lookup must cope with
    // that.
    EXPECT_EQ(zu_config_get(&s.cfg, "", ""), nullptr); // empty store
    ASSERT_EQ(s.parse_text(dir, "top=0\n[s]\nk=1\nk=2\n[S]\nk=3\n"), 0);

    EXPECT_EQ(zu_config_get(&s.cfg, nullptr, "k"), nullptr);
    EXPECT_EQ(zu_config_get(&s.cfg, "s", nullptr), nullptr);
    EXPECT_STREQ(zu_config_get(&s.cfg, "", "top"), "0");
    EXPECT_STREQ(zu_config_get(&s.cfg, "s", "k"), "1"); // the first of two
    EXPECT_STREQ(zu_config_get(&s.cfg, "S", "k"), "3"); // names are case-sensitive
    EXPECT_EQ(zu_config_get(&s.cfg, "s", "K"), nullptr);

    // A change rewrites the first match in place: a pointer from before shows the new text.
    const char *before = zu_config_get(&s.cfg, "s", "k");
    ASSERT_EQ(zu_config_set(&s.cfg, "s", "k", "changed"), 0);
    EXPECT_STREQ(before, "changed");
    // Index 2 is the second k of [s], after top and the first k; the change must not reach it.
    EXPECT_EQ(std::get<2>(entries_of(s.cfg)[2]), "2");

    EXPECT_EQ(zu_config_set(&s.cfg, nullptr, "k", "v"), -1);
    EXPECT_EQ(zu_config_set(&s.cfg, "s", nullptr, "v"), -1);
    EXPECT_EQ(zu_config_set(&s.cfg, "s", "k", nullptr), -1);
    // Still the four parsed entries: rewriting a match adds none, and neither do the three refused
    // calls.
    EXPECT_EQ(s.cfg.count, 4u);

    // New entries go to the end, names and values cut to their fields.
    std::string long_value(300, 'v');
    std::string long_name(100, 'n');
    ASSERT_EQ(zu_config_set(&s.cfg, long_name.c_str(), long_name.c_str(), long_value.c_str()), 0);
    ASSERT_EQ(s.cfg.count, 5u);
    // Section and key keep 63 characters and the value 255, the same limits that parsing applies.
    EXPECT_EQ(entries_of(s.cfg).back(),
              Entry(long_name.substr(0, 63), long_name.substr(0, 63), long_value.substr(0, 255)));
    // Overwriting an existing value cuts it at the same length as adding a new one.
    ASSERT_EQ(zu_config_set(&s.cfg, "s", "k", long_value.c_str()), 0);
    EXPECT_EQ(std::string(zu_config_get(&s.cfg, "s", "k")), long_value.substr(0, 255));
}

// Each step fits twice the old capacity plus 8: 0 gives 8, 8 gives 24, 24 gives 56. Element i of
// capacity_after is the capacity with i + 1 entries stored, so index 8, the ninth entry, is the
// first to need a larger array.
TEST(Config, GrowsBy8Then24Then56) {
    Store s;
    EXPECT_EQ(s.cfg.capacity, 0u);
    EXPECT_EQ(s.cfg.entries, nullptr);
    std::vector<size_t> capacity_after;
    for (int i = 0; i < 25; ++i) {
        std::string key = std::string("k") + std::to_string(i);
        ASSERT_EQ(zu_config_set(&s.cfg, "s", key.c_str(), std::to_string(i).c_str()), 0);
        capacity_after.push_back(s.cfg.capacity);
    }
    EXPECT_EQ(capacity_after[0], 8u);
    EXPECT_EQ(capacity_after[7], 8u);
    EXPECT_EQ(capacity_after[8], 24u);
    EXPECT_EQ(capacity_after[23], 24u);
    EXPECT_EQ(capacity_after[24], 56u);
    // Every entry survived the moves.
    for (int i = 0; i < 25; ++i)
        EXPECT_STREQ(zu_config_get(&s.cfg, "s", (std::string("k") + std::to_string(i)).c_str()),
                     std::to_string(i).c_str());
}

TEST(Config, SaveWritesTheCompactFormAndReadsBack) {
    TempDir dir;
    Store s;
    ASSERT_EQ(s.parse_text(dir, "# heading\nfree = 1\n\n[a]\n  x = \"1 2\"  ; c\nx=dup\n"
                                "[b]\n; nothing\ny=2\n"),
              0);
    ASSERT_EQ(zu_config_set(&s.cfg, "b", "z", "3"), 0);
    ASSERT_EQ(zu_config_set(&s.cfg, "c", "w", "4"), 0);
    ASSERT_EQ(zu_config_set(&s.cfg, "a", "late", "5"), 0);

    std::string out = dir.file("out.conf");
    // The path does not exist yet, so the compact form is written: store order, no comments, no
    // spaces around the equals sign. A header is written whenever the section changes, so [a]
    // appears twice because "late" was added after the entry of [c].
    ASSERT_EQ(zu_config_save(&s.cfg, out.c_str()), 0);
    EXPECT_EQ(TempDir::read(out), "free=1\n"
                                  "\n[a]\nx=1 2\nx=dup\n"
                                  "\n[b]\ny=2\nz=3\n"
                                  "\n[c]\nw=4\n"
                                  "\n[a]\nlate=5\n");

    Store again;
    ASSERT_EQ(zu_config_parse(out.c_str(), &again.cfg), 0);
    // Order can be compared too, since the compact form follows the store.
    EXPECT_EQ(entries_of(again.cfg), entries_of(s.cfg));
}

// Saving over the file the store was read from keeps what a person wrote there: comments, blank
// lines, spacing, the order; a changed value keeps its line's comment; entries the file lacks go
// after the last line of their section, or at the end under a header of their own.
TEST(Config, SaveOverTheFileKeepsItsCommentsAndLayout) {
    TempDir dir;
    const std::string text = "# heading\nfree = 1\n\n[a]\n  x = \"1 2\"  ; the pair\nx=dup\n"
                             "# about b\n[b]\n; nothing\ny = 2\n\n# trailing words\n";
    std::string path = dir.write("server.conf", text);
    Store s;
    ASSERT_EQ(zu_config_parse(path.c_str(), &s.cfg), 0);

    ASSERT_EQ(zu_config_save(&s.cfg, path.c_str()), 0);
    EXPECT_EQ(TempDir::read(path), text); // nothing changed: the same bytes

    // Only the first x changes; x=dup stays. The new value has spaces at its ends, which parsing
    // would trim, so it has to be written in quotes.
    ASSERT_EQ(zu_config_set(&s.cfg, "a", "x", " spaced "), 0);
    ASSERT_EQ(zu_config_set(&s.cfg, "b", "y", "3"), 0);
    ASSERT_EQ(zu_config_set(&s.cfg, "a", "late", "5"), 0);
    ASSERT_EQ(zu_config_set(&s.cfg, "c", "w", "4"), 0);
    // An entry without a section belongs before the first header, so it lands after "free = 1" and
    // ahead of the blank line.
    ASSERT_EQ(zu_config_set(&s.cfg, "", "top", "6"), 0);
    ASSERT_EQ(zu_config_save(&s.cfg, path.c_str()), 0);
    EXPECT_EQ(TempDir::read(path), "# heading\nfree = 1\ntop=6\n\n[a]\n"
                                   "  x = \" spaced \" ; the pair\nx=dup\nlate=5\n"
                                   "# about b\n[b]\n; nothing\ny = 3\n\n# trailing words\n"
                                   "\n[c]\nw=4\n");
    Store again;
    ASSERT_EQ(zu_config_parse(path.c_str(), &again.cfg), 0);
    std::vector<Entry> reread = entries_of(again.cfg), saved = entries_of(s.cfg);
    // Compared without order: late and top sit at the end of the store but inside their sections
    // in the file, so reading it back gives another sequence.
    EXPECT_EQ(std::multiset<Entry>(reread.begin(), reread.end()),
              std::multiset<Entry>(saved.begin(), saved.end()));
}

TEST(Config, StoreHoldsAtMostTheCapOfEntries) {
    Store s;
    for (size_t i = 0; i < ZU_CONFIG_MAX_ENTRIES; ++i)
        ASSERT_EQ(zu_config_add(&s.cfg, "s", "k", "v"), 0);
    // zu_config_add appends even when the key exists, which is how one repeated pair fills the
    // store. At the cap it gives -2, distinct from the -1 for null arguments.
    EXPECT_EQ(zu_config_add(&s.cfg, "s", "k", "v"), -2);
    EXPECT_EQ(zu_config_set(&s.cfg, "s", "other", "v"), -2);
    // Changing an existing entry needs no new slot, so it works on a full store.
    EXPECT_EQ(zu_config_set(&s.cfg, "s", "k", "changed"), 0);
    EXPECT_EQ(s.cfg.count, ZU_CONFIG_MAX_ENTRIES);
}

TEST(Config, SaveStartingWithASectionHasNoLeadingBlankLine) {
    TempDir dir;
    Store s;
    ASSERT_EQ(zu_config_set(&s.cfg, "s", "k", "v"), 0);
    std::string out = dir.file("out.conf");
    ASSERT_EQ(zu_config_save(&s.cfg, out.c_str()), 0);
    // The blank line before a header only separates it from earlier output, and here there is
    // none.
    EXPECT_EQ(TempDir::read(out), "[s]\nk=v\n");
}

TEST(Config, SaveKeepsThePermissionsOfTheFile) {
    TempDir dir;
    Store s;
    ASSERT_EQ(zu_config_set(&s.cfg, "s", "k", "new"), 0);
    std::string path = dir.write("server.conf", "[s]\nk=old\n");
    // Set with chmod, which the umask does not affect, so the starting mode is the same in every
    // environment.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(zu_config_save(&s.cfg, path.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(TempDir::read(path), "[s]\nk=new\n");

    // A new file gets the mode that creating it directly would give.
    mode_t old_mask = umask(027);
    // With a mask of 027 the usual creation mode 0666 becomes 0640.
    std::string fresh = dir.file("fresh.conf");
    int rc = zu_config_save(&s.cfg, fresh.c_str());
    // The umask belongs to the whole process, so it is restored before the assertion below can
    // leave the test.
    umask(old_mask);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A write that fails half-way (here: the file size limit, as a full disk would) gives -1 and
// leaves the old file whole, with no temporary file left beside it.
TEST(Config, FailedSaveLeavesTheOldFile) {
    TempDir dir;
    Store s;
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(zu_config_set(&s.cfg, "section", ("key" + std::to_string(i)).c_str(),
                                "a value that makes the file long enough"),
                  0);
    const std::string old_text = "[s]\nk=old\n";
    std::string path = dir.write("server.conf", old_text);

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process; with the signal ignored, the write past the
    // limit fails with an error that the save can report.
    auto saved_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Each of the 200 lines is at least 45 bytes, about 9000 in all, so the save runs into this
    // limit part of the way. Only the soft limit is lowered, which lets an unprivileged process
    // raise it again.
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = zu_config_save(&s.cfg, path.c_str());
    // Put back before any check, because the limit would also apply to other files this process
    // writes.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, saved_handler);

    EXPECT_EQ(rc, -1);
    EXPECT_EQ(TempDir::read(path), old_text);
    size_t files = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++files;
    }
    // Just server.conf. The count has to come before adir is created below, which would add to it.
    EXPECT_EQ(files, 1u);

    // The parent directory is missing and is not created by the save.
    EXPECT_EQ(zu_config_save(&s.cfg, dir.file("no/such/dir/x.conf").c_str()), -1);
    // A directory in the way is not replaced.
    std::filesystem::create_directory(dir.file("adir"));
    EXPECT_EQ(zu_config_save(&s.cfg, dir.file("adir").c_str()), -1);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("adir")));
}

TEST(Config, TrimWhitespace) {
    struct {
        const char *in;
        const char *out;
    } cases[] = {{"", ""}, {" \t\r\n\v\f", ""}, {"  a b  ", "a b"}, {"x", "x"}, {"\ty\r\n", "y"}};
    for (const auto &c : cases) {
        std::string buf = c.in;
        // Trimming works in place on a writable buffer and leaves the string object's own length
        // as it was, so the result is compared as C text up to the new NUL.
        zu_config_trim(buf.data());
        EXPECT_STREQ(buf.c_str(), c.out) << '"' << c.in << '"';
    }
    // Null is accepted and ignored; returning at all is the check.
    zu_config_trim(nullptr);
}

} // namespace
