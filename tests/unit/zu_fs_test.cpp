/*
 * Tests the path helpers of core/fs.h: cutting a path to its directory, finding and creating
 * directories, and locating the executable, the home and the per-user directory. File tests work
 * in a TempDir, while others compare with what the system reports through /proc/self/exe and
 * getpwuid. The working directory and the environment belong to the whole process, so tests that
 * depend on them set them anew for each case.
 */
#include "harness/temp_dir.h"
#include "core/fs.h"
#include "core/fs_internal.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(Fs, GetDirPath) {
    struct {
        const char *in;
        const char *out; // null: none
    } cases[] = {{"/a/b/c", "/a/b"},
                 {"a\\b/c", "a\\b"},
                 {"a/b\\c", "a/b"},
                 {"/x", ""},
                 {"dir/", "dir"},
                 {"plain", nullptr},
                 {"C:\\app\\x.exe", "C:\\app"}};
    for (const auto &c : cases) {
        // The function cuts the path in place, so each case works on a writable copy instead of
        // the literal.
        std::string buf = c.in;
        char *got = zu_get_dir_path(buf.data());
        if (!c.out) {
            EXPECT_EQ(got, nullptr) << c.in;
            // Comparing the whole std::string also notices a NUL written into it, since its length
            // stays as it was.
            EXPECT_EQ(buf, c.in);
        } else {
            // The result is the start of the caller's buffer, not new storage. For /x the only
            // separator is the first character, so what remains is empty, not null.
            ASSERT_EQ(got, buf.data()) << c.in;
            EXPECT_STREQ(got, c.out) << c.in;
        }
    }
    EXPECT_EQ(zu_get_dir_path(nullptr), nullptr);
}

TEST(Fs, FileExists) {
    TempDir dir;
    std::string file = dir.write("sub/f.txt", "x");
    EXPECT_EQ(zu_fs_exists(file.c_str()), 1);
    EXPECT_EQ(zu_fs_exists(dir.file("sub").c_str()), 1); // a directory counts
    // To Linux a backslash is an ordinary name character, so this passes only if the function
    // treats it as a separator.
    EXPECT_EQ(zu_fs_exists((dir.path() + "\\sub\\f.txt").c_str()), 1);
    EXPECT_EQ(zu_fs_exists(dir.file("none").c_str()), 0);
    EXPECT_EQ(zu_fs_exists(""), 0);
    EXPECT_EQ(zu_fs_exists(nullptr), 0);
}

// Paths relative to a fresh directory; `made` lists what must exist afterwards.
TEST(Fs, EnsureDir) {
    struct {
        const char *path;
        int result;
        std::vector<const char *> made;
        std::vector<const char *> absent;
    } cases[] = {
        {"one/two/three/", 0, {"one", "one/two", "one/two/three"}, {}},
        {"a\\b\\c", 0, {"a", "a/b", "a/b/c"}, {}},
        {"exists/already", 0, {"exists/already"}, {}},
        {"double//slash", 0, {"double/slash"}, {}},
        {"x:/y", -1, {}, {"x:"}},     // a drive prefix is never created alone
        {"file.txt/sub", -1, {}, {}}, // a file in the way
        {"file.txt", 0, {}, {}},      // an existing file of that name counts as done
    };
    for (const auto &c : cases) {
        TempDir dir;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        fs::create_directories("exists/already");
        dir.write("file.txt", "x");
        EXPECT_EQ(zu_ensure_dir(c.path), c.result) << c.path;
        for (const char *p : c.made)
            EXPECT_TRUE(fs::is_directory(p)) << c.path << ": " << p;
        for (const char *p : c.absent)
            EXPECT_FALSE(fs::exists(p)) << c.path << ": " << p;
        // Leaves the case's directory before dir goes out of scope at the end of the iteration.
        ASSERT_EQ(chdir("/"), 0);
    }
    EXPECT_EQ(zu_ensure_dir(nullptr), 0);
    EXPECT_EQ(zu_ensure_dir(""), 0);
}

TEST(Fs, EnsureDirAbsoluteAndTooLong) {
    TempDir dir;
    std::string deep = dir.file("p/q/r");
    EXPECT_EQ(zu_ensure_dir(deep.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(deep));
    // Longer than the 511 characters it can handle: refused rather than cut.
    std::string too_long = dir.path() + "/" + std::string(600, 'l');
    EXPECT_EQ(zu_ensure_dir(too_long.c_str()), -1);
    // The p made above guarantees at least one entry, which dereferencing a fresh iterator needs.
    EXPECT_EQ(fs::directory_iterator(dir.path())->path().filename(), "p");
}

TEST(Fs, ExecutablePath) {
    char expected[PATH_MAX];
    // readlink adds no NUL, so one byte is held back for the one written at expected[n].
    ssize_t n = readlink("/proc/self/exe", expected, sizeof expected - 1);
    ASSERT_GT(n, 0);
    expected[n] = '\0';
    char buf[1024];
    ASSERT_EQ(zu_get_executable_path(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, expected);
    EXPECT_EQ(zu_get_executable_path(buf, static_cast<uint32_t>(n)), -1); // no room for the NUL
    EXPECT_EQ(zu_get_executable_path(buf, static_cast<uint32_t>(n + 1)), 0);
    EXPECT_EQ(zu_get_executable_path(nullptr, 10), -1);
}

TEST(Fs, HomeDirFromThePasswordDatabase) {
    const struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // Copied because getpwuid may reuse its static record in a later call.
    std::string home = pw->pw_dir;
    char buf[512];
    ASSERT_EQ(zu_get_home_dir(buf, sizeof buf), 0);
    EXPECT_EQ(buf, home);
    // A short buffer still succeeds here: three bytes take two characters and the NUL, so /home/u
    // would give /h.
    char small[3];
    ASSERT_EQ(zu_get_home_dir(small, sizeof small), 0);
    EXPECT_EQ(std::string(small), home.substr(0, 2));
    EXPECT_EQ(zu_get_home_dir(nullptr, 10), -1);
    EXPECT_EQ(zu_get_home_dir(buf, 0), -1);
}

// XDG_CONFIG_HOME when absolute, else HOME when absolute, else the password database's home.
TEST(Fs, UserDirFollowsXdgThenHome) {
    const struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    struct {
        const char *xdg, *home; // null: unset
        std::string expect;
    } const cases[] = {
        {"/x/conf", "/h", "/x/conf/zu_server"},
        {"relative", "/h", "/h/.config/zu_server"},
        {nullptr, "/h", "/h/.config/zu_server"},
        {"", "/h", "/h/.config/zu_server"},
        {nullptr, "rel", std::string(pw->pw_dir) + "/.config/zu_server"},
        {nullptr, nullptr, std::string(pw->pw_dir) + "/.config/zu_server"},
    };
    for (const auto &c : cases) {
        c.xdg ? setenv("XDG_CONFIG_HOME", c.xdg, 1) : unsetenv("XDG_CONFIG_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        char buf[512];
        ASSERT_EQ(zu_get_user_dir(buf, sizeof buf), 0);
        EXPECT_EQ(buf, c.expect);
        // The suffix /zu_server alone has ten characters, so eight bytes are too few in every
        // case.
        char small[8];
        EXPECT_EQ(zu_get_user_dir(small, sizeof small), -1) << "a cut path is never given";
    }
}

} // namespace
