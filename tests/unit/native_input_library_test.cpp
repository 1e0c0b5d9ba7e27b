// The library layer without an X server: argument rules and the trace backend's lines, and the
// error records when no synthesiser or clipboard can be created (checked in a child process
// with its own environment and standard error).
#include <gtest/gtest.h>

#include "native_input.h"

#include "harness/temp_dir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

// text matches pattern, where '#' in the pattern stands for one decimal digit.
bool matches(const std::string &text, const std::string &pattern) {
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); i++)
        if (pattern[i] == '#' ? !isdigit(static_cast<unsigned char>(text[i]))
                              : text[i] != pattern[i])
            return false;
    return true;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Runs f on a new thread with the trace backend writing to a fresh file; the file's lines
// after the thread (and with it the synthesiser) ended.
std::vector<std::string> trace_of(const std::function<void()> &f) {
    TempDir dir;
    std::string path = dir.file("trace.log");
    setenv("ZU_INPUT_BACKEND", ("trace:" + path).c_str(), 1);
    std::thread(f).join();
    unsetenv("ZU_INPUT_BACKEND");
    return lines_of(TempDir::read(path));
}

TEST(NativeInputTrace, EachOperationIsOneLineInTheSynthesiserVocabulary) {
    struct {
        std::function<int()> call;
        int result;
        const char *line; // null: nothing written
    } const cases[] = {
        {[] { return ni_move_mouse(5, -7, 1); }, 0, "move rel 5 -7"},
        {[] { return ni_move_mouse(100, 200, 0); }, 0, "move abs 100 200"},
        {[] { return ni_mouse_button(0, 2); }, 0, "button 0 click"},
        {[] { return ni_mouse_button(5, 1); }, 0, "button 5 release"},
        {[] { return ni_key_action(10, 2); }, 0, "key char U+0061 click"},
        {[] { return ni_key_action(0, 0); }, 0, "key char U+0030 press"},
        {[] { return ni_key_action(0, 1); }, 0, "key char U+0030 release"},
        {[] { return ni_key_action(35, 2); }, 0, "key char U+007A click"},
        {[] { return ni_key_action(272, 0); }, 0, "key vk 56 press"},
        {[] { return ni_key_action(88, 2); }, 0, "key vk 122 click"},
        {[] { return ni_key_action(107, 2); }, 0, "key vk 90 click"},
        {[] { return ni_key_action(188, 2); }, 0, "key vk 160 click"},
        {[] { return ni_key_action(283, 2); }, 0, "key sys 0 click"},
        {[] { return ni_key_action(46, 2); }, 0, "key sys 3 click"},
        {[] { return ni_key_action(36, 2); }, -3, nullptr},
        {[] { return ni_key_action(163, 2); }, 0, "key vk 114 click"},
        {[] { return ni_key_action(-1, 2); }, -3, nullptr},
        {[] { return ni_key_action(284, 2); }, -3, nullptr},
        {[] { return ni_key_action_with_code(353, 2); }, 0, "key char U+0061 click"},
        {[] { return ni_key_action_with_code(0x1E9, 2); }, 0, "key char U+00E9 click"},
        {[] { return ni_key_action_with_code(-5, 2); }, -3, nullptr},
        {[] { return ni_key_ascii_action(32, 2); }, 0, "key char U+0020 click"},
        {[] { return ni_key_ascii_action(31, 2); }, -3, nullptr},
        {[] { return ni_key_ascii_action(127, 2); }, -3, nullptr},
        {[] { return ni_key_unicode_action(0x1F600, 2); }, 0, "key char U+1F600 click"},
        {[] { return ni_key_unicode_action(0xD800, 2); }, -3, nullptr},
        {[] { return ni_key_unicode_action(0x110000, 2); }, -3, nullptr},
        {[] { return ni_key_unicode_action(0, 2); }, 0, nullptr},
        {[] { return ni_key_action_with_platform_code(0, 2); }, 0, "raw 0 click"},
        {[] { return ni_key_action_with_platform_code(65535, 0); }, 0, "raw 65535 press"},
        {[] { return ni_key_action_with_platform_code(65536, 2); }, -1, nullptr},
        {[] { return ni_key_action_with_platform_code(-1, 2); }, -1, nullptr},
        {[] { return ni_enter_text("a\"b\\c\nd \xCE\xB1"); }, 0,
         "text \"a\\\"b\\\\c\\nd \xCE\xB1\""},
        {[] { return ni_enter_text(""); }, 0, "text \"\""},
        {[] { return ni_enter_text(nullptr); }, -3, nullptr},
        {[] { return ni_enter_text("\xC3\x28"); }, -3, nullptr},
        {[] { return ni_clipboard_set("x\"y"); }, 0, "clipboard set \"x\\\"y\""},
        {[] { return ni_clipboard_set(nullptr); }, -3, nullptr},
        {[] { return ni_clipboard_set("\xFF"); }, -3, nullptr},
    };
    std::vector<std::string> expected;
    std::vector<std::string> lines = trace_of([&] {
        for (const auto &c : cases) {
            EXPECT_EQ(c.call(), c.result) << (c.line ? c.line : "(rejected)");
            if (c.line) expected.push_back(c.line);
        }
        char *text = ni_clipboard_get();
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "x\"y");
        ni_free_string(text);
        ni_free_string(nullptr);
    });
    // the thread's end releases what it still held, in the order it was pressed
    expected.push_back("key vk 56 release");
    expected.push_back("raw 65535 release");
    EXPECT_EQ(lines, expected);
}

