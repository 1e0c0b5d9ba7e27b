// The pace of typed text, against a display server of our own: a listening socket named by
// WAYLAND_DISPLAY, one client that does not read, and the server writing to it. The wait holds
// while the client has fallen behind, gives up when it reads nothing, and lets go once it reads.
#include "backends/pace.h"
#include "harness/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Display {
    int listener = -1, server_end = -1, client = -1;
    ~Display() {
        for (int fd : {listener, server_end, client})
            if (fd >= 0) close(fd);
    }
    // The server end takes what it may without blocking: `bytes` in writes of 64.
    size_t send(size_t bytes) {
        std::vector<char> chunk(64, 'k');
        size_t sent = 0;
        while (sent < bytes) {
            ssize_t n = ::send(server_end, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        return sent;
    }
    void drain() {
        char buf[65536];
        while (recv(client, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
};

bool open_display(const std::string &path, Display *d) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    d->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(d->listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(d->listener, 4) != 0)
        return false;
    d->client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(d->client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return false;
    d->server_end = accept4(d->listener, nullptr, nullptr, SOCK_CLOEXEC);
    return d->server_end >= 0;
}

class Pace : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("wayland-test");
        setenv("WAYLAND_DISPLAY", path_.c_str(), 1);
        unsetenv("DISPLAY");
        ASSERT_TRUE(open_display(path_, &d_)) << strerror(errno);
    }
    TempDir dir_;
    std::string path_;
    Display d_;
};

TEST_F(Pace, HoldsWhileTheClientIsBehindAndLetsGoWhenItReads) {
    ni_pace_t pace;
    d_.send(1000); // unread before the text: not the text's doing
    ASSERT_TRUE(ni_pace_begin(&pace)) << "the kernel does not report unix sockets here";
    EXPECT_EQ(ni_pace_wait(&pace, 200), 0); // nothing more yet
    ASSERT_GT(d_.send(1 << 20), 0u);        // as much as the socket takes
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ni_pace_wait(&pace, 200), -1); // the client reads nothing: given up
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        d_.drain();
    });
    EXPECT_EQ(ni_pace_wait(&pace, 5000), 0); // lets go once it has read
    reader.join();
}

TEST_F(Pace, ConnectionsOfOtherServersDoNotCount) {
    // A display named elsewhere: our full socket is not one of its clients.
    setenv("WAYLAND_DISPLAY", dir_.file("wayland-other").c_str(), 1);
    ni_pace_t pace;
    ASSERT_TRUE(ni_pace_begin(&pace));
    ASSERT_GT(d_.send(1 << 20), 0u);
    EXPECT_EQ(ni_pace_wait(&pace, 200), 0);
}

} // namespace
