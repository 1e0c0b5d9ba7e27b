// One server per user session: a lock on the file "instance" in the server's runtime folder (the
// folder of the admin token), taken before the server touches anything else, and held by the
// open descriptor until the process ends. The file holds the PID of the server that holds it.
#pragma once

#include <sys/types.h>

// Exit status of a server that found another one running.
constexpr int ZU_EXIT_ALREADY_RUNNING = 3;

// Takes the lock. 0 when this process holds it now; 1 when another process holds it (*holder
// its PID, 0 when unknown); -1 when there is no runtime folder or the lock file cannot be made.
int zu_instance_lock(pid_t *holder);
