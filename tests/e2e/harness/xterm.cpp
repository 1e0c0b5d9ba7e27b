/*
 * Starts an xterm whose program writes the raw bytes from its tty to a file, so that a test can
 * post keys to the display and compare what a terminal program received. The constructor blocks
 * until the window is viewable and the program has set up the tty, then gives the window the
 * focus. Only then is window_ set; on failure why_ tells the reason.
 */
#include "harness/xterm.h"

#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr const char *XTERM = "/usr/bin/xterm";

// The top-level window whose WM_CLASS instance is `name`, None when there is none (yet).
Window find_by_instance(Display *dpy, const char *name) {
    // Only direct children of the root are searched, so the window is not found if a window
    // manager has put it into a frame.
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return None;
    Window found = None;
    for (unsigned i = 0; i < n && found == None; i++) {
        XClassHint hint{};
        if (XGetClassHint(dpy, children[i], &hint)) {
            if (hint.res_name && strcmp(hint.res_name, name) == 0) found = children[i];
            // Both strings belong to the caller, whether the name matched or not.
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
    }
    if (children) XFree(children);
    return found;
}

bool viewable(Display *dpy, Window w) {
    XWindowAttributes attrs;
    return XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable;
}

} // namespace

XTerm::XTerm(const std::string &display, const TempDir &dir) {
    if (access(XTERM, X_OK) != 0) {
        why_ = "xterm is not installed (Debian package xterm)";
        return;
    }
    out_ = dir.file("xterm-received");
    std::string ready = dir.file("xterm-ready");
    // A file left by an earlier xterm in the same directory would end the wait below too early.
    unlink(ready.c_str());
    // The tty in raw mode without echo: every byte the terminal sends reaches the file as it is.
    std::string script = "stty raw -echo && : > '" + out_ + "' && : > '" + ready +
                         "' && exec cat > '" + out_ + "'";
    // The process id tells this window from those of tests running in other processes on the same
    // display.
    std::string instance = "zu-test-xterm-" + std::to_string(getpid());
    std::vector<std::string> args = {XTERM,       "-display", display,   "-name", instance,
                                     "-u8",       "-geometry", "80x24+0+0", "-e",  "/bin/sh",
                                     "-c",        script};
    // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // same holds for envp and env_strings.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // A UTF-8 locale, so that xterm hands its program UTF-8 whatever the test's locale.
    std::vector<std::string> env_strings;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "LC_", 3) != 0 && strncmp(*e, "LANG=", 5) != 0) env_strings.push_back(*e);
    env_strings.push_back("LC_ALL=C.UTF-8");
    std::vector<char *> envp;
    for (std::string &e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns the error number itself, hence strerror(rc) below.
    int rc = posix_spawn(&pid_, XTERM, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        why_ = std::string("xterm cannot start: ") + strerror(rc);
        return;
    }
    Display *dpy = XOpenDisplay(display.c_str());
    if (!dpy) {
        why_ = "the display cannot be reached";
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    Window w = None;
    while (std::chrono::steady_clock::now() < deadline) {
        if (w == None) w = find_by_instance(dpy, instance.c_str());
        // The script creates the ready file after stty, so from then on keys are neither echoed
        // nor held back until a newline.
        if (w != None && viewable(dpy, w) && access(ready.c_str(), F_OK) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Checked again because the loop also ends at its deadline. Setting the focus on a window that
    // is not viewable is an X error, which by default ends the process.
    if (w != None && viewable(dpy, w) && access(ready.c_str(), F_OK) == 0) {
        // Keys go to the terminal: the focus on its window, the pointer inside it.
        XWarpPointer(dpy, None, w, 0, 0, 0, 0, 40, 40);
        XSetInputFocus(dpy, w, RevertToPointerRoot, CurrentTime);
        // Waits until the server has handled the focus change, so that keys posted next over
        // another connection reach this window.
        XSync(dpy, False);
        window_ = w;
    } else {
        why_ = "xterm did not map its window and start its program within 20 s";
    }
    XCloseDisplay(dpy);
}

XTerm::~XTerm() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Collects the ended process, so that no zombie remains.
        waitpid(pid_, nullptr, 0);
    }
}

std::string XTerm::received() const {
    return TempDir::read(out_);
}

// Waits for the number of bytes, not their content: with "abc" expected, "abd" fails at once
// instead of at the timeout. Surplus bytes already there fail too, and an empty `expected` does
// not wait at all.
bool XTerm::wait_received(const std::string &expected, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (received().size() < expected.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return received() == expected;
}
