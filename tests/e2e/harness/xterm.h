// Debian's xterm on a private display, with a raw-mode tty reader inside that writes every byte
// the terminal hands its program to a file: what a shell, an editor or tmux would have read.
//
//   XTerm term(display, dir);       // maps the window, focuses it, puts the pointer in it
//   ASSERT_TRUE(term.ok()) << term.why();
//   ... type or paste ...
//   EXPECT_TRUE(term.wait_received("text"));
#pragma once

#include "harness/temp_dir.h"

#include <X11/Xlib.h>

#include <string>
#include <sys/types.h>

class XTerm {
  public:
    XTerm(const std::string &display, const TempDir &dir);
    ~XTerm();
    XTerm(const XTerm &) = delete;
    XTerm &operator=(const XTerm &) = delete;

    bool ok() const { return window_ != None; }
    // Why the terminal is not there (xterm missing, did not map, its program did not start).
    const std::string &why() const { return why_; }
    Window window() const { return window_; }
    // The bytes the program in the terminal has read so far.
    std::string received() const;
    // Waits until the program has read at least `expected.size()` bytes, or timeout_ms; true
    // when what it read is exactly `expected`.
    bool wait_received(const std::string &expected, int timeout_ms = 10000) const;

  private:
    pid_t pid_ = -1;
    Window window_ = None;
    std::string out_;
    std::string why_;
};
