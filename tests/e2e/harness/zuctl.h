// The zuctl command line as a child process of a test.
//
//   ZuctlRun r = zuctl(dir, "--json status --http 127.0.0.1:8080");
//   EXPECT_EQ(r.status, 0) << r.err;
#pragma once

#include "harness/temp_dir.h"

#include <string>

struct ZuctlRun {
    int status; // the exit status, -1 when it did not exit
    std::string out, err;
};

// Runs zuctl with the arguments through the shell (so they may quote), `stdin_text` on its
// standard input; the files for its input and errors go into `dir`. It runs with the runtime
// directory of servers started in `dir`, so it finds their admin token.
// `prefix` goes before the program (e.g. PhoneNetns::prefix(), to run it in another namespace).
ZuctlRun zuctl(const TempDir &dir, const std::string &args, const std::string &stdin_text = "",
               const std::string &prefix = "");
