#include "harness/server_process.h"
#include "harness/temp_dir.h"
#include "core/logger.h"
#include "core/logger_internal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line feed>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A file-only logger; destroyed with the fixture.
struct FileLogger {
    zu_logger_t *logger = nullptr;
    std::string path;
    FileLogger(const std::string &file, zu_log_level_t level, uint64_t max_size = 1 << 20,
               int32_t backups = 5)
        : path(file) {
        zu_logger_config_t cfg = {level, file.c_str(), 0, 0, max_size, backups};
        logger = zu_logger_init(&cfg);
    }
    ~FileLogger() { zu_logger_destroy(logger); }
};

#define LOG_TO(logger, level, ...)                                                                 \
    zu_logger_log(logger, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

TEST(Logger, LevelNames) {
    const char *names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "OFF"};
    for (int i = 0; i <= 6; ++i)
        EXPECT_STREQ(zu_logger_level_name(static_cast<zu_log_level_t>(i)), names[i]);
    EXPECT_STREQ(zu_logger_level_name(static_cast<zu_log_level_t>(7)), "UNKNOWN");
    EXPECT_STREQ(zu_logger_level_name(static_cast<zu_log_level_t>(-1)), "UNKNOWN");
}

// For every threshold, exactly the calls at or above it are written, never those at OFF.
TEST(Logger, ThresholdAndOff) {
    for (int threshold = ZU_LOG_TRACE; threshold <= ZU_LOG_OFF; ++threshold) {
        TempDir dir;
        {
            FileLogger f(dir.file("t.log"), static_cast<zu_log_level_t>(threshold));
            ASSERT_NE(f.logger, nullptr);
            for (int level = ZU_LOG_TRACE; level <= ZU_LOG_OFF; ++level)
                LOG_TO(f.logger, static_cast<zu_log_level_t>(level), "message %d", level);
        }
        std::vector<std::string> expected;
        for (int level = threshold; level < ZU_LOG_OFF; ++level)
            expected.push_back(
                std::string(zu_logger_level_name(static_cast<zu_log_level_t>(level))) +
                " message " + std::to_string(level));
        std::vector<std::string> got;
        for (const std::string &line : lines_of(TempDir::read(dir.file("t.log")))) {
            std::string level, message;
            ASSERT_TRUE(parse_log_line(line, &level, &message)) << line;
            got.push_back(level + " " + message);
        }
        EXPECT_EQ(got, expected) << "threshold " << threshold;
    }
}

