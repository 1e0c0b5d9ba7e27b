// Owning handles for what C libraries hand out: each releases its object with the library's own
// function when it goes out of scope, so that an early return frees what was made so far.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <utility>

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>

// Deleter calling `Release` on the pointer.
template <auto Release> struct zu_release_with {
    template <typename T> void operator()(T *object) const { Release(object); }
};

struct zu_malloc_free_t {
    void operator()(void *block) const { free(block); }
};

using zu_event_base_ptr = std::unique_ptr<event_base, zu_release_with<event_base_free>>;
using zu_evhttp_ptr = std::unique_ptr<evhttp, zu_release_with<evhttp_free>>;
using zu_file_ptr = std::unique_ptr<FILE, zu_release_with<fclose>>;
using zu_event_ptr = std::unique_ptr<event, zu_release_with<event_free>>;
using zu_bufferevent_ptr = std::unique_ptr<bufferevent, zu_release_with<bufferevent_free>>;
// A block from malloc, calloc, realloc or strdup.
template <typename T = char> using zu_malloc_ptr = std::unique_ptr<T, zu_malloc_free_t>;

// An owned file descriptor, closed when it goes; -1 holds none.
struct zu_fd_t {
    int fd = -1;

    zu_fd_t() = default;
    explicit zu_fd_t(int owned) : fd(owned) {}
    zu_fd_t(zu_fd_t &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
    zu_fd_t &operator=(zu_fd_t &&other) noexcept {
        if (this != &other) reset(std::exchange(other.fd, -1));
        return *this;
    }
    zu_fd_t(const zu_fd_t &) = delete;
    zu_fd_t &operator=(const zu_fd_t &) = delete;
    ~zu_fd_t() { reset(); }

    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd, -1); }
    // Closes the descriptor held, if any, and holds `owned` instead.
    void reset(int owned = -1) {
        if (fd >= 0) close(fd);
        fd = owned;
    }
};
