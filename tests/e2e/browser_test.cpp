// The web page in a real browser: Debian's chromium, headless, driven through playwright-core
// (tests/browser/driver.mjs), in the test's own network namespace, against the real server on a
// private Xvfb with the recorder holding the focus. The browser's address (10.200.0.1) is not
// loopback, so the page waits for the host's approval or a pairing code like a phone's.
#include "harness/editor.h"
#include "harness/input_server.h"
#include "harness/netns.h"
#include "harness/filter_model.h"
#include "harness/recorder.h"
#include "harness/x_client.h"
#include "harness/zuctl.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string BROWSER_DIR = std::string(ZU_SOURCE_DIR) + "/tests/browser";
const char *CHROMIUM = "/usr/bin/chromium";

// What keeps the browser tests from running here, or empty.
std::string missing() {
    if (access(CHROMIUM, X_OK) != 0) return "no /usr/bin/chromium (Debian package chromium)";
    if (system("node --version >/dev/null 2>&1") != 0) return "no node";
    struct stat st {};
    if (stat((BROWSER_DIR + "/node_modules/playwright-core").c_str(), &st) != 0)
        return "no playwright-core in tests/browser (scripts/deps installs it with npm ci)";
    if (!in_private_netns()) return "needs a network namespace of its own (root)";
    return "";
}

// The driver as a child process: one command line in, one JSON line out.
class Browser {
  public:
    Browser() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            close(in[1]);
            close(out[0]);
            if (chdir(BROWSER_DIR.c_str()) != 0) _exit(127);
            setenv("ZU_CHROMIUM", CHROMIUM, 1);
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            execlp("node", "node", "driver.mjs", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Browser() {
        if (to_) {
            fputs("quit\n", to_);
            fclose(to_);
        }
        if (pid_ > 0) {
            for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (from_) fclose(from_);
    }
    // The driver's answer to the command; "" when it gave none.
    std::string run(const std::string &command) {
        if (!to_ || !from_) return "";
        fprintf(to_, "%s\n", command.c_str());
        fflush(to_);
        std::string line;
        char buffer[4096];
        while (fgets(buffer, sizeof buffer, from_)) {
            line += buffer;
            if (!line.empty() && line.back() == '\n') break;
        }
        return line;
    }
    // The command succeeded.
    bool ok(const std::string &command, std::string *answer = nullptr) {
        std::string line = run(command);
        if (answer) *answer = line;
        return line.rfind("{\"ok\":true", 0) == 0;
    }

  private:
    pid_t pid_ = -1;
    FILE *to_ = nullptr;
    FILE *from_ = nullptr;
};

// The numbers of a JSON array of pairs, in order: "[[1,2],[-3,4]]" gives 1 2 -3 4.
std::vector<int> numbers(const std::string &text) {
    std::vector<int> out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '-' || isdigit(static_cast<unsigned char>(text[i]))) {
            size_t used = 0;
            out.push_back(std::stoi(text.substr(i), &used));
            i += used;
        } else {
            ++i;
        }
    }
    return out;
}

// The string value of a key of a one-level JSON answer (no escapes but \" and \\ and \uXXXX
// of the BMP are expected).
std::string json_string(const std::string &json, const std::string &key) {
    size_t at = json.find("\"" + key + "\":\"");
    if (at == std::string::npos) return "";
    std::string out;
    for (size_t i = at + key.size() + 4; i < json.size() && json[i] != '"'; ++i) {
        if (json[i] != '\\') {
            out += json[i];
            continue;
        }
        char c = json[++i];
        if (c == 'n') out += '\n';
        else if (c != 'u') out += c;
        else {
            unsigned code = std::stoul(json.substr(i + 1, 4), nullptr, 16);
            i += 4;
            if (code < 0x80) out += static_cast<char>(code);
            else if (code < 0x800) {
                out += static_cast<char>(0xC0 | code >> 6);
                out += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                out += static_cast<char>(0xE0 | code >> 12);
                out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
                out += static_cast<char>(0x80 | (code & 0x3F));
            }
        }
    }
    return out;
}