TEST(Logger, SetLevelAndNullArguments) {
    TempDir dir;
    FileLogger f(dir.file("t.log"), ZU_LOG_ERROR);
    ASSERT_NE(f.logger, nullptr);
    LOG_TO(f.logger, ZU_LOG_INFO, "dropped");
    zu_logger_set_level(f.logger, ZU_LOG_INFO);
    LOG_TO(f.logger, ZU_LOG_INFO, "kept");
    zu_logger_log(f.logger, ZU_LOG_FATAL, __FILE__, __LINE__, __func__, nullptr);
    LOG_TO(nullptr, ZU_LOG_FATAL, "nowhere");
    zu_logger_set_level(nullptr, ZU_LOG_INFO);
    std::vector<std::string> lines = lines_of(TempDir::read(f.path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[INFO] kept"), std::string::npos);
    EXPECT_EQ(zu_logger_init(nullptr), nullptr);
}

TEST(Logger, LongMessageIsCutTo8191) {
    TempDir dir;
    FileLogger f(dir.file("t.log"), ZU_LOG_INFO);
    ASSERT_NE(f.logger, nullptr);
    std::string big(9000, 'm');
    LOG_TO(f.logger, ZU_LOG_INFO, "%s", big.c_str());
    std::string text = TempDir::read(f.path);
    std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 1u);
    std::string message;
    ASSERT_TRUE(parse_log_line(lines[0], nullptr, &message));
    EXPECT_EQ(message, big.substr(0, 8191));
    EXPECT_EQ(text.back(), '\n');
}

// The console gets the same line as the file, on standard output.
TEST(Logger, ConsoleLineEqualsFileLine) {
    TempDir dir;
    zu_logger_config_t cfg = {ZU_LOG_INFO, nullptr, 1, 0, 0, 0};
    std::string path = dir.file("c.log");
    cfg.file = path.c_str();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    zu_logger_t *logger = zu_logger_init(&cfg);
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(zu_logger_current(), logger);
    LOG_WARN("to both %s", "outputs");
    zu_logger_destroy(logger);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(zu_logger_current(), nullptr);
    EXPECT_EQ(out, TempDir::read(path));
    EXPECT_NE(out.find("] [WARN] to both outputs\n"), std::string::npos);
    EXPECT_EQ(err, "");
}

// max_file_size 0 rotates before every line, so each kept file holds one line, the newest in
// the path itself, and never more than max_backup_files old files remain.
TEST(Logger, RotatesBeforeEveryLineAtSizeZero) {
    TempDir dir;
    {
        FileLogger f(dir.file("r.log"), ZU_LOG_INFO, 0, 3);
        ASSERT_NE(f.logger, nullptr);
        for (int i = 1; i <= 6; ++i)
            LOG_TO(f.logger, ZU_LOG_INFO, "line %d", i);
    }
    const char *expected[][2] = {
        {"r.log", "line 6"}, {"r.log.1", "line 5"}, {"r.log.2", "line 4"}, {"r.log.3", "line 3"}};
    for (const auto &e : expected) {
        std::vector<std::string> lines = lines_of(TempDir::read(dir.file(e[0])));
        ASSERT_EQ(lines.size(), 1u) << e[0];
        EXPECT_NE(lines[0].find(std::string("[INFO] ") + e[1]), std::string::npos) << e[0];
    }
    EXPECT_FALSE(fs::exists(dir.file("r.log.4")));
}

// With a small limit every file is rotated once it reaches the size; together the kept files
// hold the newest lines in order.
TEST(Logger, RotatesAtTheSizeLimit) {
    TempDir dir;
    {
        FileLogger f(dir.file("r.log"), ZU_LOG_INFO, 100, 2);
        ASSERT_NE(f.logger, nullptr);
        for (int i = 10; i < 30; ++i)
            LOG_TO(f.logger, ZU_LOG_INFO, "line %d %s", i, "padding");
    }
    std::vector<std::string> kept;
    for (const char *name : {"r.log.2", "r.log.1", "r.log"}) {
        std::string text = TempDir::read(dir.file(name));
        EXPECT_GE(text.size(), 1u) << name;
        for (const std::string &line : lines_of(text))
            kept.push_back(line.substr(line.find("line")));
    }
    EXPECT_FALSE(fs::exists(dir.file("r.log.3")));
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), "line 29 padding");
    for (size_t i = 1; i < kept.size(); ++i)
        EXPECT_LT(kept[i - 1], kept[i]);
    // Each line is 45 bytes: the third is still written at 90 bytes, the fourth rotates first.
    EXPECT_EQ(lines_of(TempDir::read(dir.file("r.log.1"))).size(), 3u);
}

TEST(Logger, NoBackupsKeepsOneFile) {
    TempDir dir;
    {
        FileLogger f(dir.file("r.log"), ZU_LOG_INFO, 0, 0);
        ASSERT_NE(f.logger, nullptr);
        for (int i = 0; i < 4; ++i)
            LOG_TO(f.logger, ZU_LOG_INFO, "line %d", i);
    }
    EXPECT_EQ(lines_of(TempDir::read(dir.file("r.log"))).size(), 4u);
    EXPECT_FALSE(fs::exists(dir.file("r.log.1")));
}

