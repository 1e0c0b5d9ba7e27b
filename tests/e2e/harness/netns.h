// A private network namespace for tests that need a fixed port (discovery listens on 45101).
//
//   std::string why;
//   if (!enter_private_netns(&why)) GTEST_SKIP() << why;
//   ServerProcess server(...);   // the child shares the namespace
//
// The calling process (its calling thread, and every child started afterwards) moves into a new
// namespace whose only interface is the loopback, brought up with 127.0.0.1/8. Calling it again
// moves into yet another fresh namespace. Needs CAP_SYS_ADMIN (CI runs as root).
#pragma once

#include <string>

// false, with the reason in `why`, when no namespace can be made or its loopback not brought up.
bool enter_private_netns(std::string *why);
// Runs a shell command inside the current namespace (e.g. "ip link add ..."); true on exit 0.
bool netns_run(const std::string &command);

// A named network namespace standing for a phone on the local network, joined to the current
// namespace by a veth pair: `local_cidr` on this end, `phone_cidr` on the phone's, no default
// route. A command runs there behind prefix() ("ip netns exec NAME "). Removed by the destructor.
//
//   PhoneNetns phone("10.201.0.1/24", "10.201.0.2/24");
//   if (!phone.ok()) GTEST_SKIP() << phone.why();
//   system((phone.prefix() + "zuctl hello 10.201.0.1:45102").c_str());
class PhoneNetns {
  public:
    PhoneNetns(const std::string &local_cidr, const std::string &phone_cidr);
    ~PhoneNetns();
    PhoneNetns(const PhoneNetns &) = delete;
    PhoneNetns &operator=(const PhoneNetns &) = delete;

    bool ok() const { return why_.empty(); }
    const std::string &why() const { return why_; }
    std::string prefix() const { return "ip netns exec " + name_ + " "; }

  private:
    std::string name_;
    std::string why_;
};
