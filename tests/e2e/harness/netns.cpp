/*
 * Gives tests networks of their own in two ways. One function moves the calling thread into a new
 * namespace through system calls; the class builds a second, named namespace by running ip
 * commands through the shell. The constructor stores the first failing command as the reason that
 * ok() tests for, and the destructor takes down the link and the name.
 */
#include "harness/netns.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <string>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

bool enter_private_netns(std::string *why) {
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("cannot create a network namespace (unshare CLONE_NEWNET): ") +
               strerror(errno);
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        *why = std::string("no socket in the new namespace: ") + strerror(errno);
        return false;
    }
    // Zeroed first, so copying at most IFNAMSIZ - 1 characters leaves the name terminated.
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read before they are set, so that bringing the interface up keeps the others.
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    // The message is built before close(), which may change errno.
    if (!up) *why = std::string("cannot bring up the namespace's loopback: ") + strerror(errno);
    close(fd);
    return up;
}

bool netns_run(const std::string &command) {
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

PhoneNetns::PhoneNetns(const std::string &local_cidr, const std::string &phone_cidr)
    : name_("zu-phone-" + std::to_string(getpid())) {
    // The veth names live in this process's namespace only; the namespace's name is global.
    const std::string in = "ip netns exec " + name_ + " ";
    // Order matters: zuph1 must be inside the namespace before the commands run there can
    // configure it.
    for (const std::string &command :
         {"ip netns add " + name_, std::string("ip link add zuph0 type veth peer name zuph1"),
          "ip link set zuph1 netns " + name_, "ip addr add " + local_cidr + " brd + dev zuph0",
          std::string("ip link set zuph0 up"), in + "ip addr add " + phone_cidr + " brd + dev zuph1",
          in + "ip link set zuph1 up", in + "ip link set lo up"})
        if (!netns_run(command)) {
            why_ = "cannot set up the phone's network namespace: '" + command + "' failed";
            return;
        }
}

// Also runs after a setup that stopped halfway, so failures are ignored. Deleting one end of a
// veth pair removes the other.
PhoneNetns::~PhoneNetns() {
    netns_run("ip link del zuph0");
    netns_run("ip netns del " + name_);
}