TEST(Logger, CreatesTheFileDirectoryButNotItsParents) {
    TempDir dir;
    {
        FileLogger f(dir.file("new/t.log"), ZU_LOG_INFO);
        ASSERT_NE(f.logger, nullptr);
        LOG_TO(f.logger, ZU_LOG_INFO, "here");
    }
    EXPECT_NE(TempDir::read(dir.file("new/t.log")).find("here"), std::string::npos);

    FileLogger deep(dir.file("a/b/t.log"), ZU_LOG_INFO);
    EXPECT_EQ(deep.logger, nullptr);
    // A directory where the file should be.
    fs::create_directory(dir.file("d"));
    FileLogger in_the_way(dir.file("d"), ZU_LOG_INFO);
    EXPECT_EQ(in_the_way.logger, nullptr);
    FileLogger empty("", ZU_LOG_INFO);
    EXPECT_EQ(empty.logger, nullptr);
}

// Two threads log while the file rotates under them: every line lands in exactly one of the
// kept files, whole, and each thread's lines stay in order.
TEST(Logger, TwoThreadsWhileRotating) {
    TempDir dir;
    constexpr int kLines = 2000;
    constexpr int kBackups = 200;
    {
        FileLogger f(dir.file("m.log"), ZU_LOG_INFO, 4096, kBackups);
        ASSERT_NE(f.logger, nullptr);
        auto writer = [&](int t) {
            for (int i = 0; i < kLines; ++i)
                LOG_TO(f.logger, ZU_LOG_INFO, "thread %d line %05d end", t, i);
        };
        std::thread a(writer, 0), b(writer, 1);
        a.join();
        b.join();
    }
    ASSERT_FALSE(fs::exists(dir.file("m.log." + std::to_string(kBackups))))
        << "too few backups for the test";
    std::vector<std::string> files;
    for (int n = kBackups - 1; n >= 1; --n)
        if (fs::exists(dir.file("m.log." + std::to_string(n))))
            files.push_back(dir.file("m.log." + std::to_string(n)));
    files.push_back(dir.file("m.log"));
    EXPECT_GT(files.size(), 10u);

    int next[2] = {0, 0};
    for (const std::string &file : files) {
        for (const std::string &line : lines_of(TempDir::read(file))) {
            std::string message;
            ASSERT_TRUE(parse_log_line(line, nullptr, &message)) << file << ": " << line;
            int t = -1, i = -1;
            char end[4] = "";
            ASSERT_EQ(sscanf(message.c_str(), "thread %d line %d %3s", &t, &i, end), 3) << line;
            ASSERT_TRUE(t == 0 || t == 1) << line;
            ASSERT_STREQ(end, "end") << line;
            ASSERT_EQ(i, next[t]) << file << ": " << line;
            ++next[t];
        }
    }
    EXPECT_EQ(next[0], kLines);
    EXPECT_EQ(next[1], kLines);
}

// Control characters of a message never reach an output raw: a peer cannot start a line of its
// own or send terminal codes. Printable text, UTF-8 included, stays as it was.
TEST(Logger, EscapesControlCharacters) {
    TempDir dir;
    FileLogger f(dir.file("t.log"), ZU_LOG_INFO);
    ASSERT_NE(f.logger, nullptr);
    const struct {
        std::string in, out;
    } cases[] = {
        {"host\r\n[2026-01-01 00:00:00] [INFO] forged",
         "host\\r\\n[2026-01-01 00:00:00] [INFO] forged"},
        {"tab\there", "tab\\there"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"next\xc2\x85line \xc2\xa0ok", "next\\u0085line \xc2\xa0ok"},
        {"Grüße ✓", "Grüße ✓"},
    };
    for (const auto &c : cases)
        LOG_TO(f.logger, ZU_LOG_INFO, "peer says %s", c.in.c_str());
    std::vector<std::string> lines = lines_of(TempDir::read(f.path));
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string message;
        ASSERT_TRUE(parse_log_line(lines[i], nullptr, &message)) << lines[i];
        EXPECT_EQ(message, "peer says " + cases[i].out);
    }
}

// The budget clock of the tests: seconds set by the test.
int64_t g_fake_now = 1000;
int64_t fake_clock() {
    return g_fake_now;
}

