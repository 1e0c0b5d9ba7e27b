// What the access unit's tests reach inside it.
#pragma once

#include <cstdint>

struct zu_access_t;

// Whether the IPv4 address (network order) is in an allowed network.
bool zu_access_allows(const zu_access_t *access, uint32_t address);