// Every backend's held input is the library's: a thing pressed twice is down once, a release or
// click lets it up, and the thread's end releases the rest in press order.
TEST(NativeInputTrace, HeldInputGoesUpOnceAtTheThreadsEnd) {
    std::vector<std::string> lines = trace_of([] {
        EXPECT_EQ(ni_key_action(10, 0), 0); // "a"
        EXPECT_EQ(ni_key_action(10, 0), 0);
        EXPECT_EQ(ni_mouse_button(0, 0), 0);
        EXPECT_EQ(ni_mouse_button(2, 0), 0);
        EXPECT_EQ(ni_mouse_button(2, 1), 0);
        EXPECT_EQ(ni_key_action_with_platform_code(56, 0), 0);
        EXPECT_EQ(ni_key_action_with_platform_code(56, 2), 0);
    });
    std::vector<std::string> expected = {
        "key char U+0061 press", "key char U+0061 press",   "button 0 press",
        "button 2 press",        "button 2 release",        "raw 56 press",
        "raw 56 click",          "key char U+0061 release", "button 0 release",
    };
    EXPECT_EQ(lines, expected);
}

TEST(NativeInputTrace, ThreadsSharingOneFileWriteWholeLines) {
    TempDir dir;
    std::string path = dir.file("shared.log");
    setenv("ZU_INPUT_BACKEND", ("trace:" + path).c_str(), 1);
    auto work = [](int dx) {
        for (int i = 0; i < 300; i++)
            ni_move_mouse(dx, i, 1);
    };
    std::thread a(work, 1), b(work, 2);
    a.join();
    b.join();
    unsetenv("ZU_INPUT_BACKEND");
    std::vector<std::string> lines = lines_of(TempDir::read(path));
    ASSERT_EQ(lines.size(), 600u);
    for (const std::string &l : lines) {
        size_t digits = l.size() - strlen("move rel 1 ");
        EXPECT_TRUE(matches(l, "move rel # " + std::string(digits, '#')) && digits >= 1 &&
                    digits <= 3 && (l[9] == '1' || l[9] == '2'))
            << l;
    }
}

// The child side: runs only when the parent test starts this executable with ZU_NI_CHILD set.
// Between calls it writes a marker line to standard error so the parent can count the records
// each call produced.
TEST(NativeInputChild, CallsWithoutSynthesiser) {
    if (!getenv("ZU_NI_CHILD")) GTEST_SKIP() << "runs as the child of NoSynthesiser tests";
    int step = 0;
    auto mark = [&step] {
        std::string m = "MARK " + std::to_string(step++) + "\n";
        (void)!write(2, m.data(), m.size());
    };
    mark();
    EXPECT_EQ(ni_move_mouse(1, 1, 0), -1);
    mark();
    EXPECT_EQ(ni_move_mouse(1, 1, 1), -1);
    mark();
    EXPECT_EQ(ni_mouse_button(0, 2), -1);
    mark();
    EXPECT_EQ(ni_key_action(10, 2), -1);
    mark();
    EXPECT_EQ(ni_key_action(36, 2), -3);
    mark();
    EXPECT_EQ(ni_key_action_with_code(65, 2), -1);
    mark();
    EXPECT_EQ(ni_key_action_with_platform_code(0, 2), -1);
    mark();
    EXPECT_EQ(ni_key_ascii_action(65, 2), -1);
    mark();
    EXPECT_EQ(ni_key_unicode_action(0x41, 2), -1);
    mark();
    EXPECT_EQ(ni_enter_text("x"), -1);
    mark();
    EXPECT_EQ(ni_enter_text(nullptr), -3);
    mark();
    EXPECT_EQ(ni_clipboard_get(), nullptr);
    mark();
    EXPECT_EQ(ni_clipboard_set("x"), -2);
    mark();
    EXPECT_EQ(ni_clipboard_set(nullptr), -3);
    mark();
    std::thread([] { EXPECT_EQ(ni_key_action(10, 2), -1); }).join();
    mark();
}

// Warning and error records per call of the child, in order, from its standard error.
struct child_run_t {
    int status = -1;
    std::vector<int> records;
    std::vector<std::string> lines;
};

