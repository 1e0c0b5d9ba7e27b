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
