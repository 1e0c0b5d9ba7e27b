// A private X server for one test: Xvfb on a display number from 200 up that no other test holds
// (a file lock, which holds across network namespaces), so concurrent tests never collide and
// the desktop the tests run from is never touched.
//
//   XvfbServer x;                         // starts "Xvfb -displayfd FD -screen 0 1280x1024x24
//   ASSERT_TRUE(x.ok());                  //   -nolisten tcp -noreset"
//   setenv("DISPLAY", x.display().c_str(), 1);   // only in processes that post into it
//   ...                                   // the destructor stops the server
//
// Xvfb's own output is discarded unless ZU_XVFB_LOG names a file to append it to.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>

class XvfbServer {
  public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;

    // The server started and accepts connections.
    bool ok() const { return pid_ > 0 && !display_.empty(); }
    // Display name, ":N".
    const std::string &display() const { return display_; }
    pid_t pid() const { return pid_; }
    // Stops the server now (the destructor does it otherwise).
    void stop();
    // Stops it and starts it again on the same display, as a restarted desktop comes back. The
    // number stays held in between, so no other test's server can take it meanwhile.
    void restart();

    static constexpr int WIDTH = 1280;
    static constexpr int HEIGHT = 1024;

  private:
    void start(const std::string &display);

    pid_t pid_ = -1;
    int lock_fd_ = -1; // holds the display number handed out to this server
    std::string display_;
};

// Tests of the native input library in this process: one Xvfb for the whole suite, named by
// DISPLAY, with the X11 backend.
class XvfbSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite() { xvfb.reset(); }
    void SetUp() override { ASSERT_TRUE(xvfb && xvfb->ok()); }

    static std::unique_ptr<XvfbServer> xvfb;
};
