// Moves the pointer to absolute positions through the native input library, as the session's
// user: zu_wl_move BACKEND X,Y [X,Y...]. One line per move, "X,Y 0" or "X,Y -1" (the result);
// exit status 0 when every move succeeded.
#include "native_input.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: zu_wl_move BACKEND X,Y [X,Y...]\n");
        return 2;
    }
    setenv("ZU_INPUT_BACKEND", argv[1], 1);
    int failed = 0;
    // on a thread of its own, as the server's input thread drives the library
    std::thread([&] {
        for (int i = 2; i < argc; i++) {
            int x = 0, y = 0;
            int r = sscanf(argv[i], "%d,%d", &x, &y) == 2 ? ni_move_mouse(x, y, NI_ABSOLUTE) : -3;
            printf("%d,%d %d\n", x, y, r);
            failed |= r != 0;
        }
    }).join();
    return failed ? 1 : 0;
}
