#include "harness/netns.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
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
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!up) *why = std::string("cannot bring up the namespace's loopback: ") + strerror(errno);
    close(fd);
    return up;
}

bool netns_run(const std::string &command) {
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}
