// What the access unit's tests reach inside it.
#pragma once

#include <cstdint>

// Whether the IPv4 address (network order) is in an allowed network.
bool zu_access_allows(uint32_t address);
