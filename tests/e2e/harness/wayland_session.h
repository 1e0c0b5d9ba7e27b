// A headless Wayland compositor for one test: sway, KWin or mutter, run as a throwaway user with
// a private runtime directory and its own session bus (dbus-run-session), in a directory of the
// test's own that is that user's home. Programs of the test (the server, the test client,
// wl-copy) run in the session as the same user, through spawn() or run().
//
//   WaylandSession wl(Compositor::SWAY);
//   if (!wl.ok()) GTEST_SKIP() << wl.why();
//   WaylandSession::Output out = wl.run({"/usr/bin/wl-paste", "--no-newline"});
//
// The compositor's output goes to compositor.log in the directory (log()). stop_compositor() and
// start_compositor() take it away and bring it back under running programs. When the session ends
// every process of the user is killed, then the user is removed.
#pragma once

#include "harness/server_process.h"
#include "harness/temp_dir.h"
#include "harness/throwaway_user.h"

#include <memory>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

enum class Compositor { SWAY, KWIN, MUTTER };
// "sway", "kwin" or "mutter": how test names and failure lines show a compositor.
void PrintTo(Compositor which, std::ostream *os);

struct WaylandOptions {
    // KWin: offer fake_input only to programs a .desktop entry names (the default lets any
    // program use it, as KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 does).
    bool kwin_permission_checks = false;
    // mutter: start a PipeWire daemon in the session (needed for absolute pointer motion).
    bool pipewire = true;
    int width = 1280, height = 800; // the one output
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

class WaylandSession {
  public:
    explicit WaylandSession(Compositor which, WaylandOptions options = {});
    ~WaylandSession();
    WaylandSession(const WaylandSession &) = delete;
    WaylandSession &operator=(const WaylandSession &) = delete;

    // The compositor runs and accepts clients; otherwise why() says what is missing.
    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }
    const char *name() const;
    // The session's directory, owned by the user; its home is dir().file("home").
    const TempDir &dir() const { return dir_; }
    const ThrowawayUser &user() const { return *user_; }
    const std::string &runtime_dir() const { return runtime_dir_; }
    const std::string &display() const { return display_; } // WAYLAND_DISPLAY
    const std::string &bus() const { return bus_; }         // DBUS_SESSION_BUS_ADDRESS
    int width() const { return options_.width; }
    int height() const { return options_.height; }
    // What a program needs to be in the session: HOME, PATH, XDG_RUNTIME_DIR, WAYLAND_DISPLAY,
    // DBUS_SESSION_BUS_ADDRESS, LANG.
    EnvList env() const;
    std::string log() const;

    // Starts argv (an absolute path first) as the user in the session's environment plus
    // `extra`, its standard input and output on the given descriptors (-1: /dev/null), standard
    // error to the compositor's log. The caller reaps it.
    pid_t spawn(const std::vector<std::string> &argv, int in_fd = -1, int out_fd = -1,
                const EnvList &extra = {}) const;
    struct Output {
        int status = -1; // exit status, -1 when it did not end in time (it is then killed)
        std::string out;
    };
    // Runs argv to its end with `input` on its standard input.
    Output run(const std::vector<std::string> &argv, const std::string &input = "",
               int timeout_ms = 5000) const;
    // The real server as the user in the session: dir()/server.conf holds config_text, with
    // approval off (the test's clients are another account).
    std::unique_ptr<ServerProcess> start_server(const std::string &config_text,
                                                const EnvList &extra = {}) const;

    // Kills the compositor (as a crash would), leaving the session's bus and the programs in it
    // running; true once it is gone.
    bool stop_compositor();
    // Starts the compositor again on the same display; true once it accepts clients.
    bool start_compositor();

  private:
    bool wait_ready(int timeout_ms);
    void kill_user_processes();

    Compositor which_;
    WaylandOptions options_;
    TempDir dir_;
    std::unique_ptr<ThrowawayUser> user_;
    std::string runtime_dir_, display_, bus_, bus_file_, log_path_;
    std::string control_; // the compositor loop's files: pid (while it runs), stopped
    pid_t pid_ = -1;
    bool ok_ = false;
    std::string why_;
};
