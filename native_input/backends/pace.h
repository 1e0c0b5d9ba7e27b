// Typing no faster than the focused application reads. The display server (the Wayland compositor
// of WAYLAND_DISPLAY, the X server of DISPLAY) writes each application its events on a socket;
// what an application has not read stays charged to the display server's end of that socket, and
// once that end's send buffer is full a compositor disconnects the application. The kernel
// reports every socket's charge (sock_diag), so a text is typed in short runs and the next run
// waits while any connection of the display server carries more than a slice of its send buffer
// above what it carried when the text began. A client that keeps up is never waited for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

struct ni_pace_t {
    // Bytes charged to each of the display server's connections (by socket inode) when the text
    // began, lowered as its client reads.
    std::unordered_map<uint32_t, uint32_t> base;
    bool usable = false; // the kernel told us, and a display server socket is known
};

// Keys a text op types between two looks at the applications, how long an application may read
// nothing before the rest of a text is given up, and what the op then returns.
constexpr int NI_TEXT_RUN = 16;
constexpr int NI_TEXT_STALL_MS = 10000;
constexpr int NI_TEXT_STALLED = -4;

// Notes what the display server's connections carry now; false where the kernel does not tell
// (ni_pace_wait then returns at once).
bool ni_pace_begin(ni_pace_t *pace);

// Waits until no connection carries more than an eighth of its send buffer above its start.
// 0 once so, -1 when the fullest one drained nothing for stall_ms (its client does not read).
int ni_pace_wait(ni_pace_t *pace, int stall_ms);

// For a text op, after key `typed` (counted from 1) has been posted: at the end of every run,
// sync(context) (the op's round trip, so that the keys have reached the display server), then
// ni_pace_wait. 0 to go on, -1 when sync failed, NI_TEXT_STALLED when the application stopped
// reading.
int ni_pace_step(ni_pace_t *pace, size_t typed, bool (*sync)(void *), void *context);
