// Owning pointers for what the server gets from C libraries at its edges: each frees its object
// with the library's own function when it goes, so that a stop is the destruction of its owners.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <event2/event.h>
#include <event2/http.h>

// Calls `release` on the pointer it is given; a null pointer never reaches it (unique_ptr).
template <auto release> struct zu_release_t {
    template <typename T> void operator()(T *object) const { release(object); }
};

using zu_unique_cstr_t = std::unique_ptr<char, zu_release_t<free>>;
using zu_unique_file_t = std::unique_ptr<FILE, zu_release_t<fclose>>;
using zu_unique_event_base_t = std::unique_ptr<event_base, zu_release_t<event_base_free>>;
using zu_unique_event_t = std::unique_ptr<event, zu_release_t<event_free>>;
using zu_unique_evhttp_t = std::unique_ptr<evhttp, zu_release_t<evhttp_free>>;
