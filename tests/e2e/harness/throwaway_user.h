// A user that exists only for one test (useradd, then userdel at the end), for running a program
// unprivileged with a home directory inside the test's directory: a compositor, a server whose
// power scripts are looked up through the password database.
//
//   ThrowawayUser user(dir.file("home"));
//   ASSERT_TRUE(user.ok());
//   ... setpriv --reuid=user.uid() --regid=user.gid() --clear-groups -- PROGRAM ...
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class ThrowawayUser {
  public:
    explicit ThrowawayUser(const std::string &home);
    ~ThrowawayUser();
    ThrowawayUser(const ThrowawayUser &) = delete;
    ThrowawayUser &operator=(const ThrowawayUser &) = delete;

    bool ok() const { return ok_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::string &name() const { return name_; }
    // The setpriv arguments that run a program as this user, ending with "--".
    std::vector<std::string> setpriv_args() const;

  private:
    std::string name_;
    bool ok_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// Runs argv without a shell; the exit status, or -1.
int run_program(const std::vector<std::string> &args);