child_run_t run_child(const std::vector<std::string> &env_changes) {
    TempDir dir;
    std::string err = dir.file("stderr");
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string v = *e;
        if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("SPDLOG_", 0) == 0 ||
            v.rfind("ZU_INPUT_BACKEND=", 0) == 0)
            continue;
        env.push_back(v);
    }
    env.push_back("ZU_NI_CHILD=1");
    env.push_back("SPDLOG_COLOR=never");
    for (const std::string &c : env_changes)
        env.push_back(c);
    env.push_back("SPDLOG_LEVEL=warn"); // the first of a name counts: a change above wins
    std::vector<char *> envp;
    for (std::string &v : env)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=NativeInputChild.*";
    char self[] = "/proc/self/exe";
    char *argv[] = {self, filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    child_run_t run;
    pid_t pid;
    if (posix_spawn(&pid, self, &actions, nullptr, argv, envp.data()) == 0)
        waitpid(pid, &run.status, 0);
    posix_spawn_file_actions_destroy(&actions);
    int count = -1;
    for (const std::string &line : lines_of(TempDir::read(err))) {
        if (line.rfind("MARK ", 0) == 0) {
            if (count >= 0) run.records.push_back(count);
            count = 0;
        } else if (line.find("[error]") != std::string::npos ||
                   line.find("[warning]") != std::string::npos) {
            count++;
            run.lines.push_back(line);
        }
    }
    return run;
}

// Per call of the child: the first failing synthesiser call says once why the desktop cannot be
// reached, the first failing clipboard call the same of the clipboard; every later call fails
// without a word (the same reason is repeated at most once a minute), on any thread.
const std::vector<int> EXPECTED_RECORDS = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};

TEST(NativeInputNoSynthesiser, NoDisplayFailsEveryCallAndSaysWhyOnce) {
    child_run_t run = run_child({});
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_EQ(run.records, EXPECTED_RECORDS);
    ASSERT_EQ(run.lines.size(), 2u);
    const std::string said = "[####-##-## ##:##:##.###] [native_input] [warning] input cannot "
                             "reach the desktop: x11 cannot start (NoDisplay)";
    EXPECT_TRUE(matches(run.lines[0].substr(0, said.size()), said)) << run.lines[0];
    EXPECT_NE(run.lines[1].find("the clipboard cannot be reached: x11 cannot start (NoDisplay)"),
              std::string::npos)
        << run.lines[1];
}

TEST(NativeInputNoSynthesiser, UnreachableDisplayIsNamedInTheRecords) {
    child_run_t run = run_child({"DISPLAY=/nonexistent/zu-no-such-socket:0"});
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_EQ(run.records, EXPECTED_RECORDS);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_NE(run.lines[0].find("DisplayUnreachable"), std::string::npos) << run.lines[0];
}

TEST(NativeInputNoSynthesiser, LevelFromTheEnvironmentFiltersRecords) {
    child_run_t off = run_child({"SPDLOG_LEVEL=off"});
    ASSERT_TRUE(WIFEXITED(off.status) && WEXITSTATUS(off.status) == 0);
    EXPECT_EQ(off.records, std::vector<int>(EXPECTED_RECORDS.size(), 0));
    child_run_t named = run_child({"SPDLOG_LEVEL=info,native_input=critical"});
    EXPECT_EQ(named.records, std::vector<int>(EXPECTED_RECORDS.size(), 0));
}

// A host's sink receives the records (level, message without a stamp) instead of standard
// error; null hands them back to standard error.
std::vector<std::pair<int, std::string>> g_sunk;

TEST(NativeInputLog, RecordsGoToTheHostSinkWhileOneIsSet) {
    const char *display = getenv("DISPLAY");
    std::string saved = display ? display : "";
    unsetenv("DISPLAY");
    unsetenv("ZU_INPUT_BACKEND");
    ni_set_log_sink([](int level, const char *message) { g_sunk.emplace_back(level, message); });
    std::thread([] { EXPECT_EQ(ni_move_mouse(1, 1, 1), -1); }).join();
    ni_set_log_sink(nullptr);
    // A new reason is said again, on standard error now.
    setenv("DISPLAY", "/nonexistent/zu-no-such-socket:0", 1);
    std::thread([] { EXPECT_EQ(ni_move_mouse(1, 1, 1), -1); }).join();
    if (display)
        setenv("DISPLAY", saved.c_str(), 1);
    else
        unsetenv("DISPLAY");
    // the sink had the records of the first attempt only: a DEBUG line and the one WARN
    std::erase_if(g_sunk, [](const auto &record) { return record.first < 3; });
    ASSERT_EQ(g_sunk.size(), 1u);
    EXPECT_EQ(g_sunk[0].first, 3);
    EXPECT_EQ(
        g_sunk[0].second.rfind("input cannot reach the desktop: x11 cannot start (NoDisplay)", 0),
        0u)
        << g_sunk[0].second;
}

} // namespace
