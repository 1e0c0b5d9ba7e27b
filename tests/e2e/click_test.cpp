// Clicks and double clicks of a client land in a real GTK3 text view on the private Xvfb: each
// click holds its button a moment, as a hand does, instead of posting press and release back to
// back.
#include "harness/input_server.h"
#include "harness/temp_dir.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t T_CLICK = 2, T_CONTROL = 9;

#ifdef GTK_CLICK_WINDOW_BIN
// The GTK3 test window as a child process; its report lines are collected by a thread.
class GtkClickWindow {
  public:
    GtkClickWindow(const std::string &display, const TempDir &home) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            setenv("DISPLAY", display.c_str(), 1);
            setenv("GDK_BACKEND", "x11", 1);
            setenv("NO_AT_BRIDGE", "1", 1);
            setenv("HOME", home.path().c_str(), 1);
            setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
            unsetenv("WAYLAND_DISPLAY");
            execl(GTK_CLICK_WINDOW_BIN, GTK_CLICK_WINDOW_BIN, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
        reader_ = std::thread([this] {
            std::string line;
            char c;
            while (read(fd_, &c, 1) == 1) {
                if (c != '\n') {
                    line += c;
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(line);
                line.clear();
            }
        });
    }

    ~GtkClickWindow() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }

    int count(const std::string &line) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const std::string &l : lines_)
            n += l == line;
        return n;
    }

    bool wait_for(const std::string &line, int n, std::chrono::milliseconds timeout) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (count(line) < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

void warp_pointer(const std::string &display, int x, int y) {
    Display *dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, x, y);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

// Sends the click requests and waits until the server has performed them (a CONTROL request
// performed after them is answered).
void send_and_settle(SessionPeer &client, const std::string &body, int times) {
    for (int i = 0; i < times; i++)
        ASSERT_TRUE(client.send_request(T_CLICK, body));
    ASSERT_TRUE(client.send_request(T_CONTROL, mp_array({mp_int(0), mp_int(0)})));
    ASSERT_TRUE(client.read_frame(30s).has_value());
}

TEST(Clicks, ClicksAndDoubleClicksAllLandInAGtkTextView) {
    InputServer server("", true);
    ASSERT_TRUE(server.ok()) << server.log();
    TempDir home;
    GtkClickWindow window(server.display(), home);
    ASSERT_TRUE(window.wait_for("ready", 1, 10s));
    warp_pointer(server.display(), 200, 150);
    SessionPeer client(server.ports.session);
    ASSERT_TRUE(client.authorize());

    // 25 clicks in a row: every press and release reaches the view.
    send_and_settle(client, mp_array({mp_int(0), mp_int(2)}), 25);
    EXPECT_TRUE(window.wait_for("press 1", 25, 5s)) << window.count("press 1");
    EXPECT_TRUE(window.wait_for("release 1", 25, 5s)) << window.count("release 1");
    // 10 double clicks, each at a place of its own so that none continues the one before (GTK
    // would take a third press soon after a double click as a triple click).
    int doubles_before = window.count("double 1");
    for (int i = 0; i < 10; i++) {
        warp_pointer(server.display(), 100 + 20 * (i + 1), 150);
        send_and_settle(client, mp_array({mp_int(0), mp_int(3)}), 1);
    }
    EXPECT_TRUE(window.wait_for("double 1", doubles_before + 10, 5s))
        << window.count("double 1") - doubles_before;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(window.count("press 1"), 45);
    EXPECT_EQ(window.count("release 1"), 45);
}
#else
TEST(Clicks, ClicksAndDoubleClicksAllLandInAGtkTextView) {
    GTEST_SKIP() << "GTK3 (libgtk-3-dev) was not found when the tests were built";
}
#endif

} // namespace