class BrowserPage : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = missing();
        if (!why.empty()) GTEST_SKIP() << why;
        for (const char *command : {"ip addr replace 10.200.0.1/24 dev zut0", "ip link set zut0 up"})
            ASSERT_TRUE(netns_run(command)) << command;
        web_port_ = free_tcp_port();
        extra_ = "[web]\nlistener = 10.200.0.1:" + std::to_string(web_port_) + "\n";
        server_ = std::make_unique<InputServer>(extra_, false);
        ASSERT_TRUE(server_->xvfb.ok());
        recorder_ = std::make_unique<Recorder>(server_->display());
        ASSERT_TRUE(recorder_->ok());
        server_->start(extra_);
        ASSERT_TRUE(server_->ok()) << server_->log();
        ASSERT_TRUE(server_->server->wait_for_log("Web server listening on")) << server_->log();
        url_ = "http://10.200.0.1:" + std::to_string(web_port_) + "/";
    }
    void TearDown() override {
        if (server_ && server_->server) {
            EXPECT_EQ(server_->server->stop(), 0) << server_->log();
        }
    }
    ZuctlRun ctl(const std::string &args) {
        return zuctl(server_->dir, args + " --http 127.0.0.1:" + std::to_string(server_->ports.http));
    }
    Point pointer() {
        PointerPosition p = pointer_position(server_->display());
        return {p.x, p.y};
    }
    // Waits until the pointer is within `slack` pixels of `expected` on each axis.
    bool wait_pointer(const Point &expected, int slack = 0) {
        auto near = [&] {
            Point p = pointer();
            return std::abs(p.x - expected.x) <= slack && std::abs(p.y - expected.y) <= slack;
        };
        for (int i = 0; i < 300 && !near(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return near();
    }
    // Waits until the recorder holds a press of this button.
    bool wait_button(unsigned button) {
        return recorder_->wait_until(
            [&](const std::vector<RecordedEvent> &events) {
                for (const RecordedEvent &e : events)
                    if (e.type == ButtonRelease && e.button == button) return true;
                return false;
            },
            10000);
    }

    uint16_t web_port_ = 0;
    std::string extra_, url_;
    std::unique_ptr<InputServer> server_;
    std::unique_ptr<Recorder> recorder_;
};

TEST_F(BrowserPage, DrivesTheDesktopOnceItsHostIsApproved) {
    Browser browser;
    std::string answer;
    ASSERT_TRUE(browser.ok("open " + url_ + " light", &answer)) << answer;
    EXPECT_NE(answer.find("\"status\":200"), std::string::npos) << answer;
    // Not approved: the page says so, and nothing it does reaches the desktop.
    ASSERT_TRUE(browser.ok("wait-state waiting", &answer)) << answer << server_->log();
    ASSERT_TRUE(browser.ok("tap 100 100"));
    ASSERT_TRUE(server_->server->wait_for_log("Client 10.200.0.1 asks to control this computer"));
    recorder_->wait_quiet(300);
    EXPECT_EQ(count_of(recorder_->events(), ButtonPress), 0);

    ZuctlRun approve = ctl("clients approve 10.200.0.1");
    ASSERT_EQ(approve.status, 0) << approve.err;
    ASSERT_TRUE(browser.ok("wait-state connected", &answer)) << answer << server_->log();

    // A swipe moves the pointer by what the motion rules give for the frames the page sent.
    Display *dpy = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(dpy, nullptr);
    XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 400, 400);
    XSync(dpy, False);
    XCloseDisplay(dpy);
    Point start = pointer();
    ASSERT_TRUE(browser.ok("swipe 60 60 200 130 14"));
    ASSERT_TRUE(browser.ok("moves", &answer));
    std::vector<int> raw = numbers(answer.substr(answer.find('[')));
    ASSERT_GE(raw.size(), 20u) << answer;
    FilterModel model;
    Point expected = start;
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
        Point step = model.step(to_pixels(raw[i]), to_pixels(raw[i + 1]));
        expected.x += step.x;
        expected.y += step.y;
    }
    // The model lets every frame out on its own. A browser sends touch moves as they come, and
    // when two reach the server's throttle together it lets them out as one step, which changes
    // the filter's speed, and so the gain, by a little: a pixel or two at the end of this swipe
    // on a loaded machine. A frame lost or taken twice would be off by 10 px or more.
    EXPECT_TRUE(wait_pointer(expected, 3)) << "pointer at " << pointer() << ", expected "
                                           << expected << " for " << answer;
    EXPECT_GT(expected.x - start.x, 140); // the finger went 140 px

    recorder_->clear();
    ASSERT_TRUE(browser.ok("tap 150 150"));
    EXPECT_TRUE(wait_button(1)) << server_->log();
    ASSERT_TRUE(browser.ok("tap2 150 150"));
    EXPECT_TRUE(wait_button(3)) << server_->log();
    // Fingers moving up scroll down: wheel button 5.
    ASSERT_TRUE(browser.ok("scroll2 100 200 -120 8"));
    EXPECT_TRUE(wait_button(5)) << server_->log();
    for (const RecordedEvent &e : recorder_->events_of(ButtonPress)) EXPECT_NE(e.button, 4u);

    const std::string text = "Grüße, 世界 😀";
    recorder_->clear();
    ASSERT_TRUE(browser.ok("type " + text));
    EXPECT_TRUE(recorder_->wait_until(
        [&](const std::vector<RecordedEvent> &events) {
            std::string typed;
            for (const RecordedEvent &e : events)
                if (e.type == KeyPress) typed += e.text;
            return typed.size() >= text.size();
        },
        10000))
        << server_->log();
    recorder_->wait_quiet(200);
    EXPECT_EQ(recorder_->typed_text(), text);

    recorder_->clear();
    ASSERT_TRUE(browser.ok("key escape"));
    EXPECT_TRUE(recorder_->wait_until([](const std::vector<RecordedEvent> &events) {
        for (const RecordedEvent &e : events)
            if (e.type == KeyRelease && e.keysym == XK_Escape) return true;
        return false;
    }));

    // Pictures of the page for the README, light and dark, where the run keeps them.
    std::string shots = std::string(ZU_BINARY_DIR) + "/screenshots";
    mkdir(shots.c_str(), 0755);
    EXPECT_TRUE(browser.ok("screenshot " + shots + "/web-page-light.png", &answer)) << answer;
    ASSERT_TRUE(browser.ok("open " + url_ + " dark", &answer)) << answer;
    ASSERT_TRUE(browser.ok("wait-state connected", &answer)) << answer;
    EXPECT_TRUE(browser.ok("screenshot " + shots + "/web-page-dark.png", &answer)) << answer;

    // INPUT_GET: the page shows what the focused window's selection holds.
    const std::string selected = "Ausgewählt ✓ 選択";
    Editor editor(server_->display(), selected);
    ASSERT_TRUE(editor.ok());
    ASSERT_TRUE(browser.ok("get", &answer)) << answer << server_->log();
    EXPECT_EQ(json_string(answer, "text"), selected) << answer;
}

// `zuctl pair`'s URL approves the browser that opens it, not its host, and only once.
TEST_F(BrowserPage, PairingCodeApprovesOneBrowserOnce) {
    ZuctlRun pair = ctl("--json pair");
    ASSERT_EQ(pair.status, 0) << pair.err << server_->log();
    std::string url = json_string(pair.out, "url");
    ASSERT_EQ(url.rfind(url_ + "pair/", 0), 0u) << pair.out;

    Browser first;
    std::string answer;
    ASSERT_TRUE(first.ok("open " + url, &answer)) << answer;
    EXPECT_NE(answer.find("\"url\":\"" + url_ + "\""), std::string::npos) << answer;
    ASSERT_TRUE(first.ok("wait-state connected", &answer)) << answer << server_->log();
    ASSERT_TRUE(first.ok("tap 150 150"));
    EXPECT_TRUE(wait_button(1)) << server_->log();

    Browser second;
    ASSERT_TRUE(second.ok("open " + url, &answer)) << answer;
    EXPECT_NE(answer.find("\"status\":403"), std::string::npos) << answer;
    ASSERT_TRUE(second.ok("open " + url_, &answer)) << answer;
    EXPECT_TRUE(second.ok("wait-state waiting", &answer)) << answer;
}

} // namespace