struct FakeBudgetClock {
    zu_logger_clock_fn previous = zu_logger_set_clock(fake_clock);
    ~FakeBudgetClock() {
        // Forget every budget of the test before the real clock comes back.
        g_fake_now += 10 * ZU_LOG_BUDGET_WINDOW;
        zu_logger_flush_limited(nullptr);
        zu_logger_set_clock(previous);
    }
};

int count_prefix(const std::vector<std::string> &lines, const std::string &prefix) {
    int n = 0;
    for (const std::string &line : lines) {
        std::string message;
        n += parse_log_line(line, nullptr, &message) && message.rfind(prefix, 0) == 0;
    }
    return n;
}

// Per message and peer the first lines of a minute are written and the rest is reported by one
// summary line once the minute is over; other peers have budgets of their own, and all peers
// together stay within the message's budget.
TEST(Logger, LimitedLinesKeepToTheirBudget) {
    FakeBudgetClock clock;
    TempDir dir;
    FileLogger f(dir.file("t.log"), ZU_LOG_DEBUG);
    ASSERT_NE(f.logger, nullptr);
    auto flood = [&](const char *peer, int n) {
        for (int i = 0; i < n; ++i)
            zu_logger_log_limited(f.logger, ZU_LOG_DEBUG, peer, __FILE__, __LINE__, __func__,
                                  "odd frame %d", i);
    };
    flood("10.0.0.1", 1000);
    flood("10.0.0.2", 3);
    std::vector<std::string> lines = lines_of(TempDir::read(f.path));
    EXPECT_EQ(count_prefix(lines, "odd frame"), 8);
    EXPECT_EQ(count_prefix(lines, "("), 0) << "a summary before the minute is over";

    g_fake_now += ZU_LOG_BUDGET_WINDOW;
    zu_logger_flush_limited(f.logger);
    lines = lines_of(TempDir::read(f.path));
    EXPECT_EQ(count_prefix(lines, "(995 similar messages suppressed) odd frame 4"), 1)
        << TempDir::read(f.path);
    EXPECT_EQ(count_prefix(lines, "("), 1);

    // A new minute: a new budget. Then a flood from many addresses: the message's budget holds.
    flood("10.0.0.1", 1);
    for (int host = 0; host < 500; ++host)
        flood(("10.1." + std::to_string(host / 250) + "." + std::to_string(host % 250)).c_str(), 2);
    flood(nullptr, 2);
    lines = lines_of(TempDir::read(f.path));
    EXPECT_EQ(count_prefix(lines, "odd frame"), 8 + static_cast<int>(ZU_LOG_MESSAGE_BUDGET));
    g_fake_now += ZU_LOG_BUDGET_WINDOW;
    zu_logger_flush_limited(f.logger);
    lines = lines_of(TempDir::read(f.path));
    std::string summary = "(";
    summary +=
        std::to_string(1 + 1000 + 2 - ZU_LOG_MESSAGE_BUDGET) + " similar messages suppressed)";
    EXPECT_EQ(count_prefix(lines, summary), 1) << TempDir::read(f.path);

    // Below the threshold nothing is written or counted.
    zu_logger_set_level(f.logger, ZU_LOG_INFO);
    flood("10.0.0.1", 100);
    g_fake_now += ZU_LOG_BUDGET_WINDOW;
    zu_logger_flush_limited(f.logger);
    EXPECT_EQ(lines_of(TempDir::read(f.path)).size(), lines.size());
}

// The peer of a thread is its own, and cleared by null.
TEST(Logger, PeerOfTheThread) {
    zu_logger_set_peer("192.0.2.7");
    EXPECT_STREQ(zu_logger_peer(), "192.0.2.7");
    std::thread([] { EXPECT_STREQ(zu_logger_peer(), ""); }).join();
    zu_logger_set_peer(nullptr);
    EXPECT_STREQ(zu_logger_peer(), "");
}

} // namespace
