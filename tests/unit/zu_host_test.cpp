/*
 * Tests what the host code reports: the MAC addresses of network interfaces, the display scale and
 * the address of a socket's peer. The MAC tests need interfaces they control, so a forked child
 * sets them up in its own network namespace and sends the result back through a pipe; a text
 * starting with <skip: makes the test skip. The scale test works through environment variables,
 * the peer test through real sockets.
 */
#include "core/host.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs zu_get_macs_csv in a child process inside a fresh network namespace, after the setup
// command, and returns its text, "<null>", or "<skip:reason>" when no namespace can be made.
std::string macs_in_new_netns(const std::string &setup) {
    int fds[2];
    if (pipe(fds) != 0) return "<skip:pipe>";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        if (unshare(CLONE_NEWNET) != 0) {
            out = "<skip:cannot create a network namespace (needs root)>";
        } else if (!setup.empty() && system(setup.c_str()) != 0) {
            out = "<skip:cannot create veth interfaces>";
        } else {
            char *macs = zu_get_macs_csv();
            out = macs ? macs : "<null>";
            free(macs);
        }
        if (write(fds[1], out.data(), out.size()) < 0) _exit(1);
        // _exit bypasses the exit handlers and stdio buffers inherited from the parent, which exit
        // would run and flush a second time.
        _exit(0);
    }
    // The parent's copy of the write end must go first: while it is open, read never reports the
    // end and the loop below would hang.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

// A set ignores the order of the interfaces but also hides duplicates, so the callers check the
// text's length as well.
std::set<std::string> split(const std::string &csv) {
    std::set<std::string> out;
    std::stringstream ss(csv);
    std::string item;
    while (std::getline(ss, item, ',')) out.insert(item);
    return out;
}

} // namespace

TEST(HostMacs, OnlyLoopbackGivesNone) {
    std::string out = macs_in_new_netns("");
    if (out.rfind("<skip:", 0) == 0) GTEST_SKIP() << out;
    EXPECT_EQ(out, "<null>");
}

TEST(HostMacs, TwoVethAddressesJoinedByComma) {
    std::string out = macs_in_new_netns(
        "ip link add zuv0 address 02:00:00:00:00:01 type veth peer name zuv1 "
        "address 02:00:00:00:00:0a >/dev/null 2>&1");
    if (out.rfind("<skip:", 0) == 0) GTEST_SKIP() << out;
    EXPECT_EQ(out.size(), 35u) << out;
    EXPECT_EQ(split(out), (std::set<std::string>{"02:00:00:00:00:01", "02:00:00:00:00:0a"}));
}

TEST(HostMacs, ListGrowsPastItsFirstBuffer) {
    std::string setup;
    for (int i = 0; i < 5; ++i) {
        char cmd[200];
        snprintf(cmd, sizeof cmd,
                 "ip link add zua%d address 02:00:00:00:01:%02x type veth peer name zub%d "
                 "address 02:00:00:00:02:%02x >/dev/null 2>&1 && ",
                 i, i, i, i);
        setup += cmd;
    }
    // Each command ends in &&, so true completes the chain, and one failing command fails the
    // whole setup.
    setup += "true";
    std::string out = macs_in_new_netns(setup);
    if (out.rfind("<skip:", 0) == 0) GTEST_SKIP() << out;
    EXPECT_EQ(out.size(), 10 * 17 + 9u) << out;
    EXPECT_EQ(split(out).size(), 10u);
}

TEST(HostScale, EnvironmentOverride) {
    struct Case {
        const char *env;
        float expected; // 1.0 where the value is refused and there is no display to ask
    };
    // 2x shows that a leading number is enough; zero, negative, nan and non-numeric values give 1.
    const Case cases[] = {{"1.5", 1.5f}, {"2x", 2.0f},  {"0", 1.0f}, {"-1", 1.0f},
                          {"abc", 1.0f}, {"nan", 1.0f}, {"", 1.0f}};
    unsetenv("DISPLAY");
    for (const Case &c : cases) {
        setenv("TW_DISPLAY_SCALE", c.env, 1);
        EXPECT_FLOAT_EQ(zu_primary_scale(), c.expected) << c.env;
    }
    // Positive, but beyond float's largest value of about 3.4e38, so it comes back as infinity
    // instead of being refused.
    setenv("TW_DISPLAY_SCALE", "1e300", 1);
    EXPECT_TRUE(std::isinf(zu_primary_scale()));
    unsetenv("TW_DISPLAY_SCALE");
    EXPECT_FLOAT_EQ(zu_primary_scale(), 1.0f);
}

TEST(HostPeer, NamesLoopbackPeerAndUnknown) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    // Binding to port 0 let the kernel choose a free port; this reads it back into addr for
    // connect.
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    listen(listener, 1);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection through the listen backlog, so a single thread can
    // connect before it accepts.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    int accepted = accept(listener, nullptr, nullptr);

    char buf[16] = "untouched";
    zu_get_peer_addr(accepted, buf, sizeof buf);
    EXPECT_STREQ(buf, "127.0.0.1");

    int unconnected = socket(AF_INET, SOCK_STREAM, 0);
    zu_get_peer_addr(unconnected, buf, sizeof buf);
    EXPECT_STREQ(buf, "unknown");
    char small[4];
    // Four bytes hold three letters and the NUL, so the text is cut to fit.
    zu_get_peer_addr(unconnected, small, sizeof small);
    EXPECT_STREQ(small, "unk");

    // A Unix socket has no IP address to print, and the buffer is left as it was.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    char untouched[16] = "as it was";
    zu_get_peer_addr(pair[0], untouched, sizeof untouched);
    EXPECT_STREQ(untouched, "as it was");

    for (int fd : {listener, client, accepted, unconnected, pair[0], pair[1]}) close(fd);
}
